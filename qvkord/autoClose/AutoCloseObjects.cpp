#include "qvkord/autoClose/AutoCloseObjects.h"

#include "foundation/qvploma/Errors.h"
#include "foundation/qvploma/ProcessOwnership.h"
#include "krivi/iviwrapper/ivi.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace qvkord {

namespace {

std::atomic<ListenerStartHook> listenerStartHook{nullptr};

std::int32_t readWord(SharedMemoryInterface& memory) {
    std::int32_t word = 0;
    if (memory.data() != nullptr && memory.size() >= sizeof word) {
        std::memcpy(&word, memory.data(), sizeof word);
    }
    return word;
}

void writeWord(SharedMemoryInterface& memory, std::int32_t word) {
    if (memory.data() != nullptr && memory.size() >= sizeof word) {
        std::memcpy(memory.data(), &word, sizeof word);
    }
}

// Takes every count the semaphore holds, so that an answer or a wake-up left from earlier is
// never taken for the current one.
void drain(SemaphoreInterface& semaphore) {
    for (;;) {
        qverr::Status scratch;
        if (!semaphore.waitFor(0, scratch)) {
            return;
        }
    }
}

constexpr const char* kMemoryKind = "CrossProcessAutoCloseThreadSharedMemory";

// "<prefix><kind>_<process id>_<key>", both numbers in signed decimal.
void objectName(char* out, std::size_t size, const char* prefix, const char* kind, std::int32_t processId,
                std::uint32_t key) {
    std::snprintf(out, size, "%s%s_%d_%d", prefix, kind, processId, static_cast<std::int32_t>(key));
}

void raiseOutOfMemory(qverr::Status& status, const qverr::SourceLocation& location) {
    qverr::raise(status, ivierrors::ERR_OUT_OF_MEMORY, "ivierrors::ERR_OUT_OF_MEMORY", location);
}

}  // namespace

CrossProcessAutoCloseSharedObjects::CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize,
                                                                       std::int32_t processId, std::uint32_t key,
                                                                       qverr::Status& status)
    : CrossProcessAutoCloseSharedObjects(prefix, memorySize, processId, key, OpenMode::createMissing, status) {}

CrossProcessAutoCloseSharedObjects::CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize,
                                                                       std::int32_t processId, std::uint32_t key,
                                                                       OpenMode mode, qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    char name[256];
    objectName(name, sizeof name, prefix, kMemoryKind, processId, key);
    memory_ = new (std::nothrow) SharedMemory(name, memorySize, mode, status);
    if (memory_ == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return;
    }
    if (status.isError()) {
        return;
    }
    objectName(name, sizeof name, prefix, "CrossProcessAutoCloseThreadSemaphore", processId, key);
    request_ = new (std::nothrow) CrossProcessSemaphore(name, status);
    objectName(name, sizeof name, prefix, "CrossProcessAutoCloseThreadReciprocalSemaphore", processId, key);
    reciprocal_ = new (std::nothrow) CrossProcessSemaphore(name, status);
    if (request_ == nullptr || reciprocal_ == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
    }
}

CrossProcessAutoCloseSharedObjects::~CrossProcessAutoCloseSharedObjects() {
    delete reciprocal_;
    delete request_;
    delete memory_;
}

CrossProcessAutoCloseSharedObjectsInterface* CrossProcessAutoCloseSharedObjectsFactory::create(
    std::int32_t processId, std::uint32_t key, qverr::Status& status) {
    return make(processId, key, OpenMode::createMissing, status);
}

CrossProcessAutoCloseSharedObjectsInterface* CrossProcessAutoCloseSharedObjectsFactory::open(
    std::int32_t processId, std::uint32_t key, qverr::Status& status) {
    return make(processId, key, OpenMode::existingOnly, status);
}

void CrossProcessAutoCloseSharedObjectsFactory::removeIfUnused(std::int32_t processId, std::uint32_t key) noexcept {
    char name[256];
    objectName(name, sizeof name, prefix_, kMemoryKind, processId, key);
    removeSharedMemoryIfUnused(name);
}

