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

// Whether the entry's listener has still to answer it (taken or pending).
bool isUnanswered(const AutoCloseAnswerEntry& entry) {
    return entry.state == kAutoClosePending || entry.state == kAutoCloseTaken;
}

bool numberInUse(const AutoCloseMemory& book, std::uint32_t number) {
    for (const AutoCloseAnswerEntry& entry : book.entries) {
        if (entry.number == number) {
            return true;
        }
    }
    return false;
}

// Frees the entries of requesters that ended without leaving them (they were killed), and lets
// go of what is left of their answer semaphores.
void reclaimStale(AutoCloseMemory& book, std::uint64_t now, CrossProcessAutoCloseSharedObjectsInterface& objects) {
    for (std::uint32_t slot = 0; slot < kAutoCloseBookEntries; ++slot) {
        AutoCloseAnswerEntry& entry = book.entries[slot];
        if (entry.number != 0 && isStale(entry, now)) {
            entry = AutoCloseAnswerEntry{};
            objects.letGoOfAnswer(slot);
        }
    }
}

// Frees the entries that no living requester holds: every holder of an entry holds the entry's
// answer semaphore from its entering until it has left, so an entry whose semaphore nobody holds
// was left by requesters that were killed, whether its round was answered or not. Whether one was
// freed.
bool reclaimUnheld(AutoCloseMemory& book, CrossProcessAutoCloseSharedObjectsInterface& objects) {
    bool freed = false;
    for (std::uint32_t slot = 0; slot < kAutoCloseBookEntries; ++slot) {
        AutoCloseAnswerEntry& entry = book.entries[slot];
        if (entry.number != 0 && !objects.letGoOfAnswer(slot)) {
            entry = AutoCloseAnswerEntry{};
            freed = true;
        }
    }
    return freed;
}

// Enters a requester (`stop`: the owner's stop) of the current generation who waits until
// `deadline` as a holder of an entry: the entry of that generation that its listener has still to
// answer, when there is one (every request it holds gets the same answer); otherwise a free entry
// with the next number, pending. A request leaves the last free entry to a stop. The entry's
// index; kAutoCloseBookEntries when there is no room, and then nothing is written.
std::uint32_t enterRequest(AutoCloseMemory& book, std::uint64_t deadline, bool stop) {
    std::uint32_t free = kAutoCloseBookEntries;
    std::uint32_t freeEntries = 0;
    for (std::uint32_t slot = 0; slot < kAutoCloseBookEntries; ++slot) {
        AutoCloseAnswerEntry& entry = book.entries[slot];
        if (entry.number != 0 && entry.generation == book.generation && isUnanswered(entry)) {
            ++entry.holders;
            entry.deadline = deadline > entry.deadline ? deadline : entry.deadline;
            return slot;
        }
        if (entry.number == 0) {
            free = free == kAutoCloseBookEntries ? slot : free;
            ++freeEntries;
        }
    }
    if (freeEntries == 0 || (!stop && freeEntries == 1)) {
        return kAutoCloseBookEntries;
    }
    std::uint32_t number = book.lastNumber;
    do {
        ++number;
    } while (number == 0 || numberInUse(book, number));
    book.lastNumber = number;
    book.entries[free] = AutoCloseAnswerEntry{number, kAutoClosePending, deadline, book.generation, 1};
    return free;
}

// Takes one holder out of entry `slot` while it holds round `number`: whether that was answered.
// The last holder frees the entry.
bool leave(AutoCloseMemory& book, std::uint32_t slot, std::uint32_t number) {
    AutoCloseAnswerEntry& entry = book.entries[slot];
    if (entry.number != number) {
        return false;  // freed as stale: its holders had given up long ago
    }
    const bool answered = entry.state == kAutoCloseAnswered;
    if (entry.holders > 1) {
        --entry.holders;
    } else {
        entry = AutoCloseAnswerEntry{};
    }
    return answered;
}

// The word says stop, when it said close or listening. A request not yet taken keeps its entry:
// the listener that takes it answers it without closing (its owner is closing the session anyway).
void writeStop(SharedMemoryInterface& memory, std::int32_t word) {
    if (word == kAutoCloseRequested || word == kAutoCloseListening) {
        writeWord(memory, kAutoCloseStop);
    }
}

// Takes every count the semaphore holds; how many.
std::uint32_t drain(SemaphoreInterface& semaphore) {
    std::uint32_t taken = 0;
    for (;;) {
        qverr::Status scratch;
        if (!semaphore.waitFor(0, scratch)) {
            return taken;
        }
        ++taken;
    }
}

