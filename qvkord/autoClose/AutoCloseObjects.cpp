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

// The memory behind the word when it has room for the answer book (a party that maps only the
// word has none); null otherwise.
AutoCloseMemory* bookOf(SharedMemoryInterface& memory) {
    if (memory.data() == nullptr || memory.size() < sizeof(AutoCloseMemory)) {
        return nullptr;
    }
    return static_cast<AutoCloseMemory*>(memory.data());
}

// The book of a memory whose owner's listeners name their answers; null otherwise.
AutoCloseMemory* namingBookOf(SharedMemoryInterface& memory) {
    AutoCloseMemory* book = bookOf(memory);
    return book != nullptr && book->format == kAutoCloseNamesAnswers ? book : nullptr;
}

bool isStale(const AutoCloseAnswerEntry& entry, std::uint64_t now) {
    return entry.deadline < now && now - entry.deadline > kAutoCloseStaleEntryMilliseconds;
}

AutoCloseAnswerEntry* findEntry(AutoCloseMemory& book, std::uint32_t number) {
    if (number == 0) {
        return nullptr;
    }
    for (AutoCloseAnswerEntry& entry : book.entries) {
        if (entry.number == number) {
            return &entry;
        }
    }
    return nullptr;
}

// Enters the next request number as awaited until `deadline` and gives it. The entries of
// requesters that ended without taking theirs out go first; when the book is still full, the
// entry that gives up first makes room (its requester then goes without its answer).
std::uint32_t enterRequest(AutoCloseMemory& book, std::uint64_t deadline, std::uint64_t now) {
    AutoCloseAnswerEntry* free = nullptr;
    AutoCloseAnswerEntry* earliest = &book.entries[0];
    for (AutoCloseAnswerEntry& entry : book.entries) {
        if (entry.number != 0 && isStale(entry, now)) {
            entry = AutoCloseAnswerEntry{};
        }
        if (entry.number == 0 && free == nullptr) {
            free = &entry;
        }
        if (entry.deadline < earliest->deadline) {
            earliest = &entry;
        }
    }
    std::uint32_t number = book.lastNumber;
    do {
        ++number;
    } while (number == 0 || findEntry(book, number) != nullptr);
    book.lastNumber = number;
    *(free != nullptr ? free : earliest) = AutoCloseAnswerEntry{number, kAutoCloseAwaited, deadline};
    return number;
}

// Whether an answer to a request other than `number` waits to be taken by its requester.
bool anotherAnswerWaits(const AutoCloseMemory& book, std::uint32_t number, std::uint64_t now) {
    for (const AutoCloseAnswerEntry& entry : book.entries) {
        if (entry.number != 0 && entry.number != number && entry.state == kAutoCloseAnswered &&
            !isStale(entry, now)) {
            return true;
        }
    }
    return false;
}

// Takes the request or stop out of the word: its number (0 when it has none), which the word
// no longer carries.
std::uint32_t takePending(SharedMemoryInterface& memory) {
    AutoCloseMemory* book = bookOf(memory);
    if (book == nullptr) {
        return 0;
    }
    const std::uint32_t number = book->pending;
    book->pending = 0;
    return number;
}

// The word says stop, when it said close or listening. A request not yet taken keeps its number:
// the listener that takes it answers it without closing (its owner is closing the session anyway).
void writeStop(SharedMemoryInterface& memory, std::int32_t word) {
    if (word == kAutoCloseRequested || word == kAutoCloseListening) {
        writeWord(memory, kAutoCloseStop);
    }
}

