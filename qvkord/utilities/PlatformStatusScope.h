// Carries a qverr::Status into the platform library's fixed-size status for one call (critical
// section, semaphore, thread start) and the call's outcome back.
#pragma once

#include "foundation/qverr/Status.h"
#include "foundation/qvploma/tStatus.h"

namespace qvkord {

class PlatformStatusScope {
public:
    // A full platform status (size 208). When `status` holds a code, that code is stored with
    // the "component", "file" and "line" of its elaboration (at most 9 and 100 characters).
    explicit PlatformStatusScope(qverr::Status& status) noexcept;
    // Hands the platform status's code back under the merge rule; when taken, the elaboration
    // becomes "file" and "line" (when the platform status names a file) and "component" (when it
    // names one).
    ~PlatformStatusScope();
    PlatformStatusScope(const PlatformStatusScope&) = delete;
    PlatformStatusScope& operator=(const PlatformStatusScope&) = delete;

    nQVPLOMAS100::tStatus& platform() noexcept { return platform_; }

private:
    qverr::Status& status_;
    nQVPLOMAS100::tStatus platform_;
};

}  // namespace qvkord
