// The session utility exports: the application's close function for auto-close, the ping, the
// error functions on the local session, and the privilege request.
#include "include/qvtavrelRemote.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "foundation/qverr/Status.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvploma/ProcessOwnership.h"
#include "foundation/qvexport.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvtavrelRemote/client/ExportFrame.h"
#include "qvtavrelRemote/client/UtilityExports.h"

namespace qvtavrelremote {
namespace {

// One process-wide value, written before sessions are opened (setting it while other threads open
// sessions is not supported); atomic so that a reader never sees a torn pointer.
std::atomic<qvkord::CloseFunction> gCloseFunction{nullptr};

// The message buffer of qvTavrelRemote_error_message.
constexpr std::size_t kMessageSize = 256;

}  // namespace

qvkord::CloseFunction closeFunction() noexcept {
    return gCloseFunction.load();
}

}  // namespace qvtavrelremote

// Only stores a setting: it does not claim the library for the process, so a program may set the
// function before it forks workers that each use the library as processes of their own.
QV_EXPORT ViStatus qvTavrelRemote_SetCloseFunctionPointer(qvTavrelRemote_CloseFunction closeFunction) {
    if (qvploma::refusesCalls()) {
        return qvtavrelremote::forkedCopyResult();
    }
    qvtavrelremote::gCloseFunction.store(closeFunction);
    return 0;
}

QV_EXPORT ViStatus qvTavrelRemote_PingServer(ViSession vi) {
    return qvtavrelremote::runExport(vi, [](qvtavrelremote::Client& client) { client.ping(); });
}

QV_EXPORT ViStatus qvTavrelRemote_RequestPrivilege(ViSession vi, ViInt32 privilegeLevel) {
    return qvtavrelremote::runExport(vi, [&](qvtavrelremote::Client& client) {
        qvTavrelThriftInterface::RetStatus reply;
        client.service().requestPrivilege(reply, client.getClientId(), privilegeLevel);
        client.checkReturnStatus(reply);
    });
}

QV_EXPORT ViStatus qvTavrelRemote_GetError(ViSession vi, ViStatus* code, ViInt32 bufferSize, ViChar* description) {
    if (!qvploma::claimLibrary()) {
        // Every call of a forked copy (or from a fork handler inside the platform's fork handling)
        // failed with the refusal: that is its error, whatever the session.
        if (code != nullptr) {
            *code = qvtavrelremote::forkedCopyResult();
        }
        return nQVKRRemote100::RemoteErrorConverter::copyText(qvploma::refusalText(), bufferSize, description);
    }
    krivi::IviWrapper wrapper(vi);
    return nQVKRRemote100::RemoteErrorConverter::instance().getError(
        wrapper, code, bufferSize, description, qvtavrelremote::sessionLanguage(vi), nQVKRRemote100::kFinishedTextCode);
}

QV_EXPORT ViStatus qvTavrelRemote_error_message(ViSession vi, ViStatus errorCode, ViChar message[256]) {
    if (!qvploma::claimLibrary()) {
        // No text can be translated here: the message says why, and it is the text of the one
        // code the refused calls return.
        const ViStatus refused = qvtavrelremote::forkedCopyResult();
        if (message == nullptr) {
            return refused;
        }
        const char* text = qvploma::refusalText();
        std::memcpy(message, text, std::strlen(text) + 1);
        return errorCode == refused ? 0 : refused;
    }
    try {
        qverr::Status status;
        if (errorCode != 0) {
            qverr::raise(status, errorCode, "errorCode", QVERR_SOURCE_LOCATION());
        }
        std::string text;
        qverr::Status translation;
        nQVKRRemote100::RemoteErrorConverter::instance().statusToText(status, qvtavrelremote::sessionLanguage(vi), text,
                                                                     translation);
        if (translation.isError()) {
            return translation.code();
        }
        // The caller's buffer holds 256 bytes; a null one is refused rather than written through.
        if (message == nullptr) {
            return ivierrors::ERR_NULL_POINTER;
        }
        const std::size_t n = std::min(text.size(), qvtavrelremote::kMessageSize - 1);
        std::memcpy(message, text.data(), n);
        message[n] = '\0';
        message[qvtavrelremote::kMessageSize - 1] = '\0';
        return 0;
    } catch (...) {
        return qvploma::kSoftwareFault;
    }
}

QV_EXPORT ViStatus qvTavrelRemote_ClearError(ViSession vi) {
    if (!qvploma::claimLibrary()) {
        return qvtavrelremote::forkedCopyResult();
    }
    return Ivi_ClearErrorInfo(vi);
}
