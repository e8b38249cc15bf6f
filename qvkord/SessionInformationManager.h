// The operations on the machine-wide session table and the reservation rule that decides which
// sessions a new one conflicts with, and the process's single manager.
//
// Callers hold the table lock (the manager's own lock(), a cross-process mutex) around every
// operation but getSessions, and pass the guard that holds it as the "lock holder". reserve lets
// go of exactly that one level while it waits for another session's close, so the calling thread
// must hold the lock once; otherwise the owner of the other session cannot take it to remove its
// entry. Entries of processes that have ended are cleared by the scans that meet them.
#pragma once

#include "foundation/qvtpl/Vector.h"
#include "qvkord/AutoCloseBehavior.h"
#include "qvkord/LockableInterface.h"
#include "qvkord/SessionInformation.h"
#include "qvkord/autoClose/AutoCloseManager.h"
#include "qvkord/utilities/ProcessChecker.h"
#include "qvkord/utilities/sharedMem.h"

#include <cstdint>

namespace qvkord {

class SessionInformationManagerInterface : public LockableInterface {
public:
    virtual void setCloseFunction(CloseFunction close, qverr::Status& status) = 0;
    virtual void reserve(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode,
                         std::int32_t reservationClass, std::uint64_t channelMask, std::int32_t priority,
                         qverr::Status& status) = 0;
    virtual void reserveDevice(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode,
                               qverr::Status& status) = 0;
    virtual bool isReserved(ScopedLock* holder, std::int32_t deviceId, AutoCloseBehavior behaviour,
                            std::int32_t reservationClass, std::uint64_t channelMask, qverr::Status& status) = 0;
    virtual bool isDeviceInUse(ScopedLock* holder, std::int32_t deviceId, qverr::Status& status) = 0;
    virtual void addSessionLocalized(ScopedLock* holder, const SessionInformation& entry, std::int32_t language,
                                     qverr::Status& status) = 0;
    virtual void addSession(ScopedLock* holder, const SessionInformation& entry, qverr::Status& status) = 0;
    virtual void getResourceName(ScopedLock* holder, std::uint32_t session, std::size_t bufferSize, char* buffer,
                                 qverr::Status& status) = 0;
    virtual void getResourceNameLocalized(ScopedLock* holder, std::uint32_t session, std::size_t bufferSize,
                                          char* buffer, std::int32_t language, qverr::Status& status) = 0;
    virtual void getChannelMasks(ScopedLock* holder, std::int32_t deviceId, qvtpl::Vector<std::uint64_t>& masks,
                                 qverr::Status& status) = 0;
    virtual void getSessions(std::int32_t deviceId, qvtpl::Vector<SessionInformation>& sessions,
                             qverr::Status& status) = 0;
    virtual void removeSession(ScopedLock* holder, std::uint32_t session, qverr::Status& status) = 0;
};

class SessionInformationManager : public SessionInformationManagerInterface {
public:
    // Uses (does not own) the table's memory, the process's auto-close manager and process
    // checker. Clears, under the table lock, the entries of ended processes and those that an
    // ended process with this process's id left behind.
    SessionInformationManager(SharedMemoryInterface& memory, AutoCloseManagerInterface& autoClose,
                              ProcessCheckerInterface& processes, qverr::Status& status);
    // Clears this process's entries (errors are dropped).
    ~SessionInformationManager() override;
    SessionInformationManager(const SessionInformationManager&) = delete;
    SessionInformationManager& operator=(const SessionInformationManager&) = delete;

    // The table lock: the cross-process mutex of the table's memory.
    void lock(qverr::Status& status) override;
    void unlock() override;

    // Hands the close function to the auto-close manager (and its thread factory).
    void setCloseFunction(CloseFunction close, qverr::Status& status) override;

