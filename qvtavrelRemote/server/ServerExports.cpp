// The exports through which the process that owns a driver session publishes it on its pipe,
// takes exclusive control back from the session's clients and stops the server. They return the
// library's own codes unmapped and write no session's error information.
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qverr/Exception.h"
#include "foundation/qverr/Status.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvploma/ProcessOwnership.h"
#include "foundation/qvexport.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"
#include "qvKRRemoteCommon/thrifting/server/ObjectFactory.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "qvtavrelRemote/server/HandlerFrame.h"
#include "qvtavrelRemote/server/HostSessionStateManager.h"
#include "qvtavrelRemote/server/ObjectFactory.h"
#include "qvtavrelRemote/server/Server.h"
#include "qvtavrelRemote/server/SessionHolds.h"

namespace {

// The name is served already, for another driver session.
constexpr ViStatus kNameServedForAnotherSession = static_cast<ViStatus>(0xBFFA9178u);
constexpr std::int32_t kNameServedLine = 67;

// The frame of every export: the body's exception becomes the returned code. A process forked
// from one that uses the library, and a call from a fork handler inside the platform's fork
// handling, are refused at once with -52003 (see qvploma::claimLibrary).
template <class Body>
ViStatus runExport(Body body) noexcept {
    if (!qvploma::claimLibrary()) {
        return qvploma::kSoftwareFault;
    }
    qverr::Status status;
    try {
        body(status);
    } catch (const std::exception&) {
        nQVKRRemote100::RemoteErrorConverter::instance().convertCurrentException(status);
    } catch (...) {
        return qvploma::kSoftwareFault;
    }
    return status.code();
}

[[noreturn]] void fail(qverr::Status& status, ViStatus code, const char* errorConstant,
                       const qverr::SourceLocation& site) {
    nQVKRRemote100::raiseStandard(status, code, errorConstant, site);
    throw qverr::Exception(status);
}

// Stops a server and destroys it, also when the stop fails (the session server's destructor then
// tries the stop once more); the stop's failure passes on.
void stopAndDestroy(nQVKRRemote100::ServerInterface* server) {
    std::unique_ptr<nQVKRRemote100::ServerInterface> owned(server);
    owned->stop();
}

// Whether RevokeControl hands the session's cached state to the calling thread: not inside the
// driver call of a client of the session below level 3 (that client's privilege request cached
// the state for the owner), nor inside the call of a client that departed meanwhile, whose level
// tells nothing any more.
//
// Whether the thread has an active call is read first and acted on last. The server table drops
// a session's row and unregisters its clients in one locked step, so a row that is gone when the
// call is looked for shows as a departed client when the departure is looked at next; read the
// other way round, a server freed between the two looks would make a departed client's call look
// like no call at all and hand it the owner's state.
bool handsStateToCaller(nQVKRRemote100::ServerManager& servers, ViSession vi) {
    const bool inCall = servers.isCurrentThreadActive(vi);
    if (qvtavrelremote::HandlerFrame::servesDepartedClientOf(vi)) {
        return false;
    }
    if (!inCall) {
        return true;
    }
    try {
        return servers.currentThreadHasLevel3(vi);
    } catch (const qverr::Exception& e) {
        if (e.code() != ivierrors::ERR_INVALID_SESSION_HANDLE) {
            throw;
        }
        return false;  // the client departed after the look above
    }
}

}  // namespace

QV_EXPORT ViStatus qvTavrelRemote_AllocateServer(ViConstString resourceName, ViSession vi) {
    return runExport([&](qverr::Status& status) {
        qvtavrelremote::checkNotNull(resourceName, "resourceName");
        nQVKRRemote100::ServerManager& servers = nQVKRRemote100::ServerManager::instance();
        qvtavrelremote::ObjectFactory& factory = qvtavrelremote::ObjectFactory::instance();
        const std::string name = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, resourceName,
                                                                qvtavrelremote::getChannelList(vi));
        bool served;
        {
            std::lock_guard<std::mutex> hold(servers.mutex());
            served = servers.findByName(name) != servers.end();
        }
        if (served) {
            if (servers.getSessionByName(name) == vi) {
                return;  // the running server is reused as it is
            }
            fail(status, kNameServedForAnotherSession, "qvyzl::kErrorSoftwareFault",
                 nQVKRRemote100::fixedLine(__FILE__, kNameServedLine));
        }
        qvtavrelremote::Server* server = factory.createServer(name);
        try {
            servers.addServer(name, server, vi);
        } catch (...) {
            stopAndDestroy(server);
            throw;
        }
    });
}

