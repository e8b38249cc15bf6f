#include "qvkord/autoClose/AutoCloseManager.h"

#include "foundation/qvploma/Errors.h"
#include "qvkord/utilities/PlatformStatusScope.h"

#include <iterator>
#include <new>

namespace qvkord {

using qvtavrelremote::nQVPLOMA000::tThreadController;

AutoCloseManager::AutoCloseManager(LockableInterface& autoCloseLock,
                                   CrossProcessAutoCloseSharedObjectsFactoryInterface& objects,
                                   CrossProcessAutoCloseThreadFactoryInterface& threads,
                                   CrossProcessAutoCloseThreadSignallerFactoryInterface& signallers,
                                   std::int32_t processId, std::uint32_t endWaitMilliseconds)
    : lock_(autoCloseLock),
      objects_(objects),
      threads_(threads),
      signallers_(signallers),
      processId_(processId),
      endWaitMilliseconds_(endWaitMilliseconds) {}

AutoCloseManager::~AutoCloseManager() {
    stopListeners();
    // Left: the record of the calling thread's own listener (an exit inside its close). It goes
    // with the manager, and its files with it.
    qverr::Status scratch;
    ScopedLock guard(lock_, scratch);
    dropAll(registry_, guard.isLocked());
    dropAll(retired_, guard.isLocked());
}

void AutoCloseManager::stopListeners() noexcept {
    Retired stopping;
    {
        qverr::Status scratch;
        ScopedLock guard(lock_, scratch);
        takeToStop(registry_, stopping);
        takeToStop(retired_, stopping);
    }
    // A listener that is closing its session no longer finds its record when its close stops it.
    for (auto& entry : stopping) {
        joinThread(entry.second);
    }
    // The files go under the lock under which every party opens them.
    qverr::Status scratch;
    ScopedLock guard(lock_, scratch);
    dropAll(stopping, guard.isLocked());
}

template <class Records>
void AutoCloseManager::dropAll(Records& records, bool removeFiles) noexcept {
    while (!records.empty()) {
        const std::uint32_t key = records.begin()->first;
        records.erase(records.begin());
        if (removeFiles) {
            removeFilesIfUnused(key);
        }
    }
}

template <class Records>
void AutoCloseManager::takeToStop(Records& records, Retired& stopping) noexcept {
    for (auto it = records.begin(); it != records.end();) {
        it->second.body->stopListening();
        if (runsOnCallingThread(it->second)) {
            ++it;  // waiting for it would wait for ever; it goes with the manager
        } else {
            auto next = std::next(it);
            stopping.insert(records.extract(it));
            it = next;
        }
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
    dropEndedListeners();
    // No listener of the key but the new one may wait on the key's request semaphore: making the
    // new one takes every wake-up the semaphore holds. Their own stop events end the others even
    // if their threads have not run yet.
    stopRetired(key);
    auto old = registry_.find(key);
    if (old != registry_.end()) {
        old->second.body->stopListening();
        retired_.insert(registry_.extract(old));
    }
    makeListener(key, status);
    if (registry_.count(key) == 0) {
        removeFilesIfUnused(key);  // what the failed start made
    }
}

void AutoCloseManager::makeListener(std::uint32_t key, qverr::Status& status) {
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
    dropEndedListeners();
    auto record = registry_.find(key);
    if (record != registry_.end()) {
        std::unique_ptr<CrossProcessAutoCloseThreadSignallerInterface> signaller(
            signallers_.create(processId_, key, status));
        if (signaller && signaller->stop(status)) {
            eraseRecord(record, StopIfSetAside::yes, status);
        }
    }
    // The session is closing: a listener of the key set aside by an own close request is owed
    // nothing any more.
    stopRetired(key);
    removeFilesIfUnused(key);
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
    askToClose(guard, processId, key, status);
    if (guard.isLocked()) {
        // The owner may have let go of the files while this request had them open.
        objects_.removeIfUnused(processId, key);
    }
}

void AutoCloseManager::askToClose(ScopedLock& guard, std::int32_t processId, std::uint32_t key,
                                  qverr::Status& status) {
    std::unique_ptr<CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers_.create(processId, key, status));
    if (!signaller) {
        return;
    }
    // Only a listener of this very process has a record here. Holding it keeps its body, so
    // that no later body can take its address.
    Record asked;
    if (processId == processId_) {
        const auto record = registry_.find(key);
        if (record != registry_.end()) {
            asked = record->second;
        }
    }
    // The owner's close needs the auto-close lock while this thread waits for its answer.
    guard.release();
    signaller->requestClose(status);
    {
        qverr::Status relock;
        guard.retake(relock);
        status.moveFrom(relock);
    }
    if (asked.body && guard.isLocked()) {
        // Meanwhile the close may have closed the session and another thread may have opened
        // one that got the same handle: its listener waits, and is not this request's. A
        // listener set aside here is not stopped: when the answer came from another party, the
        // close it was asked for may still be owed (it is stopped at the latest when its session
        // closes or its key gets a new listener).
        auto record = registry_.find(key);
        if (record != registry_.end() && record->second.body == asked.body) {
            eraseRecord(record, StopIfSetAside::no, status);
        }
    }
}

void AutoCloseManager::removeObjectsOf(std::int32_t processId, std::uint32_t key) noexcept {
    qverr::Status scratch;
    ScopedLock guard(lock_, scratch);
    if (guard.isLocked()) {
        objects_.removeIfUnused(processId, key);
    }
}

bool AutoCloseManager::hasListener(std::uint32_t key) {
    qverr::Status status;
    ScopedLock guard(lock_, status);
    return guard.isLocked() && registry_.count(key) != 0;
}

void AutoCloseManager::eraseRecord(Registry::iterator record, StopIfSetAside stop, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    auto held = registry_.extract(record);
    // The answer normally comes from this listener just before its thread ends. An answer of
    // another party (any process holding the session's objects, which may mark the request
    // answered) may have come first while this listener still runs a close, which waits for
    // the locks the caller holds, or has not even run yet: its end is waited for only so long,
    // then it is set aside, to be dropped once ended, like a listener retired by startThread.
    if (hasEnded(held.mapped(), endWaitMilliseconds_)) {
        joinThread(held.mapped());
    } else {
        if (stop == StopIfSetAside::yes) {
            // The wake-up it is owed may be gone (taken by the other party, or drained when its
            // key gets a new listener): nothing but its own stop event would end it.
            held.mapped().body->stopListening();
        }
        retired_.insert(std::move(held));
    }
}

void AutoCloseManager::stopRetired(std::uint32_t key) noexcept {
    const auto range = retired_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        it->second.body->stopListening();
    }
}

