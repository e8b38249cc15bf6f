// The process's session-table manager and what it is made of, created at the first call of
// getSessionInformationManager and destroyed at the exit of the process that made them.
#include "qvkord/SessionInformationManager.h"

#include "foundation/qvploma/ProcessOwnership.h"
#include "foundation/qvploma/quarks/synchronization.h"
#include "qvkord/utilities/PlatformStatusScope.h"

#include <atomic>
#include <new>

namespace qvkord {

namespace {

class Singleton {
public:
    Singleton() : signallers_(objects_) {
        PlatformStatusScope scope(firstCreation_);
        qvploma::initCriticalSection(section_, scope.platform());
    }

    // From the start nobody gets the manager any more. Then this process's listeners are
    // stopped and their threads waited for while everything a close uses still exists: a
    // listener may be running a close that another process requested, and that close asks for
    // the manager (and gets none now) or uses the one it already has. This object is made while
    // the library loads, so the objects made later (on first use, or by modules loaded later) are
    // destroyed before this runs, and the application's exit handlers run before it too. What a
    // close uses beyond this object (the client table, the error converter, the language
    // accessor, the session-manager library and its module, the code pages) is therefore never
    // destroyed: the listeners' closes, and the closes of the application's exit handlers, find
    // all of it. Only then, in this order:
    // the critical section, the manager (clearing this process's entries), the auto-close
    // manager, the listeners' factory, the auto-close lock, the table's memory; the other
    // factories and the first-creation status go with the object. All of it only in the process
    // that made the objects.
    ~Singleton() {
        if (!madeHere()) {
            // A child forked by the process that made the objects: its listeners' threads, and
            // every lock its copies of the platform's objects may hold, exist only in the parent,
            // and its files and locks are the parent's open file descriptions. Taking any of it
            // down here would stop the parent's listeners, release the parent's locks and write
            // into the parent's command words. What it holds stays reachable from this object.
            return;
        }
        ending_.store(true, std::memory_order_release);
        if (section_.initialised) {
            // A creation under way ends before the listeners are stopped.
            EnterCriticalSection(&section_.section);
            LeaveCriticalSection(&section_.section);
        }
        if (autoClose_ != nullptr) {
            autoClose_->stopListeners();
        }
        qvploma::deleteCriticalSection(&section_);
        delete manager_;
        delete autoClose_;
        delete threads_;
        delete autoCloseLock_;
        delete memory_;
    }

    SessionInformationManager* get(qverr::Status& status) {
        if (!madeHere()) {
            // A child forked by the process that made the objects: they, and the locks behind
            // them, are the parent's (see the destructor). Refused before any lock is taken.
            qvploma::raiseForkedCopy(status);
            return nullptr;
        }
        if (refuseWhenEnding(status)) {
            return nullptr;
        }
        EnterCriticalSection(&section_.section);
        if (refuseWhenEnding(status)) {
            LeaveCriticalSection(&section_.section);
            return nullptr;
        }
        // The first creation's failure is read under the section: another thread may be
        // writing it.
        status.mergeFrom(firstCreation_);
        if (status.isError()) {
            LeaveCriticalSection(&section_.section);
            return nullptr;
        }
        if (manager_ == nullptr) {
            create(status);
            firstCreation_.mergeFrom(status);
        }
        SessionInformationManager* manager = status.isError() ? nullptr : manager_;
        LeaveCriticalSection(&section_.section);
        return manager;
    }

private:
    // Once the process has begun to take the singleton down, every caller gets -52003 and no
    // manager.
    bool refuseWhenEnding(qverr::Status& status) {
        if (!ending_.load(std::memory_order_acquire)) {
            return false;
        }
        qverr::raiseWithElaboration(status, qverr::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                                    QVERR_SOURCE_LOCATION(), "The session table is shut down: the process is exiting.");
        return true;
    }

    // Whether the objects, if any, were made by this process.
    bool madeHere() {
        const std::int32_t maker = maker_.load(std::memory_order_acquire);
        return maker == 0 || maker == checker_.currentProcessId();
    }

    void create(qverr::Status& status) {
        if (maker_.load(std::memory_order_relaxed) == 0) {
            maker_.store(checker_.currentProcessId(), std::memory_order_release);
        }
        if (memory_ == nullptr && !status.isError()) {
            memory_ = new (std::nothrow) SharedMemory(kSessionInformationName, kSessionInformationSize, status);
            checkAllocated(memory_, status);
        }
        if (autoCloseLock_ == nullptr && !status.isError()) {
            autoCloseLock_ = new (std::nothrow) MutexCrossProcess(kAutoCloseLockName, status);
            checkAllocated(autoCloseLock_, status);
        }
        // The listeners' objects carry the id of the process that makes them: this one, which may
        // be a child forked after the library was loaded.
        if (threads_ == nullptr && !status.isError()) {
            threads_ = new (std::nothrow) CrossProcessAutoCloseThreadFactory(objects_, checker_.currentProcessId());
            checkAllocated(threads_, status);
        }
        if (autoClose_ == nullptr && !status.isError()) {
            autoClose_ = new (std::nothrow)
                AutoCloseManager(*autoCloseLock_, objects_, *threads_, signallers_, checker_.currentProcessId());
            checkAllocated(autoClose_, status);
        }
        if (manager_ == nullptr && !status.isError()) {
            manager_ = new (std::nothrow) SessionInformationManager(*memory_, *autoClose_, checker_, status);
            checkAllocated(manager_, status);
        }
    }

    template <class T>
    static void checkAllocated(T* object, qverr::Status& status) {
        if (object == nullptr) {
            qverr::raise(status, -52000, "nQVPLOMAS100_tStatus_kMemoryFull", QVERR_SOURCE_LOCATION());
        }
    }

    static constexpr const char* kAutoCloseLockName = "qvTavrelRemoteSessionInformationAutoCloseManagerMutex";

    qverr::Status firstCreation_;
    ProcessChecker checker_;
    CrossProcessAutoCloseSharedObjectsFactory objects_{kSessionInformationName};
    CrossProcessAutoCloseThreadFactory* threads_ = nullptr;
    CrossProcessAutoCloseThreadSignallerFactory signallers_;
    SharedMemory* memory_ = nullptr;
    MutexCrossProcess* autoCloseLock_ = nullptr;
    AutoCloseManager* autoClose_ = nullptr;
    SessionInformationManager* manager_ = nullptr;
    qvploma::CriticalSection section_{};
    std::atomic<bool> ending_{false};
    // The process that made the objects (0: none made yet).
    std::atomic<std::int32_t> maker_{0};
};

Singleton singleton;

}  // namespace

SessionInformationManager* getSessionInformationManager(qverr::Status& status) {
    return singleton.get(status);
}

}  // namespace qvkord