CrossProcessAutoCloseSharedObjectsInterface* CrossProcessAutoCloseSharedObjectsFactory::make(
    std::int32_t processId, std::uint32_t key, OpenMode mode, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    auto* objects =
        new (std::nothrow) CrossProcessAutoCloseSharedObjects(prefix_, memorySize_, processId, key, mode, status);
    if (objects == nullptr) {
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    if (status.isError()) {
        delete objects;
        return nullptr;
    }
    return objects;
}

void setListenerStartHook(ListenerStartHook hook) noexcept {
    listenerStartHook.store(hook);
}

CrossProcessAutoCloseThread::CrossProcessAutoCloseThread(CrossProcessAutoCloseSharedObjectsInterface* objects,
                                                         std::uint32_t key, CloseFunction close)
    : objects_(objects), key_(key), close_(close), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CrossProcessAutoCloseThread::~CrossProcessAutoCloseThread() {
    delete objects_;
    if (stop_ != nullptr) {
        CloseHandle(stop_);
    }
}

int CrossProcessAutoCloseThread::run() {
    if (const ListenerStartHook hook = listenerStartHook.load()) {
        hook(key_);
    }
    qverr::Status scratch;
    if (!objects_->requestSemaphore().waitUnlessSet(stop_, scratch)) {
        return 0;  // stopped by its own process, which waits for no answer
    }
    SharedMemoryInterface& memory = objects_->sharedMemory();
    ScopedLock guard(memory, scratch);
    if (!guard.isLocked()) {
        return 0;  // no answer: the requester runs into its time-out
    }
    if (readWord(memory) == kAutoCloseRequested) {
        // The close takes the session table's and the auto-close lock itself, and stopping this
        // listener on the way needs the per-session lock: none is held meanwhile.
        guard.release();
        close_(key_);
        if (qvploma::isForkedCopy()) {
            // The close function forked and this is its child, which went on into the library:
            // the requester, the semaphores and the shared memory are the parent's (the mappings
            // are not even inherited). The thread ends, touching nothing more.
            return 0;
        }
        guard.retake(scratch);
        if (guard.isLocked() && readWord(memory) == kAutoCloseRequested &&
            WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
            // This listener was stopped while it closed (its session closed, or the key got a new
            // listener), and a stop overwrites a pending request under this lock: the request in
            // the word came later and is a later listener's to answer. An answer now would end
            // that request's wait before its close has even begun.
            return 0;
        }
    }
    objects_->reciprocalSemaphore().release();
    return 0;
}

void CrossProcessAutoCloseThread::stopListening() noexcept {
    {
        qverr::Status scratch;
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, scratch);
        if (guard.isLocked()) {
            const std::int32_t word = readWord(memory);
            if (word == kAutoCloseRequested || word == kAutoCloseListening) {
                writeWord(memory, kAutoCloseStop);
            }
            // Under the lock, with the word: a request written after this stop finds the stop
            // event set already (see run).
            SetEvent(stop_);
            return;
        }
    }
    SetEvent(stop_);
}

void CrossProcessAutoCloseThreadFactory::setCloseFunction(CloseFunction close, qverr::Status& status) {
    if (!status.isError()) {
        close_.store(close);
    }
}

CrossProcessAutoCloseThread* CrossProcessAutoCloseThreadFactory::create(std::uint32_t key, qverr::Status& status) {
    CrossProcessAutoCloseSharedObjectsInterface* objects = objects_.create(processId_, key, status);
    if (objects == nullptr) {
        return nullptr;
    }
    auto* body = new (std::nothrow) CrossProcessAutoCloseThread(objects, key, close_.load());
    if (body == nullptr) {
        delete objects;
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    if (!body->hasStopEvent()) {
        delete body;
        qverr::raise(status, qvploma::kOsFault, "qvplomaerr_osFault", QVERR_SOURCE_LOCATION());
        return nullptr;
    }
    {
        ScopedLock guard(objects->sharedMemory(), status);
        if (guard.isLocked()) {
            drain(objects->requestSemaphore());  // a stray request must not wake the new listener
            writeWord(objects->sharedMemory(), kAutoCloseListening);
        }
    }
    if (status.isError()) {
        delete body;
        return nullptr;
    }
    return body;
}

bool CrossProcessAutoCloseThreadSignaller::stop(qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    bool woken = false;
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return false;
        }
        drain(objects_->reciprocalSemaphore());
        const std::int32_t word = readWord(memory);
        if (word == kAutoCloseRequested || word == kAutoCloseListening) {
            writeWord(memory, kAutoCloseStop);
        }
        if (word == kAutoCloseListening) {
            objects_->requestSemaphore().release();
            woken = true;
        }
    }
    if (woken) {
        objects_->reciprocalSemaphore().waitFor(waitMilliseconds_, status);
    }
    return woken;
}

void CrossProcessAutoCloseThreadSignaller::requestClose(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return;  // nothing asked, so no answer to wait for
        }
        drain(objects_->reciprocalSemaphore());
        writeWord(memory, kAutoCloseRequested);
        objects_->requestSemaphore().release();
    }
    objects_->reciprocalSemaphore().waitFor(waitMilliseconds_, status);
}

CrossProcessAutoCloseThreadSignallerInterface* CrossProcessAutoCloseThreadSignallerFactory::create(
    std::int32_t processId, std::uint32_t key, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    qverr::Status opening;
    CrossProcessAutoCloseSharedObjectsInterface* objects = objects_.open(processId, key, opening);
    if (objects == nullptr) {
        if (opening.code() == qvploma::kResourceNotFound) {
            // Its owner has not made the command word, or nobody has it open any more: no
            // listener waits, and none would answer.
            qverr::raiseWithElaboration(status, qvploma::kWaitTimedOut, "qvplomaerr_waitTimedOut",
                                        QVERR_SOURCE_LOCATION(),
                                        "No listener: the session's auto-close objects are not in use.");
        } else {
            status.moveFrom(opening);
        }
        return nullptr;
    }
    auto* signaller = new (std::nothrow) CrossProcessAutoCloseThreadSignaller(objects, waitMilliseconds_);
    if (signaller == nullptr) {
        delete objects;
        raiseOutOfMemory(status, QVERR_SOURCE_LOCATION());
    }
    return signaller;
}

}  // namespace qvkord
