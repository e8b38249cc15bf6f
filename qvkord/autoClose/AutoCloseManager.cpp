#include "qvkord/autoClose/AutoCloseManager.h"

#include "foundation/qvploma/Errors.h"
#include "qvkord/utilities/PlatformStatusScope.h"

#include <new>

namespace qvkord {

using qvtavrelremote::nQVPLOMA000::tThreadController;

AutoCloseManager::AutoCloseManager(LockableInterface& autoCloseLock,
                                   CrossProcessAutoCloseSharedObjectsFactoryInterface& objects,
                                   CrossProcessAutoCloseThreadFactoryInterface& threads,
                                   CrossProcessAutoCloseThreadSignallerFactoryInterface& signallers,
                                   std::int32_t processId)
    : lock_(autoCloseLock), objects_(objects), threads_(threads), signallers_(signallers), processId_(processId) {}

AutoCloseManager::~AutoCloseManager() {
    stopListeners();
}

void AutoCloseManager::stopListeners() noexcept {
    Registry stopping;
    Retired retired;
    {
        qverr::Status scratch;
        ScopedLock guard(lock_, scratch);
        for (auto& entry : registry_) {
            tellToStop(entry.first, entry.second);
        }
        stopping.swap(registry_);
        retired.swap(retired_);
    }
    // A listener that is closing its session meets an empty registry when its close stops it.
    for (auto& entry : stopping) {
        joinThread(entry.second);
    }
    for (auto& entry : retired) {
        joinThread(entry.second);
    }
}

void AutoCloseManager::setCloseFunction(CloseFunction close, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    close_.store(close);
    threads_.setCloseFunction(close, status);
}

CloseFunction AutoCloseManager::checkCloseFunction(qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    const CloseFunction close = close_.load();
    if (close == nullptr) {
        qverr::raiseWithElaboration(status, qvploma::kSoftwareFault, "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
                                    QVERR_SOURCE_LOCATION(),
                                    "You must set the CloseFunctionPtr prior to calling any functions.");
    }
    return close;
}

void AutoCloseManager::startThread(std::uint32_t key, qverr::Status& status) {
    if (checkCloseFunction(status) == nullptr) {
        return;
    }
    ScopedLock guard(lock_, status);
    if (!guard.isLocked()) {
        return;
    }
    dropEndedRetired();
    auto old = registry_.find(key);
    if (old != registry_.end()) {
        tellToStop(key, old->second);
        retired_.insert(registry_.extract(old));
    }
    Record record;
    record.body.reset(threads_.create(key, status));
    if (status.isError()) {
        return;
    }
    record.controller.reset(new (std::nothrow) tThreadController);
    if (!record.controller) {
        qverr::raise(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION());
        return;
    }
    Registry::iterator inserted;
    try {
        inserted = registry_.emplace(key, record).first;
    } catch (const std::bad_alloc&) {
        qverr::raise(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION());
        return;
    }
    {
        PlatformStatusScope scope(status);
        record.controller->start(record.body.get(), scope.platform());
    }
    if (!record.controller->isStarted()) {
        // No thread runs for this record: keeping it would make every later stop wait for an
        // answer nobody gives.
        registry_.erase(inserted);
    }
}

void AutoCloseManager::stopThread(std::uint32_t key, qverr::Status& status) {
    if (checkCloseFunction(status) == nullptr) {
        return;
    }
    ScopedLock guard(lock_, status);
    if (!guard.isLocked()) {
        return;
    }
    dropEndedRetired();
    auto record = registry_.find(key);
    if (record == registry_.end()) {
        return;
    }
    std::unique_ptr<CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers_.create(processId_, key, status));
    if (signaller && signaller->stop(status)) {
        eraseRecord(record, status);
    }
}

void AutoCloseManager::requestClose(std::int32_t processId, std::uint32_t key, AutoCloseBehavior behaviour,
                                    qverr::Status& status) {
    const CloseFunction closeSession = checkCloseFunction(status);
    if (closeSession == nullptr) {
        return;
    }
    if (behaviour != AutoCloseBehavior::AnyProcess) {
        closeSession(key);  // a session of this process: closed here and now; the result is not looked at
        return;
    }
    ScopedLock guard(lock_, status);
    if (!guard.isLocked()) {
        return;
    }
    std::unique_ptr<CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers_.create(processId, key, status));
    if (!signaller) {
        return;
    }
    // Only a listener of this very process has a record here.
    const bool own = processId == processId_ && registry_.count(key) != 0;
    // The owner's close needs the auto-close lock while this thread waits for its answer.
    guard.release();
    signaller->requestClose(status);
    {
        qverr::Status relock;
        guard.retake(relock);
        status.moveFrom(relock);
    }
    if (own && guard.isLocked()) {
        auto record = registry_.find(key);
        if (record != registry_.end()) {
            eraseRecord(record, status);
        }
    }
}

bool AutoCloseManager::hasListener(std::uint32_t key) {
    qverr::Status status;
    ScopedLock guard(lock_, status);
    return guard.isLocked() && registry_.count(key) != 0;
}

void AutoCloseManager::eraseRecord(Registry::iterator record, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    // Held here so that the body and controller outlive the thread, whatever the registry does.
    Record held = record->second;
    joinThread(held);
    registry_.erase(record);
}

void AutoCloseManager::tellToStop(std::uint32_t key, Record& record) noexcept {
    qverr::Status scratch;
    std::unique_ptr<CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers_.create(processId_, key, scratch));
    if (signaller) {
        signaller->stop(scratch);
    }
    if (!signaller || (scratch.isError() && scratch.code() != qvploma::kWaitTimedOut)) {
        // Without a signaller, or with one that could not take the per-session lock, the
        // listener may never have been told: wake it through its own objects. (A late answer
        // means it was woken; it ends after one wake-up.)
        wakeListenerToStop(record.body->objects());
    }
}

void AutoCloseManager::dropEndedRetired() noexcept {
    for (auto it = retired_.begin(); it != retired_.end();) {
        const HANDLE thread = it->second.controller->threadHandle();
        if (thread == nullptr || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
            joinThread(it->second);
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

void AutoCloseManager::joinThread(Record& record) noexcept {
    if (record.controller->threadHandle() != nullptr) {
        record.controller->join();
    }
}

}  // namespace qvkord
