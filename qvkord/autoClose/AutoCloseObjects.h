// The machine-wide objects through which a session opened with the auto-close behaviour
// AnyProcess can be closed on request of another process, and the two parties that use them.
//
// Each such session has, named after its owner's process id P and its session handle K (both
// in signed decimal), with the prefix "qvTavrelRemoteSessionInformation":
//   command word    prefix + "CrossProcessAutoCloseThreadSharedMemory_" + P + "_" + K: a shared
//                   memory (AutoCloseMemory: the word in its first 4 bytes, then the answer
//                   book) whose own mutex is the per-session lock
//   request         prefix + "CrossProcessAutoCloseThreadSemaphore_" + P + "_" + K
//   acknowledgement prefix + "CrossProcessAutoCloseThreadReciprocalSemaphore_" + P + "_" + K
//   answer          prefix + "CrossProcessAutoCloseThreadAnswerSemaphore_" + P + "_" + K + "_" + S
//                   (S: the index of an entry of the answer book, 0 to 31, in decimal; at most
//                   110 characters with this prefix, where a semaphore's name may have 252): the
//                   wake-up of the requesters of entry S alone, made by the first of them and
//                   opened by the others; it vanishes when the last of them closes it
//
// The command word (int32, read and written only under the per-session lock) says: 0 nobody has
// listened since the memory was made, 2 a listener waits, 1 close the session, 3 stop listening.
// The owner runs one listener thread per session (CrossProcessAutoCloseThread); it waits for a
// request, calls the application's close function when the word says 1, answers and ends.
// Everybody else talks to it through a signaller. Every party opens the objects on its own, so
// their per-session locks exclude each other like processes do.
//
// Numbered requests. Behind the word the memory holds a listener generation, a request counter,
// a count of numbered requests and an answer book (everything under the per-session lock). Making
// a listener bumps the generation (never 0), takes every wake-up the request semaphore holds and
// writes 2; the listener keeps its generation. Every request of one generation that is written
// before its listener has answered gets the same answer (the one close, or the stop, that this
// listener runs), so such requests share an entry: a requester (and the owner's stop) joins the
// entry of the current generation that is pending or taken when there is one, or else enters the
// next number with the current generation as pending in a free entry. Either way it counts itself
// among the entry's holders, makes or opens the entry's answer semaphore, counts itself as
// numbered, writes the word and releases the request semaphore once, and waits on the entry's
// answer semaphore until its deadline. Each time its wait ends it looks at its entry (index and
// number) under the lock: answered, it leaves with 0; not answered, it waits on; at its deadline
// it leaves with -52007. A count of the semaphore that came without the answer (a count left from
// the entry's earlier use, or one given by another party) thus never ends its wait. Leaving takes
// it out of the entry's holders, and the last holder frees the entry (so that no late answer is
// given for it). A listener that wakes takes every pending entry of its own generation; after its
// close it marks answered every entry of its generation that it took or that is still pending
// (requests written for the session while its close ran: that close had begun before them, and
// the session is closed now) and releases each one's answer semaphore once for each of its
// holders. Entries of another generation are never taken: their listener was stopped, not asked,
// and their requesters time out with -52007. A listener that finds a newer generation when it
// wakes was stopped meanwhile and ends without taking anything. No numbered party ever takes or
// gives a count of the acknowledgement semaphore, so a requester never waits on another's answer,
// nor ends its wait on one. A request whose answer semaphore cannot be made is not written (its
// requester gets the error); such a stop is written without a number and answered as a plain
// request, since a stop must end its listener.
//
// Parties that know only the word (of versions that map its 4 bytes, or whose memory is laid out
// otherwise: any memory without this layout's format value) keep their plain protocol. As
// requesters to a listener that numbers its answers they write 1 and release the request semaphore
// once each, without an entry, and wait for one count of the acknowledgement semaphore. The
// listener drains the request semaphore when it wakes (under the lock) and again after its close:
// of the counts it took, those beyond the numbered requests written meanwhile are such requests,
// and it releases as many counts, but only while the memory's generation is still its own. A
// listener that does not mark the memory with this layout's format value is a plain listener: a
// requester of this version then writes 1 without a number, takes every count the
// acknowledgement semaphore holds and waits for the next one, as before. What a plain party cannot
// tell apart, and so goes wrong for it alone:
//   - a request of such a party taken by a listener whose handle went to a new session while its
//     close ran gets no count (-52007, although its close ran): a plain request for the newer
//     listener may be waiting on the same semaphore, and a count would end its wait before its
//     close has begun;
//   - plain requesters that wait at once share the counts: whichever takes one returns, so one
//     may return on a count given for another (whose session closed all the same), and that one
//     times out; a plain requester that gave up before its count came leaves it for the next
//     plain requester of the session, as the plain protocol always did, which then returns at
//     once;
//   - a plain request written after the listener's last drain (its answers given) is answered by
//     nobody, as any request written after its listener ended.
// Numbered requests are never affected by any of these.
//
// The book holds 32 entries, one per round of requests that wait at once. Every holder of an
// entry holds the entry's answer semaphore from its entering until it has left the entry, and a
// killed holder's handle goes with its process: an entry whose answer semaphore nobody holds has
// no holder that can still take its answer, answered or not. When a request finds no room, such
// entries are freed (and what is left of their semaphores let go) and it looks again; so room is
// held only by requesters that live. An entry whose deadline (the latest of its holders') lies
// 60 s in the past belongs to requesters that ended without leaving it (they were killed, or have
// not run for a minute): it is free again at any request. No other entry is ever taken from its
// holders. A request that joins the unanswered entry of its own generation (the owner's pending
// stop's included) needs no room and is never refused. A request that needs a new entry leaves
// the last free one to the owner's stop (there is one at a time: a stop waits for its answer
// under the auto-close lock); when none but that one is free, the request is refused at once with
// -52000 and nothing is asked. That needs 31 entries held by living requesters: rounds for
// listeners of the session that were stopped before they woke, and answered rounds whose holders
// have not run yet to leave them. (No request meets the owner's stop in the book: the stop holds
// the auto-close lock, which every request takes too, for its whole wait.) A party that
// never frees unheld entries reads such a freed entry as free, which it is (nobody who could take
// its answer held it): the layout and its format value stay.
//
// What killed parties leave: a named semaphore's file stays after its last holder was killed,
// until its name is opened again. An entry's answer semaphore is opened again when its listener
// wakes its holders, when a new round of the entry makes it, and when the entry is found stale.
// When the command word's files are removed (nobody has the memory open, so no party of the
// session lives: every party opens its semaphores after the memory and closes them before it),
// the remover opens the names of the session's request, acknowledgement and answer semaphores,
// so that what is left of them goes with the files.
//
// The command word's files (its memory file and its lock file) are made by the owner when it
// starts a listener, and removed, by whichever party closes them last (the owner, a requester, or
// whoever clears the entry of an owner that died from the session table), once nobody has them
// open. Only the owner makes them: everybody else opens them only while somebody has them open
// and takes a missing or unused command word for "no listener". Every party opens and removes
// them under the auto-close lock, so a lock file never goes while somebody else has it open or is
// about to open it.
//
// The per-session lock is taken, each time briefly (a few reads and writes of the memory, the
// drain of a semaphore, the making or opening of one answer semaphore and the opening of stale
// entries' ones, releases), by: the thread factory's create (while the owner holds the auto-close
// lock), the listener when it wakes and after its close (never across the close), its owner's
// stopListening and stop, each requester when it writes its request, each time its wait ends and
// when it leaves its entry (never across its wait), and the opening and closing of the memory.
// Nobody waits for another process while holding it.
//
// Each listener also watches a stop event of its own, in its own process: its owner sets it to
// end a listener that is no longer the one of its session (a newer listener of the same key took
// its place) or when the process ends. That wake-up cannot be taken by another listener of the
// key, nor drained when the next listener's objects are made, which the shared request
// semaphore's can.
#pragma once