QV_EXPORT ViStatus qvTavrelRemote_FreeServer(ViSession vi) {
    return runExport([&](qverr::Status& status) {
        // The server leaves the table in the same step in which this call takes it: of several
        // owner threads freeing the session at once one stops and destroys it, the others find
        // no server. Stopping joins every pool thread of the server: from one of them it would
        // wait for itself, or destroy the server under its own call. Nothing is changed then.
        bool fromItsPoolThread = false;
        nQVKRRemote100::ServerInterface* const server = nQVKRRemote100::ServerManager::instance().takeServerBySession(
            vi, [&fromItsPoolThread](nQVKRRemote100::ServerInterface& found) {
                const auto* own = dynamic_cast<const qvtavrelremote::Server*>(&found);
                fromItsPoolThread = own != nullptr && own->servesCurrentThread();
                return !fromItsPoolThread;
            });
        if (fromItsPoolThread) {
            fail(status, qvploma::kSoftwareFault, "nQVPLOMAS100_tStatus_kSoftwareFault", QVERR_SOURCE_LOCATION());
        }
        if (server == nullptr) {
            return;
        }
        // The session's clients were unregistered with the server, so their holds of the
        // session end: first so that requests waiting for the lock go on and the server can
        // stop, then once more after the stop (no request can take a hold any more) waiting for
        // every holder thread, so that none touches the session after this returns.
        qvtavrelremote::SessionHolds& holds = qvtavrelremote::SessionHolds::instance();
        holds.endSession(vi, false);
        try {
            stopAndDestroy(server);
        } catch (...) {
            holds.endSession(vi, true);
            throw;
        }
        holds.endSession(vi, true);
    });
}

QV_EXPORT ViStatus qvTavrelRemote_RevokeControl(ViSession vi, ViBoolean* clientWasRevoked, ViInt32* hostSessionState,
                                                ViBoolean* hostSessionStateValid) {
    return runExport([&](qverr::Status&) {
        qvtavrelremote::checkNotNull(clientWasRevoked, "clientWasRevokedPtr");
        qvtavrelremote::checkNotNull(hostSessionState, "hostSessionStatePtr");
        qvtavrelremote::checkNotNull(hostSessionStateValid, "hostSessionStateValidPtr");
        *clientWasRevoked = VI_FALSE;
        *hostSessionStateValid = VI_FALSE;

        nQVKRRemote100::ObjectFactory& factory = nQVKRRemote100::ObjectFactory::instance();
        const auto destroy = [&factory](nQVKRRemote100::PrivilegeManagerInterface* m) {
            factory.destroyPrivilegeManager(m);
        };
        std::unique_ptr<nQVKRRemote100::PrivilegeManagerInterface, decltype(destroy)> guard(
            factory.createPrivilegeManager(vi), destroy);
        *clientWasRevoked = guard->revokeControl() ? VI_TRUE : VI_FALSE;
        if (*clientWasRevoked) {
            // A lowered client can no longer call the control-class unlockSession: its hold of
            // the session ends.
            qvtavrelremote::SessionHolds::instance().endWithoutControl(vi);
        }

        if (handsStateToCaller(nQVKRRemote100::ServerManager::instance(), vi)) {
            qvtavrelremote::HostSessionStateManager& states = qvtavrelremote::HostSessionStateManager::instance();
            std::int32_t state = 0;
            if (states.getState(vi, state)) {
                *hostSessionState = state;
                *hostSessionStateValid = VI_TRUE;
            }
            states.eraseState(vi);
        }
    });
}
