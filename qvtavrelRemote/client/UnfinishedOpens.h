// The client sessions of this process whose open has not returned yet, and how a close meets one.
//
// A session is visible to others (its engine handle in the session table) before its open has
// returned: an out-of-process start gives the session-table lock up while the host starts, and a
// second open of the same device and channels may then have the application's close function
// close the first session. That open still owns everything it built (the out-of-process manager
// and its host, the engine session, the table entry), so such a close takes nothing itself: it
// asks the open to give the session up and waits, bounded, until the open has returned.
//
// - The open, at the end of its start, gives up a session that was asked for: it fails with
//   0xBFFA4003 and unwinds as any failed open does (host released, entry removed, engine session
//   disposed); the close then has nothing left to do.
// - An open that passed that point before the close asked finishes; the close then closes the
//   open session as any other.
// - A wait that runs out withdraws the request and the close fails with 0xBFFA4003, changing
//   nothing.
//
// The open's end wakes every close waiting for it (the Open object's destructor, which runs last
// in the open, after its host was released and the table unlocked).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

class UnfinishedOpens {
    struct State;

public:
    // How long a close waits for an unfinished open: longer than a whole out-of-process start
    // (the session manager's 10000 ms) with the client's connect and registration after it.
    static constexpr std::chrono::milliseconds kDefaultCloseWait{20000};

    explicit UnfinishedOpens(std::chrono::milliseconds closeWait = kDefaultCloseWait) : closeWait_(closeWait) {}
    UnfinishedOpens(const UnfinishedOpens&) = delete;
    UnfinishedOpens& operator=(const UnfinishedOpens&) = delete;

    // One open in progress, from the moment its engine session exists until it returns.
    class Open {
    public:
        explicit Open(UnfinishedOpens& registry) : registry_(registry) {}
        // Ends the open: it is no longer unfinished, and the closes waiting for it wake.
        ~Open();
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

        // The open's engine session exists: from now on a close of `session` waits for it.
        void begin(ViSession session);
        // Throws 0xBFFA4003 when a close has asked for the session (the open then fails and
        // gives it up); returns when none has.
        void giveUpIfAsked();
        // The open succeeded: the session stays open when the open returns.
        void succeeded();

    private:
        UnfinishedOpens& registry_;
        ViSession session_ = 0;
        bool succeeded_ = false;
        std::shared_ptr<State> state_;
    };

    // For a close of `session`. When its open is unfinished, asks the open to give the session up
    // and waits until the open returns (at most the close wait). True when the open returned
    // without the session: nothing is left to close, and the handle is not to be touched (the
    // engine may give it to another session from now on). False when the session is to be
    // closed as usual: no open of it is unfinished, or its open finished with the session open.
    // A wait that runs out withdraws the request (the open goes on) and throws 0xBFFA4003.
    bool givenUpByItsOpen(ViSession session);

private:
    std::chrono::milliseconds closeWait_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<ViSession, std::shared_ptr<State>> opens_;  // under mutex_
};

// This process's unfinished opens. Never destroyed: a close may run while the process exits.
UnfinishedOpens& unfinishedOpens();

}  // namespace qvtavrelremote