#include "foundation/qvploma/quarks/thread.h"
#include "qvkord/utilities/CrossProcessSemaphore.h"
#include "qvkord/utilities/sharedMem.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvkord {

// The application's close function: closes the session with that handle in its own process.
using CloseFunction = std::int32_t (*)(std::uint32_t session);

// Values of the command word.
enum AutoCloseCommand : std::int32_t {
    kAutoCloseNobodyListened = 0,
    kAutoCloseRequested = 1,
    kAutoCloseListening = 2,
    kAutoCloseStop = 3,
};

// An entry of the answer book: a round of numbered requests (and stops) of one generation whose
// requesters wait for their answer, or have not left it yet.
struct AutoCloseAnswerEntry {
    std::uint32_t number;      // 0: the round's number; a free entry has 0
    std::uint32_t state;       // 4: AutoCloseAnswerState
    std::uint64_t deadline;    // 8: when its last requester gives up (GetTickCount64, milliseconds)
    std::uint32_t generation;  // 16: the listener generation current when it was written
    std::uint32_t holders;     // 20: the requesters that have not left it (killed ones included)
};

enum AutoCloseAnswerState : std::uint32_t {
    kAutoClosePending = 1,   // written, not taken by a listener
    kAutoCloseAnswered = 2,  // its listener is done: the requester gets 0
    kAutoCloseTaken = 3,     // taken by its generation's listener, whose close runs
};

