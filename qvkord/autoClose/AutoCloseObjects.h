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
//
// The command word (int32, read and written only under the per-session lock) says: 0 nobody has
// listened since the memory was made, 2 a listener waits, 1 close the session, 3 stop listening.
// The owner runs one listener thread per session (CrossProcessAutoCloseThread); it waits for one
// request, calls the application's close function when the word says 1, acknowledges whatever it
// found and ends. Everybody else talks to it through a signaller. Every party opens the objects
// on its own, so their per-session locks exclude each other like processes do.
//
// Answers name their request. The acknowledgement semaphore is one for all requests of the
// session, and several requesters may wait on it at once (one whose close still runs while the
// handle went to a new session, and one that asks the new session's listener), so its counts
// only wake them. Behind the word the memory holds a request counter and an answer book: a
// requester (or the owner's stop) enters the next number as awaited and writes it with the word;
// the listener takes that number with the request and, once done, marks it answered, but only
// while its requester still waits (one that gave up took its entry out, so its answer never ends
// a later request's wait), and releases one count. A requester returns on its own number's answer
// alone; a count it takes that is not its own goes back for the requester whose answer came, or
// is dropped when no answer waits. Parties of versions that know only the word (they map its 4
// bytes) keep the plain protocol: a listener that does not mark the memory as naming its answers
// is answered by any count, and a request without a number by one count, as before.
//
// The command word's files (its memory file and its lock file) are made by the owner when it
// starts a listener, and removed, by whichever party closes them last (the owner, a requester, or
// whoever clears the entry of an owner that died from the session table), once nobody has them
// open. Only the owner makes them: everybody else opens them only while somebody has them open
// and takes a missing or unused command word for "no listener". Every party opens and removes
// them under the auto-close lock, so a lock file never goes while somebody else has it open or is
// about to open it.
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

// An entry of the answer book: a request (or stop) whose requester waits for its answer, or has
// not taken it yet. At most 8 at once: when all are in use, the one that gives up first makes
// room for a new request (its requester goes without its answer).
struct AutoCloseAnswerEntry {
    std::uint32_t number;   // 0: the request's number; a free entry has 0
    std::uint32_t state;    // 4: kAutoCloseAwaited or kAutoCloseAnswered
    std::uint64_t deadline; // 8: when its requester gives up (GetTickCount64, milliseconds)
};

enum AutoCloseAnswerState : std::uint32_t {
    kAutoCloseAwaited = 1,
    kAutoCloseAnswered = 2,
};

// The command word's memory as laid out by parties whose answers name their requests (native
// byte order; every field read and written under the per-session lock). Parties that know only
// the word map its first 4 bytes.
struct AutoCloseMemory {
    std::int32_t word;                 // 0: the command word (AutoCloseCommand)
    std::uint32_t format;              // 4: kAutoCloseNamesAnswers once the owner made a listener
                                       //    that names its answers; 0 otherwise
    std::uint32_t lastNumber;          // 8: the last request number handed out (never 0)
    std::uint32_t pending;             // 12: the number of the request or stop in the word, until
                                       //     a listener takes it; 0 when there is none, or when
                                       //     the request carries no number
    AutoCloseAnswerEntry entries[8];   // 16: the answer book
};

static_assert(sizeof(AutoCloseAnswerEntry) == 16 && sizeof(AutoCloseMemory) == 144 &&
                  offsetof(AutoCloseMemory, pending) == 12 && offsetof(AutoCloseMemory, entries) == 16,
              "the auto-close memory's fields lie at their offsets");

// The format value of a memory whose owner's listeners name their answers.
inline constexpr std::uint32_t kAutoCloseNamesAnswers = 0x4E414D31;
// The size of a session's auto-close memory.
inline constexpr std::uint64_t kAutoCloseMemorySize = sizeof(AutoCloseMemory);
// An entry whose deadline lies this long in the past belongs to a requester that ended without
// taking it out (it crashed): it is free again, and its answer is owed to nobody.
inline constexpr std::uint64_t kAutoCloseStaleEntryMilliseconds = 60000;

class CrossProcessAutoCloseSharedObjectsInterface {
public:
    virtual ~CrossProcessAutoCloseSharedObjectsInterface() = default;
    virtual SharedMemoryInterface& sharedMemory() = 0;
    virtual SemaphoreInterface& requestSemaphore() = 0;
    virtual SemaphoreInterface& reciprocalSemaphore() = 0;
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

private:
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
    // them open. The caller holds the auto-close lock, under which every party opens them.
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

    // Waits for one request or its stop event. On a request: takes its number out of the word,
    // closes the session when the word says so, acknowledges, ends; a request with a number is
    // answered only while its requester still waits for it. On its stop event: ends without
    // taking a request or answering.
    int run() override;

    // Whether the stop event could be made; a body without one must not be started.
    bool hasStopEvent() const noexcept { return stop_ != nullptr; }
    // Ends this listener without a request: the word says stop (when it said close or listening
    // and the per-session lock can be had), and the stop event is set. A listener that is already
    // running a close finishes it. Nothing is waited for; errors are dropped.
    void stopListening() noexcept;

private:
    CrossProcessAutoCloseSharedObjectsInterface* objects_;
    std::uint32_t key_;
    CloseFunction close_;
    HANDLE stop_;
};

class CrossProcessAutoCloseThreadFactoryInterface {
public:
    virtual ~CrossProcessAutoCloseThreadFactoryInterface() = default;
    virtual void setCloseFunction(CloseFunction close, qverr::Status& status) = 0;
    // The listener body of this process's session `key`, with the word set to 2; null when the
    // status holds an error afterwards.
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
    // time; the request is then withdrawn, so that no late answer is given for it).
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
    // Waits until `deadline` for the answer to request `number`, or, for a request without a
    // number (a listener that does not name its answers), for any answer.
    void waitForAnswer(std::uint32_t number, std::uint64_t deadline, qverr::Status& status);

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
