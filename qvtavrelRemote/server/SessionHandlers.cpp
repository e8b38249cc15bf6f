// The handlers that manage a served session's clients rather than its instrument: ping,
// registration, unregistration and the privilege request.
#include "qvtavrelRemote/server/APIServer.h"

#include "foundation/qvploma/Errors.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/server/HandlerFrame.h"
#include "qvtavrelRemote/server/HostSessionStateManager.h"
#include "qvtavrelRemote/server/SessionHolds.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

using namespace qvTavrelThriftInterface;

namespace qvtavrelremote {

namespace {

// The reply of a client-table method: the status in the language of `session` (0 when it is
// unknown: the process default), converted on a wrapper of session 0.
void replyOnSessionZero(qverr::Status& status, ViSession session, RetStatus& reply) noexcept {
    krivi::IviWrapper none(0);
    try {
        krivi::IviWrapper host(session);
        const std::int32_t language = krivi::LanguageAccessor::instance().getLanguage(host);
        nQVKRRemote100::RemoteErrorConverter::instance().toRetStatus(
            none, status, reply.code, reply.localizedTextDescription, false, language, nQVKRRemote100::kFinishedTextCode);
    } catch (...) {
        reply.code = qvploma::kSoftwareFault;
    }
}

}  // namespace

void APIServer::pingServer() {}

void APIServer::registerClientSession(RetRegisterClientSession& _return, const std::string& devGUID,
                                      const int32_t processID) {
    qverr::Status status;
    ViSession session = 0;
    try {
        // The lookup and the registration are one step of the server table: a registration
        // racing FreeServer either is dropped with the session's other clients or finds no
        // server.
        _return.clientID = nQVKRRemote100::ServerManager::instance().registerClientByName(
            devGUID, processID, qvtavrelerrors::ERROR_REQUEST_REFUSED, _return.stolenClientID, session);
        if (_return.stolenClientID != 0) {
            // The departed client's holds of the session end with its record.
            SessionHolds::instance().endClient(_return.stolenClientID);
        }
    } catch (const std::exception&) {
        nQVKRRemote100::RemoteErrorConverter::instance().convertCurrentException(status);
    }
    replyOnSessionZero(status, session, _return.status);
}

void APIServer::unregisterClientSession(RetStatus& _return, const int32_t clientID) {
    qverr::Status status;
    bool found = false;
    nQVKRRemote100::ClientRecord record;
    try {
        nQVKRRemote100::ClientRegistrar::instance().getClientInfo(clientID, record);
        found = true;
        nQVKRRemote100::ClientRegistrar::instance().unregisterClient(clientID);
        SessionHolds::instance().endClient(clientID);
    } catch (const std::exception&) {
        nQVKRRemote100::RemoteErrorConverter::instance().convertCurrentException(status);
    }
    replyOnSessionZero(status, found ? record.session : 0, _return);
}

void APIServer::requestPrivilege(RetStatus& _return, const int32_t vi, const int32_t privilegeLevel) {
    HandlerFrame::serveUnchecked(this, vi, QVERR_SOURCE_LOCATION(), _return, [&](HandlerFrame& frame) {
        frame.cacheAndClearError();
        HostSessionStateManager& states = HostSessionStateManager::instance();
        std::int32_t state = 0;
        if (!states.getState(frame.session(), state)) {
            // Asked once per session until the owner takes the state with RevokeControl.
            const ViStatus rc = qvtavreldriver::qvTavrel_GetDeviceSessionState(frame.session(), &state);
            frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());
            states.setState(frame.session(), state);
        }
        nQVKRRemote100::ClientRegistrar::instance().setPrivilege(frame.record().clientId,
                                                                 static_cast<std::uint32_t>(privilegeLevel));
    });
}

}  // namespace qvtavrelremote