// The number of entries of the answer book.
inline constexpr std::size_t kAutoCloseBookEntries = 32;

// The command word's memory as laid out by parties whose answers name their requests (native
// byte order; every field read and written under the per-session lock). Parties that know only
// the word map its first 4 bytes.
struct AutoCloseMemory {
    std::int32_t word;                  // 0: the command word (AutoCloseCommand)
    std::uint32_t format;               // 4: kAutoCloseNamesAnswers once the owner made a listener
                                        //    that names its answers; anything else otherwise
    std::uint32_t lastNumber;           // 8: the last round number handed out (never 0)
    std::uint32_t generation;           // 12: the generation of the last listener made (never 0)
    std::uint32_t numberedRequests;     // 16: numbered requests and stops that released the
                                        //     request semaphore since the last listener was made
                                        //     or last drained it
    std::uint32_t reserved;             // 20: 0
    AutoCloseAnswerEntry entries[kAutoCloseBookEntries];  // 24: the answer book
};

static_assert(sizeof(AutoCloseAnswerEntry) == 24 && offsetof(AutoCloseAnswerEntry, generation) == 16 &&
                  sizeof(AutoCloseMemory) == 24 + 24 * kAutoCloseBookEntries &&
                  offsetof(AutoCloseAnswerEntry, holders) == 20 && offsetof(AutoCloseMemory, numberedRequests) == 16 &&
                  offsetof(AutoCloseMemory, entries) == 24,
              "the auto-close memory's fields lie at their offsets");

// The format value of a memory of this layout whose owner's listeners name their answers. The
// previous layouts had 0x4E414D31 (16-byte entries, one pending number) and 0x4E414D32 (an answer
// semaphore per request number, and an entry taken from its requester when the book was full): a
// memory of those is never read as this one, and its owner is spoken to as a plain listener.
inline constexpr std::uint32_t kAutoCloseNamesAnswers = 0x4E414D33;
// The size of a session's auto-close memory.
inline constexpr std::uint64_t kAutoCloseMemorySize = sizeof(AutoCloseMemory);
// An entry whose deadline lies this long in the past belongs to requesters that ended without
// leaving it (they crashed): it is free again, and its answer is owed to nobody.
inline constexpr std::uint64_t kAutoCloseStaleEntryMilliseconds = 60000;

