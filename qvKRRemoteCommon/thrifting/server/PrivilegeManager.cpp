/*
 * Checks the caller's copied level against the request. It records the calls of level-1 and
 * level-2 clients as active in the server table and removes them when the guard ends. The session
 * form only asks the registrar to revoke control, unless its client has a call active on this
 * thread.
 */
#include "qvKRRemoteCommon/thrifting/server/PrivilegeManager.h"

#include "foundation/qverr/Exception.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

namespace nQVKRRemote100 {
namespace {

constexpr std::int32_t kRefusedLine = 60;
constexpr std::int32_t kStatusErrorLine = 67;

}  // namespace

PrivilegeManager::PrivilegeManager(const ClientRecord& record, bool needsControl, qverr::Status& status)
    : record_(record), tracksCall_(true) {
    // Read once from the copy, so a level change by another thread during the request alters
    // neither the checks here nor what the destructor does.
    const std::uint32_t level = record_.privilege;
    if (level == 0 || (level == 1 && needsControl)) {
        qverr::throwError(qvtavrelerrors::ERROR_REQUEST_REFUSED, "notEnoughPrivilegeError",
                          fixedLine(__FILE__, kRefusedLine));
    }
    // The privilege check comes first, so a refused client is reported as refused even when
    // `status` already holds an error.
    if (status.isError()) {
        qverr::throwError(status.code(), "status.code", fixedLine(__FILE__, kStatusErrorLine));
    }
    if (level < 3) {
        ServerManager::instance().pushActiveCall(record_.session, record_.clientId);
        return;
    }
    // Client id 0 has no recorded call to match; a level-3 call made inside the same client's
    // active call on this thread leaves the other clients' levels unchanged.
    if (record_.clientId == 0 || !ServerManager::instance().isActiveCall(record_.session, record_.clientId)) {
        ClientRegistrar::instance().revokeControl(record_.session);
    }
}

// firstActiveClient gives 0 when the session has no active call; revokeControl then always goes to
// the registrar.
PrivilegeManager::PrivilegeManager(ViSession session)
    : record_(std::string(), ServerManager::instance().firstActiveClient(session), session, 0, 0),
      tracksCall_(false) {}

PrivilegeManager::~PrivilegeManager() {
    // The level copied at the start decides: a client raised to 3 during its call still had its
    // call recorded.
    if (!tracksCall_ || record_.privilege >= 3) {
        return;
    }
    try {
        ServerManager::instance().popActiveCall(record_.session, record_.clientId);
        record_.clientId = 0;
    } catch (const std::exception&) {
        // A destructor throws nothing.
    }
}

bool PrivilegeManager::revokeControl() {
    if (record_.clientId != 0 && ServerManager::instance().isActiveCall(record_.session, record_.clientId)) {
        return false;
    }
    return ClientRegistrar::instance().revokeControl(record_.session);
}

}  // namespace nQVKRRemote100
