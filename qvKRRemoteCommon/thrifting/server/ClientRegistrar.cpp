/*
 * Keeps the process's registered clients in one vector of shared records behind a mutex.
 * Registration appends a record and, when the session is full, first drops a record of the same
 * process or of an ended one. Lookups, removals and level changes each search the vector linearly
 * under the same mutex. Records are shared pointers, so a record handed out by getClientRecord
 * stays valid after its removal. Failures release the mutex before they raise the unknown-client
 * or refusal error.
 */
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"

#include <algorithm>

#include "foundation/qverr/Exception.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"

namespace nQVKRRemote100 {
namespace {

// Counted per driver session: with 4 records of a session the next registration just appends; the
// 6th finds a count of 5 and must take over a record.
constexpr std::size_t kMaxClientsPerSession = 5;
constexpr std::int32_t kUnknownClient = ivierrors::ERR_INVALID_SESSION_HANDLE;  // 0xBFFA1190

constexpr std::int32_t kRefusedLine = 81;
constexpr std::int32_t kGetClientInfoLine = 105;
constexpr std::int32_t kGetClientRecordLine = 120;
constexpr std::int32_t kUnregisterClientLine = 135;

// Only exactly level 2 is lowered, to 1.
bool lowerControl(ClientRecord& record) {
    if (record.privilege != 2) {
        return false;
    }
    record.privilege = 1;
    return true;
}

}  // namespace

bool processHasEnded(std::int32_t processId) {
    // Limited query access is all an exit-code read needs, also for processes of other users.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
    // OpenProcess fails with ERROR_INVALID_PARAMETER for an id that names no process, which counts
    // as ended; a denial of access counts as running.
    if (process != nullptr) {
        DWORD exitCode = 0;
        const BOOL read = GetExitCodeProcess(process, &exitCode);
        // The error is read before CloseHandle, which may overwrite the thread's last error.
        const DWORD error = read ? ERROR_SUCCESS : GetLastError();
        CloseHandle(process);
        if (read) {
            return exitCode != STILL_ACTIVE;
        }
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_PARAMETER;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_PARAMETER;
}

ClientRegistrar& ClientRegistrar::instance() {
    // Heap-allocated and never deleted, so a use during static destruction at process exit still
    // finds a live table.
    static ClientRegistrar* const registrar = new ClientRegistrar();  // lives until the process ends
    return *registrar;
}

std::int32_t ClientRegistrar::registerClient(const std::string& name, ViSession session, std::int32_t processId,
                                             std::int32_t registrationErrorID, std::int32_t& stolenClientID) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stolenClientID = 0;
        // The record takes nextClientId_ before the outcome is known, but the counter advances
        // only on success: after ids 1 to 3 and a refusal, the next client still gets 4.
        auto record = std::make_shared<ClientRecord>(name, nextClientId_, session, 0u, processId);
        // Runs with the mutex held, so counting, taking over and appending are one step for
        // concurrent registrations of the same session.
        if (findReclaimableClient(*record, stolenClientID)) {
            records_.push_back(record);
            ++nextClientId_;
            return record->clientId;
        }
    }
    // Raised only after the block has released the mutex.
    qverr::throwError(registrationErrorID, "registrationErrorID", fixedLine(__FILE__, kRefusedLine));
}

bool ClientRegistrar::findReclaimableClient(const ClientRecord& record, std::int32_t& stolenClientID) {
    stolenClientID = 0;
    const auto sameSession = [&](const std::shared_ptr<ClientRecord>& r) { return r->session == record.session; };
    if (static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), sameSession)) <
        kMaxClientsPerSession) {
        return true;
    }
    // A process that registers again takes over its own older record before any ended process's
    // record is considered.
    auto taken = std::find_if(records_.begin(), records_.end(), [&](const std::shared_ptr<ClientRecord>& r) {
        return sameSession(r) && r->processId == record.processId;
    });
    if (taken == records_.end()) {
        taken = std::find_if(records_.begin(), records_.end(), [&](const std::shared_ptr<ClientRecord>& r) {
            // Queries the processes of the session's records in table order, under the mutex, and
            // takes the first one that has ended.
            return sameSession(r) && processHasEnded(r->processId);
        });
    }
    if (taken == records_.end()) {
        return false;
    }
    // The taken record's id is reported; erasing it drops only the table's reference, so holders
    // of the shared record keep it.
    stolenClientID = (*taken)->clientId;
    records_.erase(taken);
    return true;
}

ClientRegistrar::Records::iterator ClientRegistrar::find(std::int32_t clientId) {
    // Ids are unique, so the first match is the only one.
    return std::find_if(records_.begin(), records_.end(),
                        [clientId](const std::shared_ptr<ClientRecord>& r) { return r->clientId == clientId; });
}

void ClientRegistrar::throwUnknownClient(std::int32_t line) {
    qverr::throwError(kUnknownClient, "0xBFFA1190L", fixedLine(__FILE__, line));
}

void ClientRegistrar::unregisterClient(std::int32_t clientId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = find(clientId);
        if (it != records_.end()) {
            records_.erase(it);
            return;
        }
    }
    throwUnknownClient(kUnregisterClientLine);
}

void ClientRegistrar::unregisterSession(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erase-remove drops every record of the session in one pass; a session with no records leaves
    // the table unchanged.
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [session](const std::shared_ptr<ClientRecord>& r) { return r->session == session; }),
                   records_.end());
}

void ClientRegistrar::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

std::shared_ptr<ClientRecord> ClientRegistrar::getClientRecord(std::int32_t clientId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = find(clientId);
        if (it != records_.end()) {
            return *it;
        }
    }
    throwUnknownClient(kGetClientRecordLine);
}

void ClientRegistrar::getClientInfo(std::int32_t clientId, ClientRecord& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = find(clientId);
        if (it != records_.end()) {
            // Copy assignment under the mutex; the level is copied with an atomic load.
            out = **it;
            return;
        }
    }
    throwUnknownClient(kGetClientInfoLine);
}

void ClientRegistrar::setPrivilege(std::int32_t clientId, std::uint32_t level) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = find(clientId);
    if (it == records_.end()) {
        return;
    }
    ClientRecord& chosen = **it;
    // Example: A at 2, B at 1 and C at 3 in one session; setPrivilege(B, 2) gives B level 2,
    // lowers A to 1 and leaves C at 3.
    chosen.privilege = level;
    if (level < 2) {
        return;
    }
    for (const auto& r : records_) {
        // The chosen record is skipped by address, because its new level may itself be 2.
        if (r.get() != &chosen && r->session == chosen.session) {
            lowerControl(*r);
        }
    }
}

bool ClientRegistrar::revokeControl(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool lowered = false;
    for (const auto& r : records_) {
        // Evaluated for every record, so the loop does not stop at the first one it lowers.
        if (r->session == session && lowerControl(*r)) {
            lowered = true;
        }
    }
    return lowered;
}

}  // namespace nQVKRRemote100