class CrossProcessAutoCloseSharedObjectsInterface {
public:
    virtual ~CrossProcessAutoCloseSharedObjectsInterface() = default;
    virtual SharedMemoryInterface& sharedMemory() = 0;
    virtual SemaphoreInterface& requestSemaphore() = 0;
    virtual SemaphoreInterface& reciprocalSemaphore() = 0;
    // Makes (or opens) the answer semaphore of entry `slot` of the answer book, on which its
    // requesters alone wait; null, with the status, on failure.
    virtual SemaphoreInterface* makeAnswerSemaphore(std::uint32_t slot, qverr::Status& status) = 0;
    // Releases the answer semaphore of entry `slot` `count` times, when a requester still has it;
    // makes none.
    virtual void wakeRequesters(std::uint32_t slot, std::uint32_t count) noexcept = 0;
    // Lets go of what is left of the answer semaphore of entry `slot` when nobody holds it any
    // more (its holders were killed); makes none. False only when nobody holds it: no holder of
    // the entry lives.
    virtual bool letGoOfAnswer(std::uint32_t slot) noexcept = 0;
};

class CrossProcessAutoCloseSharedObjects : public CrossProcessAutoCloseSharedObjectsInterface {
public:
    // Opens (making it when missing) the command word and, when that worked, the two semaphores.
    CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize, std::int32_t processId,
                                       std::uint32_t key, qverr::Status& status);
    // The same; with OpenMode::existingOnly only a command word that somebody else has open is
    // joined: -52006 otherwise, and nothing is made.
    CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize, std::int32_t processId,
                                       std::uint32_t key, OpenMode mode, qverr::Status& status);
    ~CrossProcessAutoCloseSharedObjects() override;
    CrossProcessAutoCloseSharedObjects(const CrossProcessAutoCloseSharedObjects&) = delete;
    CrossProcessAutoCloseSharedObjects& operator=(const CrossProcessAutoCloseSharedObjects&) = delete;

    SharedMemoryInterface& sharedMemory() override { return *memory_; }
    SemaphoreInterface& requestSemaphore() override { return *request_; }
    SemaphoreInterface& reciprocalSemaphore() override { return *reciprocal_; }
    SemaphoreInterface* makeAnswerSemaphore(std::uint32_t slot, qverr::Status& status) override;
    void wakeRequesters(std::uint32_t slot, std::uint32_t count) noexcept override;
    bool letGoOfAnswer(std::uint32_t slot) noexcept override;

private:

    const char* prefix_;
    std::int32_t processId_;
    std::uint32_t key_;
    SharedMemory* memory_ = nullptr;
    CrossProcessSemaphore* request_ = nullptr;
    CrossProcessSemaphore* reciprocal_ = nullptr;
};

class CrossProcessAutoCloseSharedObjectsFactoryInterface {
public:
    virtual ~CrossProcessAutoCloseSharedObjectsFactoryInterface() = default;
    // The objects of session `key` owned by process `processId`, made when missing (its owner's);
    // null when the status holds an error afterwards.
    virtual CrossProcessAutoCloseSharedObjectsInterface* create(std::int32_t processId, std::uint32_t key,
                                                                qverr::Status& status) = 0;
    // The same objects, only while somebody has them open (a party that talks to the owner):
    // -52006 and null for a command word that is missing or that nobody has open.
    virtual CrossProcessAutoCloseSharedObjectsInterface* open(std::int32_t processId, std::uint32_t key,
                                                              qverr::Status& status) = 0;
    // Removes the command word's files of session `key` of process `processId` when nobody has
    // them open, and then what killed parties left of the session's semaphores. The caller holds
    // the auto-close lock, under which every party opens them.
    virtual void removeIfUnused(std::int32_t processId, std::uint32_t key) noexcept = 0;
};

class CrossProcessAutoCloseSharedObjectsFactory : public CrossProcessAutoCloseSharedObjectsFactoryInterface {
public:
    explicit CrossProcessAutoCloseSharedObjectsFactory(const char* prefix,
                                                       std::uint64_t memorySize = kAutoCloseMemorySize)
        : prefix_(prefix), memorySize_(memorySize) {}
    CrossProcessAutoCloseSharedObjectsInterface* create(std::int32_t processId, std::uint32_t key,
                                                        qverr::Status& status) override;
    CrossProcessAutoCloseSharedObjectsInterface* open(std::int32_t processId, std::uint32_t key,
                                                      qverr::Status& status) override;
    void removeIfUnused(std::int32_t processId, std::uint32_t key) noexcept override;

private:
    CrossProcessAutoCloseSharedObjectsInterface* make(std::int32_t processId, std::uint32_t key, OpenMode mode,
                                                      qverr::Status& status);

