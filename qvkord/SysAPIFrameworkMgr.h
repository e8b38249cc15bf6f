// The framework manager of the device finder: a second instance of the system-configuration
// framework, instantiated once per process on a worker thread, and the search for the one
// property bag that describes the device behind a resource name.
//
// The entry points take a qverr::Status, do nothing when it already holds an error and report
// failures in it, never as exceptions.
#pragma once

#include "foundation/qverr/Status.h"
#include "foundation/qvploma/protons/thread/tThreadController.h"
#include "foundation/qvploma/quarks/thread.h"
#include "sysapiwrap/qvsysapi.h"

namespace qvkord {

// The manager: the outcome of the one instantiation and the thread that makes it.
class FrameworkInitThread : public qvtavrelremote::nQVPLOMA000::iThread {
public:
    // `experts` is kept by reference and must live as long as the process.
    explicit FrameworkInitThread(const WCHAR* experts) noexcept : experts_(experts) {}
    ~FrameworkInitThread() override;

    // Instantiates the framework and stores the outcome.
    int run() override;

    const WCHAR* experts() const noexcept { return experts_; }

private:
    friend void startSysAPIFramework(const WCHAR* experts, qverr::Status& status);
    friend ISysFramework* getSysAPIFramework(qverr::Status& status);

    const WCHAR* experts_;
    qverr::Status status_;                       // under the status lock
    ISysFramework* framework_ = nullptr;         // under the status lock; one reference
    qvtavrelremote::nQVPLOMA000::tThreadController* controller_ = nullptr;  // under the manager lock
};

// Creates the manager and starts its thread, once per process; later calls (whatever their
// expert list) do nothing. A thread that cannot start is recorded in the manager's status.
void startSysAPIFramework(const WCHAR* experts, qverr::Status& status);

// Waits (without time-out) until the instantiation has finished and returns the framework
// without adding a reference (none after a failed instantiation). An error of the instantiation
// is passed on to every caller; the framework is never instantiated again. Before any start:
// -52003.
ISysFramework* getSysAPIFramework(qverr::Status& status);

// Leaves in `bag` one reference to the bag that describes the device named `name`, or nothing
// when no device matches. Among the found bags whose tag 0x1024000 reads 1: one is the answer;
// of two, the one whose flag 0x12000000 is clear when the other's is set; two with the same
// flag, or three or more, fail with 0x80040375. `bag` must hold nothing on entry.
void findDeviceBag(const WCHAR* name, IyzSysPropertyBag4** bag, qverr::Status& status);

// The host name of the search filter.
inline constexpr const char16_t* kLoopbackHostName = u"localhost";

}  // namespace qvkord
