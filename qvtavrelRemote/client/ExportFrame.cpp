/*
 * Implements the export frame's helpers: finding a session's client, picking the error-text
 * language with fallbacks, converting the exception in flight, turning the outcome into a
 * ViStatus, failing negative array counts, and deriving a call's read time-out. CallTimeout
 * brackets one remote call: ping, call time-out, then back to the default.
 */
#include "qvtavrelRemote/client/ExportFrame.h"

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvyzl/yzlate.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/session/LanguageAccessor.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"

namespace qvtavrelremote {

// The downcast is unchecked; it relies on the table holding only this library's Client objects.
Client& clientOf(ViSession vi) {
    nQVKRRemote100::ClientInterface* client = nQVKRRemote100::ClientManager::instance().getClient(vi);
    // The table holds only this library's clients.
    return *static_cast<Client*>(client);
}

// Tries the session's own language, then the one for handle 0, and gives 0 when both throw.
std::int32_t sessionLanguage(ViSession vi) noexcept {
    krivi::LanguageAccessor& languages = krivi::LanguageAccessor::instance();
    try {
        krivi::IviWrapper wrapper(vi);
        return languages.getLanguage(wrapper);
    } catch (...) {
        // The per-session object went away between its test and its read: the default applies.
    }
    try {
        krivi::IviWrapper none(0);
        return languages.getLanguage(none);
    } catch (...) {
        return 0;
    }
}

ViStatus forkedCopyResult() noexcept {
    return qvyzl::mapStatusCode(qvploma::kSoftwareFault);
}

void convertExportException(qverr::Status& status, qverr::CodeAndText& outcome) noexcept {
    try {
        // Must run inside a catch block, since the converter sorts the exception in flight; if it
        // throws, the software fault is raised instead.
        nQVKRRemote100::RemoteErrorConverter::instance().convertClientException(status, outcome);
    } catch (...) {
        // Not an exception of this system or of the libraries it calls.
        qverr::raise(status, qvploma::kSoftwareFault, "nQVPLOMAS100_tStatus_kSoftwareFault", QVERR_SOURCE_LOCATION());
    }
}

ViStatus finishExport(ViSession vi, qverr::Status& status, const qverr::CodeAndText& outcome) noexcept {
    // The language is read here, while the session may still exist.
    return finishExport(vi, sessionLanguage(vi), status, outcome);
}

ViStatus finishExport(ViSession vi, std::int32_t language, qverr::Status& status,
                      const qverr::CodeAndText& outcome) noexcept {
    krivi::IviWrapper wrapper(vi);
    return nQVKRRemote100::RemoteErrorConverter::instance().toViStatus(wrapper, status, outcome, language,
                                                                     nQVKRRemote100::kFinishedTextCode);
}

void throwNegativeCount(bool byteList) {
    // A byte list reports memory full; any other list reports a software fault, which the byte
    // case never reaches because the first call throws.
    if (byteList) {
        qverr::throwError(qvploma::kMemoryFull, "nQVPLOMAS100_tStatus_kMemoryFull", QVERR_SOURCE_LOCATION());
    }
    qverr::throwError(qvploma::kSoftwareFault, "nQVPLOMAS100_tStatus_kSoftwareFault", QVERR_SOURCE_LOCATION());
}

std::int32_t callTimeoutMs(ViReal64 timeoutSeconds) noexcept {
    if (timeoutSeconds == -1.0) {
        return Client::kDefaultTimeoutMs;
    }
    // Example: 2.5 s gives 7500 ms, 0.0001 s gives trunc(5000.1) = 5000, and -10 s gives -5000,
    // which is no limit.
    const double ms = std::trunc(timeoutSeconds * 1000.0 + 5000.0);
    if (std::isnan(ms) || ms < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        ms > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        // INT32_MIN is 0 or less, so the pipe then waits without limit.
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(ms);
}

CallTimeout::CallTimeout(Client& client, ViReal64 timeoutSeconds) : client_(client) {
    // The ping runs under the default time-out before the call's own time-out is set.
    client_.ping();
    client_.setTimeout(callTimeoutMs(timeoutSeconds));
}

CallTimeout::~CallTimeout() {
    try {
        // Swallowed because the destructor may run while the call's exception unwinds.
        client_.resetTimeout();
    } catch (...) {
        // A broken pipe: the call reports it.
    }
}

}  // namespace qvtavrelremote