    const char* prefix_;
    std::uint64_t memorySize_;
};

// The listener's thread body.
class CrossProcessAutoCloseThreadInterface : public qvtavrelremote::nQVPLOMA000::iThread {
public:
    ~CrossProcessAutoCloseThreadInterface() override = default;
};

class CrossProcessAutoCloseThread : public CrossProcessAutoCloseThreadInterface {
public:
    // Takes ownership of `objects`; makes the listener's own stop event (see hasStopEvent).
    CrossProcessAutoCloseThread(CrossProcessAutoCloseSharedObjectsInterface* objects, std::uint32_t key,
                                CloseFunction close);
    ~CrossProcessAutoCloseThread() override;
    CrossProcessAutoCloseThread(const CrossProcessAutoCloseThread&) = delete;
    CrossProcessAutoCloseThread& operator=(const CrossProcessAutoCloseThread&) = delete;

    // Waits for a request or its stop event. On a request: takes every request written for its
    // generation, closes the session when the word says so, answers every entry of its generation
    // that it took or that is still pending, and the plain requests it took (see the header
    // comment), ends. On its stop event, or when a newer listener of the session was made before
    // it took its requests: ends without taking a request or answering.
    int run() override;

    // Whether the stop event could be made; a body without one must not be started.
    bool hasStopEvent() const noexcept { return stop_ != nullptr; }
    // Ends this listener without a request: the word says stop (when it said close or listening
    // and the per-session lock can be had), and the stop event is set. A listener that is already
    // running a close finishes it. Nothing is waited for; errors are dropped.
    void stopListening() noexcept;

private:
    friend class CrossProcessAutoCloseThreadFactory;

    // Runs the close function without the per-session lock held (`guard`), then takes the lock
    // again. False when the thread must end without answering: in a child that the close
    // function forked and that came back into the library, or when the lock cannot be had.
    bool runClose(ScopedLock& guard);
    // run() for a memory that does not name its answers (it maps only the word): the plain
    // listener, which answers one count.
    int answerPlainly(ScopedLock& guard);

    CrossProcessAutoCloseSharedObjectsInterface* objects_;
    std::uint32_t key_;
    CloseFunction close_;
    HANDLE stop_;
    // The generation its factory gave it (0 for a memory that does not name its answers).
    std::uint32_t generation_ = 0;
};

class CrossProcessAutoCloseThreadFactoryInterface {
public:
    virtual ~CrossProcessAutoCloseThreadFactoryInterface() = default;
    virtual void setCloseFunction(CloseFunction close, qverr::Status& status) = 0;
    // The listener body of this process's session `key`, with the word set to 2 and a new
    // generation; null when the status holds an error afterwards.
    virtual CrossProcessAutoCloseThread* create(std::uint32_t key, qverr::Status& status) = 0;
};

class CrossProcessAutoCloseThreadFactory : public CrossProcessAutoCloseThreadFactoryInterface {
public:
    // `processId`: this process's id, the owner of every listener made here.
    CrossProcessAutoCloseThreadFactory(CrossProcessAutoCloseSharedObjectsFactoryInterface& objects,
                                       std::int32_t processId)
        : objects_(objects), processId_(processId) {}
    void setCloseFunction(CloseFunction close, qverr::Status& status) override;
    CrossProcessAutoCloseThread* create(std::uint32_t key, qverr::Status& status) override;

private:
    CrossProcessAutoCloseSharedObjectsFactoryInterface& objects_;
    std::int32_t processId_;
    // Set by every session open while another thread may be starting a listener.
    std::atomic<CloseFunction> close_{nullptr};
};

