/*
 * Saves an engine session's pending error (primary code, secondary code, elaboration) into the
 * cacher and can later write it back with restoreError. cacheAndClearError and cacheError share
 * one routine, which differs only in whether the session's error information is cleared at the
 * end. A warning returned by any engine call is merged into the caller's status. The fields are
 * assigned only after every call has returned, so a call that throws leaves the earlier cached
 * values in place.
 */
#include "qvKRRemoteCommon/thrifting/errorHandling/ErrorCacher.h"

#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"

namespace nQVKRRemote100 {
namespace {

constexpr const char* kReadPrimary =
    "(iviWrapper.getAttributeViInt32((0), ((1000000 + 50000) + 101), 0, &tempPrimaryError))";
constexpr const char* kReadSecondary =
    "(iviWrapper.getAttributeViInt32((0), ((1000000 + 50000) + 102), 0, &tempSecondaryError))";
constexpr const char* kReadElaboration =
    "(iviWrapper.getAttributeViString((0), ((1000000 + 50000) + 103), 0, elaborationSize, "
    "&tempErrorElaboration[0]))";
constexpr const char* kClear = "(iviWrapper.clearErrorInfo())";

// A warning an engine call returned, merged into the caller's status.
void mergeWarning(qverr::Status& status, ViStatus result, const char* constant, std::int32_t line) {
    // Only positive results, which are warnings, reach the status; 0 and negative results add
    // nothing here.
    if (result > 0) {
        raiseStandard(status, result, constant, fixedLine(__FILE__, line));
    }
}

}  // namespace

// The lines reported for the engine calls of one of the two operations.
struct ErrorCacher::Lines {
    std::int32_t primary;
    std::int32_t secondary;
    std::int32_t elaboration;
    std::int32_t clear;
};

void ErrorCacher::cacheAndClearError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) {
    cache(wrapper, status, true, Lines{56, 60, 68, 71});
}

void ErrorCacher::cacheError(krivi::IviWrapperInterface& wrapper, qverr::Status& status) {
    // The clear position is 0 because clear is false, so it is never reported.
    cache(wrapper, status, false, Lines{130, 133, 140, 0});
}

void ErrorCacher::cache(krivi::IviWrapperInterface& wrapper, qverr::Status& status, bool clear,
                        const Lines& lines) {
    // An error already in the status stops before any engine call, and only its code travels with
    // the exception.
    if (status.isError()) {
        throw HostErrorException(status.code(), nullptr);
    }
    ViInt32 tempPrimaryError = 0;
    mergeWarning(status,
                 wrapper.getAttributeViInt32(nullptr, IVI_ATTR_PRIMARY_ERROR, 0, &tempPrimaryError),
                 kReadPrimary, lines.primary);
    // No pending error: the cacher keeps whatever it held before, and the session is not cleared.
    if (tempPrimaryError == 0) {
        return;
    }
    ViInt32 tempSecondaryError = 0;
    mergeWarning(status,
                 wrapper.getAttributeViInt32(nullptr, IVI_ATTR_SECONDARY_ERROR, 0, &tempSecondaryError),
                 kReadSecondary, lines.secondary);
    // The size the engine asks for includes the terminating zero.
    const ViInt32 elaborationSize = wrapper.getAttributeViString(nullptr, IVI_ATTR_ERROR_ELABORATION, 0, 0, nullptr);
    // Size 12 gives 12 bytes, the last being the zero, which stays in errorElaboration_. A size of
    // 0 or less still gives one zero byte, so &[0] and c_str() stay valid.
    std::string tempErrorElaboration(elaborationSize > 0 ? static_cast<std::size_t>(elaborationSize) : 1, '\0');
    if (elaborationSize > 0) {
        mergeWarning(status,
                     wrapper.getAttributeViString(nullptr, IVI_ATTR_ERROR_ELABORATION, 0, elaborationSize,
                                                  &tempErrorElaboration[0]),
                     kReadElaboration, lines.elaboration);
    }
    // Clearing comes after every read, so the elaboration is captured before the session drops it.
    if (clear) {
        mergeWarning(status, wrapper.clearErrorInfo(), kClear, lines.clear);
    }
    primaryError_ = tempPrimaryError;
    secondaryError_ = tempSecondaryError;
    errorElaboration_.swap(tempErrorElaboration);
}

void ErrorCacher::restoreError(krivi::IviWrapperInterface& wrapper) {
    // Nothing was saved, so the session's current error is left as it is.
    if (primaryError_ == 0) {
        return;
    }
    // c_str() ends the elaboration at its first zero byte.
    wrapper.setErrorInfo(VI_TRUE, primaryError_, secondaryError_, errorElaboration_.c_str());
}

}  // namespace nQVKRRemote100
