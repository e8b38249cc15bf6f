// The auto-close manager of a process: starts and stops the listener threads of the process's
// sessions opened with the behaviour AnyProcess, and closes a conflicting session on request,
// directly (behaviour other than AnyProcess, a session of this process) or through the listener
// of its owner, wherever that runs.
//
// Locks, always in this order: the session-table lock (held by the callers), the auto-close lock
// (named "qvTavrelRemoteSessionInformation" + "AutoCloseManagerMutex", shared by the processes),
// a per-session lock. Before a requester waits for another process's answer it lets go of the
// auto-close lock for one level.
#pragma once

#include "foundation/qvploma/protons/thread/tThreadController.h"
#include "qvkord/AutoCloseBehavior.h"
#include "qvkord/autoClose/AutoCloseObjects.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace qvkord {

class AutoCloseManagerInterface {
public:
    virtual ~AutoCloseManagerInterface() = default;
    virtual void setCloseFunction(CloseFunction close, qverr::Status& status) = 0;
    virtual void startThread(std::uint32_t key, qverr::Status& status) = 0;
    virtual void stopThread(std::uint32_t key, qverr::Status& status) = 0;
    virtual void requestClose(std::int32_t processId, std::uint32_t key, AutoCloseBehavior behaviour,
                              qverr::Status& status) = 0;
    // Removes the files of session `key` of process `processId`, an owner that has ended, once
    // nobody has them open. Errors are dropped.
    virtual void removeObjectsOf(std::int32_t processId, std::uint32_t key) noexcept = 0;
};

class AutoCloseManager : public AutoCloseManagerInterface {
public:
    // How long a stop or an own close request waits, once answered, for the listener's thread
    // to end before it sets the listener aside.
    static constexpr std::uint32_t kDefaultEndWaitMilliseconds = 1000;

    // Uses (does not own) the auto-close lock and the factories. `processId`: this process's id.
    AutoCloseManager(LockableInterface& autoCloseLock, CrossProcessAutoCloseSharedObjectsFactoryInterface& objects,
                     CrossProcessAutoCloseThreadFactoryInterface& threads,
                     CrossProcessAutoCloseThreadSignallerFactoryInterface& signallers, std::int32_t processId,
                     std::uint32_t endWaitMilliseconds = kDefaultEndWaitMilliseconds);
    // Stops every listener of the process and waits for each thread's end (stopListeners).
    ~AutoCloseManager() override;
    AutoCloseManager(const AutoCloseManager&) = delete;
    AutoCloseManager& operator=(const AutoCloseManager&) = delete;

    // Stores the function in the manager and the thread factory.
    void setCloseFunction(CloseFunction close, qverr::Status& status) override;
    // Starts the listener of this process's session `key` (word 2). First drops every record
    // whose thread has ended. Every other listener of the key (a record that still remains for
    // it: its listener is running a close another process requested, did not answer in time, or
    // its thread has not run yet; and those set aside earlier) is told to stop through its own
    // stop event, and set aside until its thread has ended: no two listeners of a key ever wait
    // on its request semaphore. Their threads are never waited for here: the caller holds the
    // session-table lock, which a listener that is running a close waits for.
    void startThread(std::uint32_t key, qverr::Status& status) override;
    // Stops the listener of this process's session `key`, if there is one: wakes it with word 3
    // and, when it was waiting and has answered, drops the record and waits for its thread (at
    // most endWaitMilliseconds, then the listener is told to stop through its own stop event and
    // set aside as startThread does). When the word says 1 or 3 (the listener handles a close
    // itself, or was told to stop already), or the answer is late (-52007), the record stays.
    // Listeners of the key set aside earlier are told to stop too. First drops every record whose
    // thread has ended, as startThread does: a listener that ended after a close requested by
    // another process leaves its record until then.
    void stopThread(std::uint32_t key, qverr::Status& status) override;
    // Closes session `key` of process `processId`: with a behaviour other than AnyProcess by
    // calling the close function on this thread (its result is not looked at); with AnyProcess
    // through the session's listener, waiting for its answer (-52007 when none comes in time, and
    // at once when the session's command word is missing or unused: no listener; -52000 at once,
    // nothing asked, when the session's answer book is full). When the listener is one of this
    // process, its record is dropped after the answer, but only if it is still the record the
    // request went to: meanwhile the session may have been closed and its handle given to a new
    // session of another thread, whose listener stays.
    void requestClose(std::int32_t processId, std::uint32_t key, AutoCloseBehavior behaviour,
                      qverr::Status& status) override;
    // Takes the auto-close lock, under which the files are removed.
    void removeObjectsOf(std::int32_t processId, std::uint32_t key) noexcept override;

