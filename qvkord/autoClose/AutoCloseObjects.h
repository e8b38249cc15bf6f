// The machine-wide objects through which a session opened with the auto-close behaviour
// AnyProcess can be closed on request of another process, and the two parties that use them.
//
// Each such session has, named after its owner's process id P and its session handle K (both
// in signed decimal), with the prefix "qvTavrelRemoteSessionInformation":
//   command word    prefix + "CrossProcessAutoCloseThreadSharedMemory_" + P + "_" + K: a shared
//                   memory of 4 bytes whose own mutex is the per-session lock
//   request         prefix + "CrossProcessAutoCloseThreadSemaphore_" + P + "_" + K
//   acknowledgement prefix + "CrossProcessAutoCloseThreadReciprocalSemaphore_" + P + "_" + K
//
// The command word (int32, read and written only under the per-session lock) says: 0 nobody has
// listened since the memory was made, 2 a listener waits, 1 close the session, 3 stop listening.
// The owner runs one listener thread per session (CrossProcessAutoCloseThread); it waits for one
// request, calls the application's close function when the word says 1, acknowledges whatever it
// found and ends. Everybody else talks to it through a signaller. Every party opens the objects
// on its own, so their per-session locks exclude each other like processes do.
#pragma once

#include "foundation/qvploma/quarks/thread.h"
#include "qvkord/utilities/CrossProcessSemaphore.h"
#include "qvkord/utilities/sharedMem.h"

#include <atomic>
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

class CrossProcessAutoCloseSharedObjectsInterface {
public:
    virtual ~CrossProcessAutoCloseSharedObjectsInterface() = default;
    virtual SharedMemoryInterface& sharedMemory() = 0;
    virtual SemaphoreInterface& requestSemaphore() = 0;
    virtual SemaphoreInterface& reciprocalSemaphore() = 0;
};

class CrossProcessAutoCloseSharedObjects : public CrossProcessAutoCloseSharedObjectsInterface {
public:
    // Opens the command word and, when that worked, the two semaphores.
    CrossProcessAutoCloseSharedObjects(const char* prefix, std::uint64_t memorySize, std::int32_t processId,
                                       std::uint32_t key, qverr::Status& status);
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
    // The objects of session `key` owned by process `processId`; null when the status holds an
    // error afterwards.
    virtual CrossProcessAutoCloseSharedObjectsInterface* create(std::int32_t processId, std::uint32_t key,
                                                                qverr::Status& status) = 0;
};

class CrossProcessAutoCloseSharedObjectsFactory : public CrossProcessAutoCloseSharedObjectsFactoryInterface {
public:
    explicit CrossProcessAutoCloseSharedObjectsFactory(const char* prefix, std::uint64_t memorySize = 4)
        : prefix_(prefix), memorySize_(memorySize) {}
    CrossProcessAutoCloseSharedObjectsInterface* create(std::int32_t processId, std::uint32_t key,
                                                        qverr::Status& status) override;

private:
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
    // Takes ownership of `objects`.
    CrossProcessAutoCloseThread(CrossProcessAutoCloseSharedObjectsInterface* objects, std::uint32_t key,
                                CloseFunction close)
        : objects_(objects), key_(key), close_(close) {}
    ~CrossProcessAutoCloseThread() override { delete objects_; }
    CrossProcessAutoCloseThread(const CrossProcessAutoCloseThread&) = delete;
    CrossProcessAutoCloseThread& operator=(const CrossProcessAutoCloseThread&) = delete;

    // Waits for one request; closes the session when the word says so; acknowledges; ends.
    int run() override;

    CrossProcessAutoCloseSharedObjectsInterface& objects() { return *objects_; }

private:
    CrossProcessAutoCloseSharedObjectsInterface* objects_;
    std::uint32_t key_;
    CloseFunction close_;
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
    // Tells the listener to close its session and waits for its answer.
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
    CrossProcessAutoCloseSharedObjectsInterface* objects_;
    std::uint32_t waitMilliseconds_;
};

class CrossProcessAutoCloseThreadSignallerFactoryInterface {
public:
    virtual ~CrossProcessAutoCloseThreadSignallerFactoryInterface() = default;
    // A signaller to the listener of session `key` owned by process `processId`; null when the
    // status holds an error afterwards.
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

// Wakes the listener that owns `objects` to stop without a signaller: word 3 (when the
// per-session lock can be had) and one request. Errors are dropped. For the clean-up of a
// listener whose signaller cannot be made or cannot take the lock.
void wakeListenerToStop(CrossProcessAutoCloseSharedObjectsInterface& objects) noexcept;

}  // namespace qvkord
