// The holds that clients keep on their driver sessions through lockSession.
//
// The driver's session lock belongs to the thread that took it, and the pool thread that reads a
// client's next request is the concurrent server's choice. A hold therefore gets a thread of its
// own, the holder thread: the client's lockSession runs on it, and while the hold stands every
// later request of that client on that connection runs on it too, whichever pool thread read it
// (the pool thread waits for the result). Every other caller of the driver session (other
// clients, the owner's own threads) waits for the lock as usual.
//
// The holder thread counts the holds its client's lockSession took and its unlockSession gave
// back; when none is left it ends. A hold also ends when its client departs: its record is
// unregistered or taken over, its server is freed, its connection ends, or it can no longer call
// the control-class unlockSession (RevokeControl lowered it, or it lowered itself). Ending a hold
// from another thread only marks it: the holder thread releases the driver's lock itself (the
// lock is the thread's), before it runs anything else, and then ends. Nothing here waits for a
// holder thread except endSession with `wait`, which FreeServer uses once the server has
// stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

class SessionHolds {
public:
    // A whole request: the handler's frame, its driver call and its reply; a reference to a
    // callable that outlives the call (no copy, no allocation).
    class Request {
    public:
        template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, Request>::value>>
        Request(F& f) noexcept : call_([](void* target) { (*static_cast<F*>(target))(); }), target_(&f) {}
        void operator()() const { call_(target_); }

    private:
        void (*call_)(void*);
        void* target_;
    };

    // The process's table: created on first use and never destroyed (holder threads may still
    // use it while the process ends).
    static SessionHolds& instance();

    SessionHolds() = default;
    SessionHolds(const SessionHolds&) = delete;
    SessionHolds& operator=(const SessionHolds&) = delete;

    // Runs `request` of client `clientId`, which came on `connection`, on the client's holder
    // thread when it holds its session there, and returns true once it ran; false (nothing run)
    // when the client holds no session on that connection.
    bool runForHolder(std::int32_t clientId, const void* connection, const Request& request);

    // Runs a lockSession `request` of client `clientId` (of driver session `session`, on
    // `connection`) on the client's holder thread, starting one when the client has none. A
    // thread that cannot start gives false; nothing runs then.
    bool runOnHolder(std::int32_t clientId, ViSession session, const void* connection, const Request& request);

    // On a holder thread, inside a request: the client's driver took one more hold, or gave one
    // back. Elsewhere they do nothing.
    static void tookHold() noexcept;
    static void gaveHold() noexcept;
    // The holds the client of the calling holder thread keeps; 0 on any other thread.
    static int holdsOfCurrentThread() noexcept;

    // The client's holds end: its record was unregistered or taken over.
    void endClient(std::int32_t clientId);
    // The holds taken on `connection` end: the connection ended.
    void endConnection(const void* connection);
    // The holds of clients of `session` that can no longer call control methods end.
    void endWithoutControl(ViSession session);
    // Every hold of `session` ends (its server is freed); with `wait`, returns once their
    // holder threads have ended (not from a holder thread of the session).
    void endSession(ViSession session, bool wait);

    // Holder threads running now (ending ones included), for tests.
    std::size_t threadCount();

private:
    struct Holder;
    using HolderPtr = std::shared_ptr<Holder>;
    using Key = std::pair<std::int32_t, const void*>;

    struct Task;

    static unsigned threadMain(void* holder);
    void serve(Holder& holder);
    static void runQueued(HolderPtr holder, const Request& request, std::unique_lock<std::mutex>& lock);
    // With the mutex held: the holder takes no more requests and releases its holds.
    void markEnding(Holder& holder);
    void unroute(Holder& holder);
    // With the mutex held: every routed holder that `ends` selects is marked ending.
    template <class Predicate>
    void endWhere(Predicate ends);
    // Joins the holder threads that `select` picks from threads_ (mutex held by `lock`, released
    // while joining).
    template <class Predicate>
    void joinWhere(std::unique_lock<std::mutex>& lock, Predicate select);

    std::mutex mutex_;
    // The holders requests are routed to, by client id and connection.
    std::map<Key, HolderPtr> routed_;
    // Every holder whose thread has not been joined yet.
    std::vector<HolderPtr> threads_;
    // routed_.size(), readable without the mutex: requests skip the table while nobody holds.
    std::atomic<std::size_t> routedCount_{0};
};

}  // namespace qvtavrelremote