// Waits, until `deadline`, for the answer to request `number` of the book in `objects`' memory,
// and takes its entry out: when none came, so that a late one is never given. Every count the
// wait takes that is not this request's goes back for the requester it belongs to, or is dropped
// when no answer waits for anybody.
void awaitAnswer(CrossProcessAutoCloseSharedObjectsInterface& objects, std::uint32_t number, std::uint64_t deadline,
                 qverr::Status& status) {
    SharedMemoryInterface& memory = objects.sharedMemory();
    SemaphoreInterface& answers = objects.reciprocalSemaphore();
    for (;;) {
        std::uint64_t now = GetTickCount64();
        qverr::Status waited;
        const bool woken = answers.waitFor(static_cast<std::uint32_t>(deadline > now ? deadline - now : 0), waited);
        bool passedOn = false;
        {
            ScopedLock guard(memory, status);
            if (!guard.isLocked()) {
                return;
            }
            AutoCloseMemory& book = *bookOf(memory);
            AutoCloseAnswerEntry* entry = findEntry(book, number);
            now = GetTickCount64();
            if (entry != nullptr && entry->state == kAutoCloseAnswered) {
                *entry = AutoCloseAnswerEntry{};
                return;  // its count, when this wait did not take it, is dropped by a later one
            }
            if (woken && anotherAnswerWaits(book, number, now)) {
                answers.release();
                passedOn = true;
            }
            if (!woken || now >= deadline || entry == nullptr) {
                // No answer came in time, or the entry made room for another request's (a full
                // book): none will come.
                if (entry != nullptr) {
                    *entry = AutoCloseAnswerEntry{};
                }
                if (waited.isError()) {
                    status.moveFrom(waited);
                } else {
                    qverr::raiseWithElaboration(status, qvploma::kWaitTimedOut, "qvplomaerr_waitTimedOut",
                                                QVERR_SOURCE_LOCATION(), "No answer came in time.");
                }
                return;
            }
        }
        if (passedOn) {
            Sleep(1);  // lets the requester the count belongs to take it
        }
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
    // The request this listener answers: a request or stop written later is a later listener's.
    const std::uint32_t number = takePending(memory);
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
        if (number == 0 && guard.isLocked() && readWord(memory) == kAutoCloseRequested &&
            WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
            // A request without a number (its requester knows only the word): this listener was
            // stopped while it closed (its session closed, or the key got a new listener), and a
            // stop overwrites a pending request under this lock, so the request in the word came
            // later and is a later listener's to answer. An answer now would end that request's
            // wait before its close has even begun.
            return 0;
        }
    }
    if (number != 0) {
        // Answered only while its requester waits: one that gave up took its entry out.
        AutoCloseAnswerEntry* entry = guard.isLocked() ? findEntry(*bookOf(memory), number) : nullptr;
        if (entry == nullptr || entry->state != kAutoCloseAwaited) {
            return 0;
        }
        entry->state = kAutoCloseAnswered;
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
            writeStop(memory, readWord(memory));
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
            if (AutoCloseMemory* book = bookOf(objects->sharedMemory())) {
                book->format = kAutoCloseNamesAnswers;  // its requests are written with numbers
                book->pending = 0;
            }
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
    std::uint32_t number = 0;
    const std::uint64_t deadline = GetTickCount64() + waitMilliseconds_;
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return false;
        }
        AutoCloseMemory* book = namingBookOf(memory);
        if (book == nullptr) {
            drain(objects_->reciprocalSemaphore());
        }
        const std::int32_t word = readWord(memory);
        writeStop(memory, word);
        if (word == kAutoCloseListening) {
            if (book != nullptr) {
                number = enterRequest(*book, deadline, GetTickCount64());
                book->pending = number;
            }
            objects_->requestSemaphore().release();
            woken = true;
        }
    }
    if (woken) {
        waitForAnswer(number, deadline, status);
    }
    return woken;
}

void CrossProcessAutoCloseThreadSignaller::waitForAnswer(std::uint32_t number, std::uint64_t deadline,
                                                  qverr::Status& status) {
    if (number != 0) {
        awaitAnswer(*objects_, number, deadline, status);
    } else {
        objects_->reciprocalSemaphore().waitFor(waitMilliseconds_, status);
    }
}

void CrossProcessAutoCloseThreadSignaller::requestClose(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    std::uint32_t number = 0;
    const std::uint64_t deadline = GetTickCount64() + waitMilliseconds_;
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return;  // nothing asked, so no answer to wait for
        }
        if (AutoCloseMemory* book = namingBookOf(memory)) {
            number = enterRequest(*book, deadline, GetTickCount64());
            book->pending = number;
        } else {
            drain(objects_->reciprocalSemaphore());
        }
        writeWord(memory, kAutoCloseRequested);
        objects_->requestSemaphore().release();
    }
    waitForAnswer(number, deadline, status);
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