void AutoCloseManager::removeFilesIfUnused(std::uint32_t key) noexcept {
    objects_.removeIfUnused(processId_, key);
}

void AutoCloseManager::dropEndedListeners() noexcept {
    dropEnded(registry_);
    dropEnded(retired_);
}

template <class Records>
void AutoCloseManager::dropEnded(Records& records) noexcept {
    for (auto it = records.begin(); it != records.end();) {
        if (hasEnded(it->second)) {
            joinThread(it->second);
            const std::uint32_t key = it->first;
            it = records.erase(it);
            removeFilesIfUnused(key);
        } else {
            ++it;
        }
    }
}

bool AutoCloseManager::hasEnded(const Record& record, std::uint32_t waitMilliseconds) noexcept {
    const HANDLE thread = record.controller->threadHandle();
    return thread == nullptr || WaitForSingleObject(thread, waitMilliseconds) == WAIT_OBJECT_0;
}

bool AutoCloseManager::runsOnCallingThread(const Record& record) noexcept {
    return record.controller->threadHandle() != nullptr && record.controller->threadId() == GetCurrentThreadId();
}

void AutoCloseManager::joinThread(Record& record) noexcept {
    if (record.controller->threadHandle() != nullptr) {
        record.controller->join();
    }
}

}  // namespace qvkord