    // Decides the conflicts of a new session of the device with class `reservationClass`,
    // channels `channelMask` and `priority`, scanning the entries of that device in slot order:
    // - an entry of this process with the behaviour Never or a higher priority refuses it (even
    //   on other channels); one of the same class on a shared channel is closed through
    //   auto-close with its own behaviour;
    // - an entry of an ended process is cleared; one of a live process of the same class on a
    //   shared channel is closed through its owner's listener when its behaviour is AnyProcess
    //   and its priority is not higher, and refuses the new session otherwise.
    // A refusal sets `errorCode` ("errorCodeIfResourceReserved"). The table lock is let go of for
    // one level around each close; another open may record its session meanwhile, so after each
    // close the scan starts again from the first slot, passing over the sessions already asked
    // (which may still be there: the scan does not wait for them to leave). An asked session is
    // known by its owner, handle and recording number, so that one recorded meanwhile with the
    // handle of an asked session that closed is met like any other; one that stays is asked once.
    void reserve(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode, std::int32_t reservationClass,
                 std::uint64_t channelMask, std::int32_t priority, qverr::Status& status) override;
    // reserve with class 2, every channel and priority 0.
    void reserveDevice(ScopedLock* holder, std::int32_t deviceId, std::int32_t errorCode,
                       qverr::Status& status) override;
    // Whether a live entry of the device has exactly that behaviour and class and shares a
    // channel; entries of ended processes met on the way are cleared.
    bool isReserved(ScopedLock* holder, std::int32_t deviceId, AutoCloseBehavior behaviour,
                    std::int32_t reservationClass, std::uint64_t channelMask, qverr::Status& status) override;
    // Whether a live entry of the device exists; entries of ended processes met before the first
    // live one are cleared.
    bool isDeviceInUse(ScopedLock* holder, std::int32_t deviceId, qverr::Status& status) override;
    // addSession with the resource name converted from the code page of `language` (a language
    // code, 0 English ... 5 simplified Chinese) to UTF-8.
    void addSessionLocalized(ScopedLock* holder, const SessionInformation& entry, std::int32_t language,
                             qverr::Status& status) override;
    // Records a session (process id 0 means this process) in the first empty slot, stamped with
    // the next recording number of the process (the caller's is replaced), starting its listener
    // first when its behaviour is AnyProcess (and stopping it again when the entry cannot be
    // stored). A full table gives 0xBFFA0001 ("kVeskMaxNumSessionsExceeded").
    void addSession(ScopedLock* holder, const SessionInformation& entry, qverr::Status& status) override;
    // The resource name of this process's entry of `session`, cut at a character boundary to fit
    // `bufferSize` bytes with its terminator. Nothing found: the buffer is left as it is.
    void getResourceName(ScopedLock* holder, std::uint32_t session, std::size_t bufferSize, char* buffer,
                         qverr::Status& status) override;
    // The same in the code page of `language`.
    void getResourceNameLocalized(ScopedLock* holder, std::uint32_t session, std::size_t bufferSize, char* buffer,
                                  std::int32_t language, qverr::Status& status) override;
    // The channel masks of the device's live entries in slot order; ended ones are cleared.
    void getChannelMasks(ScopedLock* holder, std::int32_t deviceId, qvtpl::Vector<std::uint64_t>& masks,
                         qverr::Status& status) override;
    // The device's live entries in slot order, from a copy taken under the table lock (taken
    // here); clears nothing.
    void getSessions(std::int32_t deviceId, qvtpl::Vector<SessionInformation>& sessions,
                     qverr::Status& status) override;
    // Removes this process's entry of `session` (0: nothing), stopping its listener first when
    // its behaviour is AnyProcess; the entry goes also when stopping failed. No entry, no error.
    void removeSession(ScopedLock* holder, std::uint32_t session, qverr::Status& status) override;

private:
    // Clears the entries (with a session) of ended processes and of this process.
    void purge(qverr::Status& status);
    // Whether the entry's process has ended (a doubtful answer counts as alive).
    bool hasEnded(const SessionInformation& entry, qverr::Status& status);
    // Clears the slot of an entry whose owner has ended (or, in the destructor, is ending) and,
    // for a session that any process may close, removes its auto-close files once nobody has
    // them open: nobody else would.
    void clearOfEndedOwner(std::size_t slot, const SessionInformation& entry);
    // The first slot of this process's entry of `session`, or the table's count.
    std::size_t findOwn(std::uint32_t session) const;
    // Calls `visit` with the device's entries of live processes in slot order until it returns
    // true (then true); clears the entries of ended processes on the way.
    template <class Visit>
    bool findLive(std::int32_t deviceId, qverr::Status& status, Visit visit);
    // Lets go of the table lock for one level while `close` runs, then takes it again.
    template <class Close>
    void withTableReleased(ScopedLock* holder, qverr::Status& status, Close close);

    SharedMemoryInterface& memory_;
    AutoCloseManagerInterface& autoClose_;
    ProcessCheckerInterface& processes_;
    SessionInformationTable table_;
};

// The process's manager, made at the first call: the table's memory, the auto-close lock, the
// auto-close manager and the manager. A failure of that first creation is kept and given to
// every later caller; null whenever the status holds an error afterwards. In a child forked by
// the process that made them, every call is refused (-52003, qvploma::raiseForkedCopy) before
// any lock is taken.
SessionInformationManager* getSessionInformationManager(qverr::Status& status);

}  // namespace qvkord
