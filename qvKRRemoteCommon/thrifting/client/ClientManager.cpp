/*
 * Implements the process's session-to-client table. addClient connects a client before it appends
 * the row. removeClient and getClient throw the invalid-session error when no row matches, while
 * findClient returns null. Each operation holds the recursive mutex only while it scans or changes
 * the rows.
 */
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"

#include <algorithm>

#include "foundation/qverr/Exception.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"

namespace nQVKRRemote100 {
namespace {

// Line numbers reported with the invalid-session error, one for each throwing function.
constexpr std::int32_t kRemoveClientLine = 68;
constexpr std::int32_t kGetClientLine = 83;

[[noreturn]] void throwUnknownSession(std::int32_t line) {
    qverr::throwError(ivierrors::ERR_INVALID_SESSION_HANDLE, "0xBFFA1190L", fixedLine(__FILE__, line));
}

}  // namespace

ClientManager& ClientManager::instance() {
    // Never destroyed: a close may still run while the process exits (see the header).
    static ClientManager* const table = new ClientManager();
    return *table;
}

void ClientManager::addClient(ViSession session, const std::string& resourceName, ClientInterface* client) {
    {
        // Status lives only in this block, so a failed connect throws before the lock is taken and
        // no row is appended.
        qverr::Status status;
        std::int32_t stolen = 0;  // the take-over is the server's business; the table drops it
        client->connect(session, resourceName, stolen, status);
        status.finishAndThrowIfError();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rows_.emplace_back(client, session);
}

ClientInterface* ClientManager::removeClient(ViSession session) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto row =
            std::find_if(rows_.begin(), rows_.end(), [session](const ClientInfo& r) { return r.session == session; });
        if (row != rows_.end()) {
            ClientInterface* client = row->client;
            // Only the first matching row is erased; a second row added under the same session
            // stays in the table.
            rows_.erase(row);
            return client;
        }
    }
    throwUnknownSession(kRemoveClientLine);
}

ClientInterface* ClientManager::findClient(ViSession session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [session](const ClientInfo& r) { return r.session == session; });
    return row != rows_.end() ? row->client : nullptr;
}

ClientInterface* ClientManager::getClient(ViSession session) {
    // findClient's lock is already released when the error is thrown.
    ClientInterface* client = ClientManager::findClient(session);
    if (client == nullptr) {
        throwUnknownSession(kGetClientLine);
    }
    return client;
}

}  // namespace nQVKRRemote100