// Under the per-session lock, by the listener of the book's current generation: takes every
// wake-up the request semaphore holds (besides `woken`, those its wait already took) and the
// count of numbered requests written meanwhile. How many of the wake-ups were requests without a
// number (of parties that know only the word).
std::uint32_t takePlainRequests(AutoCloseMemory& book, SemaphoreInterface& requests, std::uint32_t woken) {
    const std::uint32_t wakeUps = woken + drain(requests);
    const std::uint32_t numbered = book.numberedRequests;
    book.numberedRequests = 0;
    return wakeUps > numbered ? wakeUps - numbered : 0;
}

constexpr const char* kMemoryKind = "CrossProcessAutoCloseThreadSharedMemory";
constexpr const char* kRequestKind = "CrossProcessAutoCloseThreadSemaphore";
constexpr const char* kReciprocalKind = "CrossProcessAutoCloseThreadReciprocalSemaphore";
constexpr const char* kAnswerKind = "CrossProcessAutoCloseThreadAnswerSemaphore";

// "<prefix><kind>_<process id>_<key>", both numbers in signed decimal.
void objectName(char* out, std::size_t size, const char* prefix, const char* kind, std::int32_t processId,
                std::uint32_t key) {
    std::snprintf(out, size, "%s%s_%d_%d", prefix, kind, processId, static_cast<std::int32_t>(key));
}

// The name of the answer semaphore of entry `slot`: "<prefix><kind>_<process id>_<key>_<slot>".
void answerName(char* out, std::size_t size, const char* prefix, std::int32_t processId, std::uint32_t key,
                std::uint32_t slot) {
    std::snprintf(out, size, "%s%s_%d_%d_%u", prefix, kAnswerKind, processId, static_cast<std::int32_t>(key),
                  static_cast<unsigned>(slot));
}

void raiseOutOfMemory(qverr::Status& status, const qverr::SourceLocation& location) {
    qverr::raise(status, ivierrors::ERR_OUT_OF_MEMORY, "ivierrors::ERR_OUT_OF_MEMORY", location);
}

// `made` (by a new (std::nothrow) whose constructor reports into `status`) when it was made
// whole; null otherwise, with the lack of memory raised when it was not made at all, and deleted
// when its constructor failed.
template <class T>
T* madeWhole(T* made, qverr::Status& status, const qverr::SourceLocation& location) {
    if (made == nullptr) {
        raiseOutOfMemory(status, location);
        return nullptr;
    }
    if (status.isError()) {
        delete made;
        return nullptr;
    }
    return made;
}

}  // namespace

CrossProcessAutoCloseSharedObjects::CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize,
                                                                       std::int32_t processId, std::uint32_t key,
                                                                       qverr::Status& status)
    : CrossProcessAutoCloseSharedObjects(prefix, memorySize, processId, key, OpenMode::createMissing, status) {}