    // Whether this process has a listener record for `key` (for tests and diagnostics).
    bool hasListener(std::uint32_t key);

    // Stops every listener of the process, those set aside included: tells each to stop (word 3
    // and its own stop event) under the auto-close lock, then waits for each thread's end without
    // holding it, since a listener that is running a close another process requested takes that
    // lock on its way (stopThread); then drops their records and their files under the lock. The
    // listener of the calling thread (an application that exits inside its close function) is
    // never waited for: its record stays and goes with the manager. Errors are dropped. The
    // destructor calls it; the process's session-table singleton calls it first thing at exit,
    // while everything a close uses still exists.
    void stopListeners() noexcept;

private:
    struct Record {
        std::shared_ptr<CrossProcessAutoCloseThread> body;
        std::shared_ptr<qvtavrelremote::nQVPLOMA000::tThreadController> controller;
    };
    using Registry = std::map<std::uint32_t, Record>;
    // Records taken out of the registry whose threads may still run; a key may occur more than
    // once.
    using Retired = std::multimap<std::uint32_t, Record>;

    enum class StopIfSetAside { no, yes };

    // The close function; null, with -52003 in the status, when none is set.
    CloseFunction checkCloseFunction(qverr::Status& status);
    // Makes and starts the listener of `key` and records it; nothing is recorded on failure.
    void makeListener(std::uint32_t key, qverr::Status& status);
    // requestClose with behaviour AnyProcess under `guard`, the auto-close lock, which it lets go
    // of while it waits for the answer.
    void askToClose(ScopedLock& guard, std::int32_t processId, std::uint32_t key, qverr::Status& status);
    // Removes the record and waits for its thread to end, at most endWaitMilliseconds_; a
    // thread still running then is retired instead (told to stop first when `stop` says so).
    // Only when the status holds no error.
    void eraseRecord(Registry::iterator record, StopIfSetAside stop, qverr::Status& status);
    // Tells every listener of `key` set aside earlier to stop.
    void stopRetired(std::uint32_t key) noexcept;
    // Removes the files of this process's session `key` when nobody has them open any more.
    // Under the auto-close lock.
    void removeFilesIfUnused(std::uint32_t key) noexcept;
    // Drops the records, in the registry and set aside, whose threads have ended, without
    // waiting for any, and their files.
    void dropEndedListeners() noexcept;
    template <class Records>
    void dropEnded(Records& records) noexcept;
    // Drops every record of `records`, and their files when `removeFiles` says so.
    template <class Records>
    void dropAll(Records& records, bool removeFiles) noexcept;
    // Tells every listener of `records` to stop and moves their records to `stopping`, except
    // the record of the calling thread's own listener.
    template <class Records>
    static void takeToStop(Records& records, Retired& stopping) noexcept;
    // Whether the record's thread has ended, or ends within `waitMilliseconds`.
    static bool hasEnded(const Record& record, std::uint32_t waitMilliseconds = 0) noexcept;
    static bool runsOnCallingThread(const Record& record) noexcept;
    static void joinThread(Record& record) noexcept;

    // Set by every session open while listeners of the process may be reading it.
    std::atomic<CloseFunction> close_{nullptr};
    LockableInterface& lock_;
    CrossProcessAutoCloseSharedObjectsFactoryInterface& objects_;
    CrossProcessAutoCloseThreadFactoryInterface& threads_;
    CrossProcessAutoCloseThreadSignallerFactoryInterface& signallers_;
    std::int32_t processId_;
    std::uint32_t endWaitMilliseconds_;
    Registry registry_;
    Retired retired_;
};

}  // namespace qvkord