class CrossProcessAutoCloseThreadSignallerInterface {
public:
    virtual ~CrossProcessAutoCloseThreadSignallerInterface() = default;
    // Tells a waiting listener to stop (true when one was waiting and was woken) and waits for
    // its answer.
    virtual bool stop(qverr::Status& status) = 0;
    // Tells the listener to close its session and waits for its answer (-52007 when none came in
    // time; the request is then withdrawn, so that no late answer is given for it). When the
    // answer book is full (-52000) or the request's answer semaphore cannot be made, nothing is
    // asked and the status says why.
    virtual void requestClose(qverr::Status& status) = 0;
};

class CrossProcessAutoCloseThreadSignaller : public CrossProcessAutoCloseThreadSignallerInterface {
public:
    // Takes ownership of `objects`. `waitMilliseconds`: how long an answer is waited for.
    CrossProcessAutoCloseThreadSignaller(CrossProcessAutoCloseSharedObjectsInterface* objects,
                                         std::uint32_t waitMilliseconds)
        : objects_(objects), waitMilliseconds_(waitMilliseconds) {}
    ~CrossProcessAutoCloseThreadSignaller() override { delete objects_; }
    CrossProcessAutoCloseThreadSignaller(const CrossProcessAutoCloseThreadSignaller&) = delete;
    CrossProcessAutoCloseThreadSignaller& operator=(const CrossProcessAutoCloseThreadSignaller&) = delete;

    bool stop(qverr::Status& status) override;
    void requestClose(qverr::Status& status) override;

private:
    // Where a numbered request waits for its answer.
    struct Entered {
        std::uint32_t slot = 0;    // its entry of the answer book
        std::uint32_t number = 0;  // the entry's round; 0: the request has no number
        std::unique_ptr<SemaphoreInterface> answer;  // the entry's answer semaphore
    };

    // Writes a numbered request (`stop`: the owner's stop) into `book` under the held per-session
    // lock: its place in an entry, the entry's answer semaphore, its count as numbered; true and
    // `entered` set when it was written. False when there is no room for it (-52000) or the
    // answer semaphore could not be made (the status says why); then nothing is written.
    bool enterNumbered(AutoCloseMemory& book, std::uint64_t deadline, bool stop, Entered& entered,
                       qverr::Status& status);
    // Waits until `deadline` for the answer to the request `entered`, then leaves its entry; or,
    // for a request without a number, for one count of the acknowledgement semaphore.
    void waitForAnswer(const Entered& entered, std::uint64_t deadline, qverr::Status& status);

    CrossProcessAutoCloseSharedObjectsInterface* objects_;
    std::uint32_t waitMilliseconds_;
};

class CrossProcessAutoCloseThreadSignallerFactoryInterface {
public:
    virtual ~CrossProcessAutoCloseThreadSignallerFactoryInterface() = default;
    // A signaller to the listener of session `key` owned by process `processId`; null when the
    // status holds an error afterwards. When the session's command word is missing or nobody
    // has it open there is no listener: -52007 at once, as when a listener does not answer.
    virtual CrossProcessAutoCloseThreadSignallerInterface* create(std::int32_t processId, std::uint32_t key,
                                                                  qverr::Status& status) = 0;
};

class CrossProcessAutoCloseThreadSignallerFactory : public CrossProcessAutoCloseThreadSignallerFactoryInterface {
public:
    // The time a signaller waits for an answer.
    static constexpr std::uint32_t kDefaultWaitMilliseconds = 1000;

    explicit CrossProcessAutoCloseThreadSignallerFactory(CrossProcessAutoCloseSharedObjectsFactoryInterface& objects,
                                                         std::uint32_t waitMilliseconds = kDefaultWaitMilliseconds)
        : objects_(objects), waitMilliseconds_(waitMilliseconds) {}
    CrossProcessAutoCloseThreadSignallerInterface* create(std::int32_t processId, std::uint32_t key,
                                                          qverr::Status& status) override;

private:
    CrossProcessAutoCloseSharedObjectsFactoryInterface& objects_;
    std::uint32_t waitMilliseconds_;
};

// A function that every listener thread calls first, with its session key, before it waits for
// a request; none by default. Lets a test hold a listener back, as a loaded machine would.
using ListenerStartHook = void (*)(std::uint32_t key);
void setListenerStartHook(ListenerStartHook hook) noexcept;

}  // namespace qvkord