CrossProcessAutoCloseSharedObjects::CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize,
                                                                       std::int32_t processId, std::uint32_t key,
                                                                       OpenMode mode, qverr::Status& status)
    : prefix_(prefix), processId_(processId), key_(key) {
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
    objectName(name, sizeof name, prefix, kRequestKind, processId, key);
    request_ = new (std::nothrow) CrossProcessSemaphore(name, status);
    objectName(name, sizeof name, prefix, kReciprocalKind, processId, key);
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

SemaphoreInterface* CrossProcessAutoCloseSharedObjects::makeAnswerSemaphore(std::uint32_t slot,
                                                                           qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    char name[256];
    answerName(name, sizeof name, prefix_, processId_, key_, slot);
    return madeWhole(new (std::nothrow) CrossProcessSemaphore(name, status), status, QVERR_SOURCE_LOCATION());
}

void CrossProcessAutoCloseSharedObjects::wakeRequesters(std::uint32_t slot, std::uint32_t count) noexcept {
    if (count == 0) {
        return;
    }
    char name[256];
    answerName(name, sizeof name, prefix_, processId_, key_, slot);
    // Opened, never made: requesters that have gone (they gave up, or died) have closed it, and a
    // count would go nowhere.
    CrossProcessSemaphore::releaseIfHeld(name, count);
}

bool CrossProcessAutoCloseSharedObjects::letGoOfAnswer(std::uint32_t slot) noexcept {
    char name[256];
    answerName(name, sizeof name, prefix_, processId_, key_, slot);
    return CrossProcessSemaphore::letGoIfUnheld(name);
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
    if (removeSharedMemoryIfUnused(name) != SharedMemoryRemoval::removed) {
        return;
    }
    // Nobody had the memory open, so no party of the session lives (each opens the semaphores
    // after the memory and closes them before it): a semaphore of the session that is still there
    // was left by parties that were killed, and goes now.
    for (const char* kind : {kRequestKind, kReciprocalKind}) {
        objectName(name, sizeof name, prefix_, kind, processId, key);
        CrossProcessSemaphore::letGoIfUnheld(name);
    }
    for (std::uint32_t slot = 0; slot < kAutoCloseBookEntries; ++slot) {
        answerName(name, sizeof name, prefix_, processId, key, slot);
        CrossProcessSemaphore::letGoIfUnheld(name);
    }
}

CrossProcessAutoCloseSharedObjectsInterface* CrossProcessAutoCloseSharedObjectsFactory::make(
    std::int32_t processId, std::uint32_t key, OpenMode mode, qverr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    return madeWhole(
        new (std::nothrow) CrossProcessAutoCloseSharedObjects(prefix_, memorySize_, processId, key, mode, status),
        status, QVERR_SOURCE_LOCATION());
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
        return 0;  // no answer: the requesters run into their time-outs
    }
    AutoCloseMemory* book = generation_ != 0 ? namingBookOf(memory) : nullptr;
    if (book == nullptr) {
        return answerPlainly(guard);
    }
    if (book->generation != generation_) {
        // A newer listener of the session was made (this one was stopped) after this one woke:
        // the word and the wake-ups are that one's.
        return 0;
    }
    // Every request written for this listener so far: the numbered ones from the book, the
    // others counted among the wake-ups of the request semaphore.
    std::uint32_t plainRequests = takePlainRequests(*book, objects_->requestSemaphore(), 1);
    for (AutoCloseAnswerEntry& entry : book->entries) {
        if (entry.number != 0 && entry.generation == generation_ && entry.state == kAutoClosePending) {
            entry.state = kAutoCloseTaken;
        }
    }
    if (readWord(memory) == kAutoCloseRequested && !runClose(guard)) {
        return 0;
    }
    // Its answers: every entry of its generation, taken or written while its close ran, that has
    // holders (requesters that gave up have left it, and the last one freed it, so its answer
    // never ends a later request's wait), with a count for each holder. Nobody joins an answered
    // entry.
    struct Answer {
        std::uint32_t slot;
        std::uint32_t holders;
    };
    Answer answered[kAutoCloseBookEntries];
    std::size_t answers = 0;
    for (std::uint32_t slot = 0; slot < kAutoCloseBookEntries; ++slot) {
        AutoCloseAnswerEntry& entry = book->entries[slot];
        if (entry.number != 0 && entry.generation == generation_ && isUnanswered(entry)) {
            entry.state = kAutoCloseAnswered;
            answered[answers++] = Answer{slot, entry.holders};
        }
    }
    if (book->generation == generation_) {
        // Plain requests are answered by counts that name nobody: only while no newer listener
        // of the session was made, whose plain requesters may wait on the same semaphore.
        plainRequests += takePlainRequests(*book, objects_->requestSemaphore(), 0);
        for (std::uint32_t i = 0; i < plainRequests; ++i) {
            objects_->reciprocalSemaphore().release();
        }
    }
    guard.release();
    // Marked under the lock, woken after it: a requester whose wait ends meanwhile finds its
    // answer in its entry.
    for (std::size_t i = 0; i < answers; ++i) {
        objects_->wakeRequesters(answered[i].slot, answered[i].holders);
    }
    return 0;
}

bool CrossProcessAutoCloseThread::runClose(ScopedLock& guard) {
    // The close takes the session table's and the auto-close lock itself, and stopping this
    // listener on the way needs the per-session lock: none is held meanwhile.
    guard.release();
    close_(key_);
    if (qvploma::isForkedCopy()) {
        // The close function forked and this is its child, which went on into the library: the
        // requesters, the semaphores and the shared memory are the parent's (the mappings are not
        // even inherited). The thread ends, touching nothing more.
        return false;
    }
    qverr::Status scratch;
    guard.retake(scratch);
    return guard.isLocked();
}

int CrossProcessAutoCloseThread::answerPlainly(ScopedLock& guard) {
    SharedMemoryInterface& memory = objects_->sharedMemory();
    if (readWord(memory) == kAutoCloseRequested) {
        if (!runClose(guard)) {
            return 0;
        }
        if (readWord(memory) == kAutoCloseRequested && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
            // This listener was stopped while it closed (its session closed, or the key got a new
            // listener), and a stop overwrites a pending request under this lock, so the request
            // in the word came later and is a later listener's to answer. An answer now would end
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
                if (book->format != kAutoCloseNamesAnswers) {
                    // New, or laid out otherwise by another version: nothing behind the word is
                    // read as this layout's.
                    std::memset(reinterpret_cast<unsigned char*>(book) + sizeof book->word, 0,
                                sizeof(AutoCloseMemory) - sizeof book->word);
                    book->format = kAutoCloseNamesAnswers;
                }
                do {
                    ++book->generation;
                } while (book->generation == 0);
                book->numberedRequests = 0;
                body->generation_ = book->generation;
            }
        }
    }
    if (status.isError()) {
        delete body;
        return nullptr;
    }
    return body;
}

