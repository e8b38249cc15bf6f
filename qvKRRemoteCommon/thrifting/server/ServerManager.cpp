/*
 * Keeps a vector of server rows, each with its server pointer, pipe name, driver session and calls
 * in progress, behind one mutex that the public operations take. Lookups return the first matching
 * row. Removing a row first unregisters the session's clients with the client registrar, and
 * registration by name calls the registrar while this mutex is held, which fixes the lock order.
 * The privilege guard pushes and pops each row's active calls, and the thread-keyed queries read
 * them.
 */
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"

#include <algorithm>
#include <locale>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/qverr/Exception.h"
#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"

namespace nQVKRRemote100 {
namespace {

constexpr std::int32_t kUnknownNameLine = 139;

std::uint32_t currentThread() {
    // A Win32 thread id is a 32-bit DWORD, so the cast keeps its full value.
    return static_cast<std::uint32_t>(GetCurrentThreadId());
}

bool ofCurrentThread(const ActiveCall& call) {
    return call.threadId == currentThread();
}

[[noreturn]] void throwUnknownName() {
    qverr::throwError(ivierrors::ERR_INVALID_SESSION_HANDLE, "0xBFFA1190L", fixedLine(__FILE__, kUnknownNameLine));
}

}  // namespace

ServerManager& ServerManager::instance() {
    static ServerManager* const table = new ServerManager();  // lives until the process ends
    return *table;
}

ServerManager::Rows::iterator ServerManager::findByName(const std::string& name) {
    // Built for each lookup, so a change of the global locale applies to the lookups that follow
    // it.
    const std::locale locale;  // the process's global locale
    return std::find_if(rows_.begin(), rows_.end(),
                        [&](const ServerEntry& row) { return boost::algorithm::iequals(row.name, name, locale); });
}

ServerManager::Rows::iterator ServerManager::findBySession(ViSession session) {
    return std::find_if(rows_.begin(), rows_.end(), [session](const ServerEntry& row) { return row.session == session; });
}

void ServerManager::addServer(const std::string& name, ServerInterface* server, ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new row starts with no active calls.
    rows_.push_back(ServerEntry{server, name, session, {}});
}

void ServerManager::removeServer(ServerInterface* server) {
    // Checked before the mutex is taken, so null costs no locking.
    if (server == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // By identity, not by name: two servers whose names differ only in case each take their
    // own row with them.
    const auto row = std::find_if(rows_.begin(), rows_.end(), [server](const ServerEntry& r) { return r.server == server; });
    if (row != rows_.end()) {
        removeRow(row);
    }
}

ServerInterface* ServerManager::takeServerBySession(ViSession session,
                                                    const std::function<bool(ServerInterface&)>& mayTake) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    // mayTake runs under the mutex, so no other caller can remove the row between the check and
    // the take; a second caller then finds no row and gets null.
    if (row == rows_.end() || !mayTake(*row->server)) {
        return nullptr;
    }
    // Copied before removeRow, whose erase invalidates `row`.
    ServerInterface* const server = row->server;
    removeRow(row);
    return server;
}

void ServerManager::removeRow(Rows::iterator row) {
    // The session is read from the row before the erase invalidates it; the registrar's mutex is
    // taken while this one is held, keeping the table-then-registrar lock order.
    ClientRegistrar::instance().unregisterSession(row->session);
    rows_.erase(row);
}

ServerInterface* ServerManager::getServerBySession(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    return row != rows_.end() ? row->server : nullptr;
}

ServerInterface* ServerManager::getServerByName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findByName(name);
    return row != rows_.end() ? row->server : nullptr;
}

ViSession ServerManager::getSessionByName(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto row = findByName(name);
        if (row != rows_.end()) {
            return row->session;
        }
    }
    // Raised after the block has released the mutex.
    throwUnknownName();
}

std::int32_t ServerManager::registerClientByName(const std::string& name, std::int32_t processId,
                                                 std::int32_t registrationErrorID, std::int32_t& stolenClientID,
                                                 ViSession& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto row = findByName(name);
        if (row != rows_.end()) {
            // `session` is written before the registrar call, so it is already set when a refusal
            // is thrown; that exception unwinds through the lock_guard and releases the mutex.
            session = row->session;
            return ClientRegistrar::instance().registerClient(name, session, processId, registrationErrorID,
                                                              stolenClientID);
        }
    }
    throwUnknownName();
}

bool ServerManager::isCurrentThreadActive(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    // Any call of the calling thread counts, whichever client made it.
    return row != rows_.end() && std::any_of(row->activeCalls.begin(), row->activeCalls.end(), ofCurrentThread);
}

bool ServerManager::currentThreadHasLevel3(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    if (row == rows_.end()) {
        return false;
    }
    const auto call = std::find_if(row->activeCalls.begin(), row->activeCalls.end(), ofCurrentThread);
    if (call == row->activeCalls.end()) {
        return false;
    }
    // getClientRecord runs with this mutex held, in the table-then-registrar order; the level is
    // an atomic load, and only exactly 3 passes, so a level of 4 gives false.
    return ClientRegistrar::instance().getClientRecord(call->clientId)->privilege == 3;
}

void ServerManager::pushActiveCall(ViSession session, std::int32_t clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    if (row != rows_.end()) {
        // Duplicates are kept: a nested call of the same client on the same thread adds a second
        // entry, and each popActiveCall removes one.
        row->activeCalls.push_back(ActiveCall{currentThread(), clientId});
    }
}

std::int32_t ServerManager::firstActiveClient(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    // Unlike the other queries, this ignores the thread that serves the call.
    return row != rows_.end() && !row->activeCalls.empty() ? row->activeCalls.front().clientId : 0;
}

void ServerManager::popActiveCall(ViSession session, std::int32_t clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    if (row == rows_.end()) {
        return;
    }
    // The search starts at the front, so the oldest matching entry goes; the entries of one client
    // on one thread are alike, so only their count matters.
    const auto call = std::find_if(row->activeCalls.begin(), row->activeCalls.end(), [clientId](const ActiveCall& c) {
        return ofCurrentThread(c) && c.clientId == clientId;
    });
    if (call != row->activeCalls.end()) {
        row->activeCalls.erase(call);
    }
}

bool ServerManager::isActiveCall(ViSession session, std::int32_t clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = findBySession(session);
    // The guard's constructor and the session form's revokeControl use this to recognise a call
    // that is already active on this thread.
    return row != rows_.end() &&
           std::any_of(row->activeCalls.begin(), row->activeCalls.end(),
                       [clientId](const ActiveCall& c) { return ofCurrentThread(c) && c.clientId == clientId; });
}

}  // namespace nQVKRRemote100
