#include "qvtavrelRemote/server/SessionHolds.h"

#include <condition_variable>
#include <deque>

#include "platform/win32/win32.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"

namespace qvtavrelremote {

// One request waiting for a holder thread.
struct SessionHolds::Task {
    const Request* request;
    bool done = false;
};

struct SessionHolds::Holder {
    Holder(SessionHolds& table, std::int32_t clientId, ViSession session, const void* connection)
        : table(table), clientId(clientId), session(session), connection(connection) {}

    SessionHolds& table;
    const std::int32_t clientId;
    const ViSession session;
    const void* const connection;
    HANDLE thread = nullptr;
    DWORD threadId = 0;

    // Under the table's mutex.
    std::deque<Task*> queue;
    bool routed = false;   // requests of the client are sent here
    bool ending = false;   // the hold ended from outside: release, take nothing more
    bool finished = false; // the thread left its loop
    std::condition_variable wake;  // a request was queued, or the hold ended
    std::condition_variable ran;   // a request was run

    // Only on the holder thread: the holds the client's driver calls took.
    int holds = 0;
};

namespace {

thread_local int* tlsHolds = nullptr;

// Whether the client may still call control methods (unlockSession among them).
bool mayControl(std::int32_t clientId) {
    nQVKRRemote100::ClientRecord record;
    try {
        nQVKRRemote100::ClientRegistrar::instance().getClientInfo(clientId, record);
    } catch (...) {
        return false;
    }
    return record.privilege.load() >= 2u;
}

}  // namespace

SessionHolds& SessionHolds::instance() {
    static SessionHolds* table = new SessionHolds;
    return *table;
}

void SessionHolds::tookHold() noexcept {
    if (tlsHolds != nullptr) {
        ++*tlsHolds;
    }
}

void SessionHolds::gaveHold() noexcept {
    if (tlsHolds != nullptr && *tlsHolds > 0) {
        --*tlsHolds;
    }
}

int SessionHolds::holdsOfCurrentThread() noexcept { return tlsHolds != nullptr ? *tlsHolds : 0; }

bool SessionHolds::runForHolder(std::int32_t clientId, const void* connection, const Request& request) {
    if (routedCount_.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = routed_.find(Key(clientId, connection));
    if (found == routed_.end() || found->second->threadId == GetCurrentThreadId()) {
        return false;
    }
    runQueued(found->second, request, lock);
    return true;
}

bool SessionHolds::runOnHolder(std::int32_t clientId, ViSession session, const void* connection,
                               const Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    joinWhere(lock, [](const Holder& h) { return h.finished; });
    auto found = routed_.find(Key(clientId, connection));
    if (found != routed_.end()) {
        runQueued(found->second, request, lock);
        return true;
    }
    auto holder = std::make_shared<Holder>(*this, clientId, session, connection);
    threads_.push_back(holder);
    routed_[Key(clientId, connection)] = holder;
    routedCount_.store(routed_.size(), std::memory_order_release);
    holder->routed = true;
    // The thread finds the request queued when it first looks, so it does not end at once.
    Task task{&request};
    holder->queue.push_back(&task);
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, &SessionHolds::threadMain, holder.get(), 0, &id);
    if (thread == 0) {
        holder->queue.clear();
        unroute(*holder);
        threads_.pop_back();
        return false;
    }
    holder->thread = reinterpret_cast<HANDLE>(thread);
    holder->threadId = id;
    holder->ran.wait(lock, [&] { return task.done; });
    return true;
}

void SessionHolds::runQueued(HolderPtr holder, const Request& request, std::unique_lock<std::mutex>& lock) {
    // `holder` is kept alive here: once the request ran, the thread may end and be joined
    // before this waiter wakes.
    Task task{&request};
    holder->queue.push_back(&task);
    holder->wake.notify_all();
    holder->ran.wait(lock, [&] { return task.done; });
}

unsigned SessionHolds::threadMain(void* p) {
    Holder& holder = *static_cast<Holder*>(p);
    holder.table.serve(holder);
    return 0;
}

void SessionHolds::serve(Holder& holder) {
    tlsHolds = &holder.holds;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (holder.ending && holder.holds > 0) {
            // The lock is this thread's: only this thread can give it back.
            const int holds = holder.holds;
            lock.unlock();
            for (int i = 0; i < holds; ++i) {
                qvtavreldriver::qvTavrel_UnlockSession(holder.session, nullptr);
            }
            holder.holds = 0;
            lock.lock();
        } else if (!holder.queue.empty()) {
            Task* task = holder.queue.front();
            holder.queue.pop_front();
            lock.unlock();
            try {
                (*task->request)();
            } catch (...) {
                // A request answers for itself; nothing of it may end the holder thread.
            }
            // A holder that can no longer call the control-class unlockSession (it lowered
            // itself, or was unregistered meanwhile) could never give its hold back.
            const bool lost = holder.holds > 0 && !mayControl(holder.clientId);
            lock.lock();
            task->done = true;
            holder.ran.notify_all();
            if (lost) {
                markEnding(holder);
            }
        } else if (holder.holds == 0 || holder.ending) {
            unroute(holder);
            break;
        } else {
            holder.wake.wait(lock);
        }
    }
    holder.finished = true;
    tlsHolds = nullptr;
}

void SessionHolds::markEnding(Holder& holder) {
    holder.ending = true;
    unroute(holder);
    holder.wake.notify_all();
}

void SessionHolds::unroute(Holder& holder) {
    if (!holder.routed) {
        return;
    }
    holder.routed = false;
    routed_.erase(Key(holder.clientId, holder.connection));
    routedCount_.store(routed_.size(), std::memory_order_release);
}

template <class Predicate>
void SessionHolds::endWhere(Predicate ends) {
    std::vector<HolderPtr> ending;
    for (const auto& entry : routed_) {
        if (ends(*entry.second)) {
            ending.push_back(entry.second);
        }
    }
    for (const HolderPtr& holder : ending) {
        markEnding(*holder);
    }
}

template <class Predicate>
void SessionHolds::joinWhere(std::unique_lock<std::mutex>& lock, Predicate select) {
    std::vector<HolderPtr> joining;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (select(**it) && (*it)->threadId != GetCurrentThreadId()) {
            joining.push_back(std::move(*it));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    if (joining.empty()) {
        return;
    }
    lock.unlock();
    for (const HolderPtr& holder : joining) {
        WaitForSingleObject(holder->thread, INFINITE);
        CloseHandle(holder->thread);
    }
    lock.lock();
}

void SessionHolds::endClient(std::int32_t clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    endWhere([&](const Holder& h) { return h.clientId == clientId; });
}

void SessionHolds::endConnection(const void* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    endWhere([&](const Holder& h) { return h.connection == connection; });
}

void SessionHolds::endWithoutControl(ViSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    endWhere([&](const Holder& h) { return h.session == session && !mayControl(h.clientId); });
}

void SessionHolds::endSession(ViSession session, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    endWhere([&](const Holder& h) { return h.session == session; });
    if (wait) {
        joinWhere(lock, [&](const Holder& h) { return h.session == session || h.finished; });
    }
}

std::size_t SessionHolds::threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

}  // namespace qvtavrelremote