bool CrossProcessAutoCloseThreadSignaller::enterNumbered(AutoCloseMemory& book, std::uint64_t deadline, bool stop,
                                                        Entered& entered, qverr::Status& status) {
    reclaimStale(book, GetTickCount64(), *objects_);
    std::uint32_t slot = enterRequest(book, deadline, stop);
    if (slot == kAutoCloseBookEntries && reclaimUnheld(book, *objects_)) {
        // Only requesters that can still take their answer hold room: the entries of killed ones
        // went just now.
        slot = enterRequest(book, deadline, stop);
    }
    if (slot == kAutoCloseBookEntries) {
        qverr::raiseWithElaboration(status, qvploma::kMemoryFull, "qvplomaerr_memoryFull", QVERR_SOURCE_LOCATION(),
                                    "The session's auto-close answer book is full: living requesters hold 31 of "
                                    "its 32 entries, and the last is kept for its owner's stop. Nothing was asked.");
        return false;
    }
    const std::uint32_t number = book.entries[slot].number;
    entered.answer.reset(objects_->makeAnswerSemaphore(slot, status));
    if (!entered.answer) {
        leave(book, slot, number);
        return false;
    }
    // No count of this round's answer is given before the entry is marked answered (under this
    // lock): a count in the semaphore now was left from the entry's earlier use, or given by
    // another party.
    drain(*entered.answer);
    ++book.numberedRequests;
    entered.slot = slot;
    entered.number = number;
    return true;
}

bool CrossProcessAutoCloseThreadSignaller::stop(qverr::Status& status) {
    if (status.isError()) {
        return false;
    }
    bool woken = false;
    Entered entered;
    const std::uint64_t deadline = GetTickCount64() + waitMilliseconds_;
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return false;
        }
        AutoCloseMemory* book = namingBookOf(memory);
        const std::int32_t word = readWord(memory);
        if (book == nullptr) {
            drain(objects_->reciprocalSemaphore());
        } else if (word == kAutoCloseListening) {
            // A stop that cannot be entered (its answer semaphore cannot be made) is still written,
            // without a number: the listener must end. It is then answered by a count, as a plain
            // request.
            qverr::Status making;
            enterNumbered(*book, deadline, true, entered, making);
        }
        writeStop(memory, word);
        if (word == kAutoCloseListening) {
            objects_->requestSemaphore().release();
            woken = true;
        }
    }
    if (woken) {
        waitForAnswer(entered, deadline, status);
    }
    return woken;
}

void CrossProcessAutoCloseThreadSignaller::waitForAnswer(const Entered& entered, std::uint64_t deadline,
                                                         qverr::Status& status) {
    if (entered.number == 0) {
        objects_->reciprocalSemaphore().waitFor(waitMilliseconds_, status);
        return;
    }
    // Only the entry's listener gives this round's counts, and only once it marked the entry
    // answered: each wait that ends is followed by one look at the entry. A count that came
    // without the answer lets the wait go on until the deadline, each round needing a count of
    // its own.
    qverr::Status waited;
    for (;;) {
        const std::uint64_t now = GetTickCount64();
        const bool woken =
            entered.answer->waitFor(static_cast<std::uint32_t>(deadline > now ? deadline - now : 0), waited);
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return;
        }
        AutoCloseMemory* book = bookOf(memory);
        const AutoCloseAnswerEntry* entry = book != nullptr ? &book->entries[entered.slot] : nullptr;
        const bool held = entry != nullptr && entry->number == entered.number;
        if (held && entry->state == kAutoCloseAnswered) {
            leave(*book, entered.slot, entered.number);
            return;
        }
        if (!woken || GetTickCount64() >= deadline || !held) {
            // No answer came in time: none will come for this requester. Leaving the entry
            // withdraws its request (the last holder frees it).
            if (held) {
                leave(*book, entered.slot, entered.number);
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
}

void CrossProcessAutoCloseThreadSignaller::requestClose(qverr::Status& status) {
    if (status.isError()) {
        return;
    }
    Entered entered;
    const std::uint64_t deadline = GetTickCount64() + waitMilliseconds_;
    {
        SharedMemoryInterface& memory = objects_->sharedMemory();
        ScopedLock guard(memory, status);
        if (!guard.isLocked()) {
            return;  // nothing asked, so no answer to wait for
        }
        if (AutoCloseMemory* book = namingBookOf(memory)) {
            if (!enterNumbered(*book, deadline, false, entered, status)) {
                return;  // nothing asked: the status says why
            }
        } else {
            drain(objects_->reciprocalSemaphore());
        }
        writeWord(memory, kAutoCloseRequested);
        objects_->requestSemaphore().release();
    }
    waitForAnswer(entered, deadline, status);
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
