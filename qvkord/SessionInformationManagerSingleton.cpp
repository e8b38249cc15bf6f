// The process's session-table manager and what it is made of, created at the first call of
// getSessionInformationManager and destroyed at process exit.
#include "qvkord/SessionInformationManager.h"

#include "foundation/qvploma/quarks/synchronization.h"
#include "qvkord/utilities/PlatformStatusScope.h"

#include <new>

namespace qvkord {

namespace {

class Singleton {
public:
    Singleton()
        : threads_(objects_, checker_.currentProcessId()), signallers_(objects_) {
        PlatformStatusScope scope(firstCreation_);
        qvploma::initCriticalSection(section_, scope.platform());
    }

    // In this order: the critical section, the manager (clearing this process's entries), the
    // auto-close manager (stopping this process's listeners), the auto-close lock, the table's
    // memory; the factories and the first-creation status go with the object.
    ~Singleton() {
        qvploma::deleteCriticalSection(&section_);
        delete manager_;
        delete autoClose_;
        delete autoCloseLock_;
        delete memory_;
    }

    SessionInformationManager* get(qverr::Status& status) {
        status.mergeFrom(firstCreation_);
        if (status.isError()) {
            return nullptr;
        }
        EnterCriticalSection(&section_.section);
        if (manager_ == nullptr) {
            create(status);
            firstCreation_.mergeFrom(status);
        }
        SessionInformationManager* manager = status.isError() ? nullptr : manager_;
        LeaveCriticalSection(&section_.section);
        return manager;
    }

private:
    void create(qverr::Status& status) {
        if (memory_ == nullptr && !status.isError()) {
            memory_ = new (std::nothrow) SharedMemory(kSessionInformationName, kSessionInformationSize, status);
            checkAllocated(memory_, status);
        }
        if (autoCloseLock_ == nullptr && !status.isError()) {
            autoCloseLock_ = new (std::nothrow) MutexCrossProcess(kAutoCloseLockName, status);
            checkAllocated(autoCloseLock_, status);
        }
        if (autoClose_ == nullptr && !status.isError()) {
            autoClose_ = new (std::nothrow)
                AutoCloseManager(*autoCloseLock_, objects_, threads_, signallers_, checker_.currentProcessId());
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
    CrossProcessAutoCloseSharedObjectsFactory objects_{kSessionInformationName, 4};
    CrossProcessAutoCloseThreadFactory threads_;
    CrossProcessAutoCloseThreadSignallerFactory signallers_;
    SharedMemory* memory_ = nullptr;
    MutexCrossProcess* autoCloseLock_ = nullptr;
    AutoCloseManager* autoClose_ = nullptr;
    SessionInformationManager* manager_ = nullptr;
    qvploma::CriticalSection section_{};
};

Singleton singleton;

}  // namespace

SessionInformationManager* getSessionInformationManager(qverr::Status& status) {
    return singleton.get(status);
}

}  // namespace qvkord
