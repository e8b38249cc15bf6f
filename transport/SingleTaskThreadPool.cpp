/*
 * Keeps the running and parked threads in lists guarded by one monitor, so that each listed
 * std::thread is joined or detached exactly once. A thread that removes itself cannot join itself,
 * so it moves to the parked list. It is joined later by another thread's addThreads, by
 * stopAndJoin or by the destructor. Once stop has set the flag, addThreads and removeThread return
 * at once, so the lists change only by being swapped out and joined.
 */
#include "transport/SingleTaskThreadPool.h"

#include <utility>

using apache::thrift::concurrency::Runnable;
using apache::thrift::concurrency::Synchronized;

namespace qvtransport {

namespace {

// Removes entry i by moving the last entry into its place.
template <class List>
void swapRemove(List& list, size_t i) {
    // The self-move is skipped when i is already the last entry; the order of entries is not kept.
    if (i + 1 != list.size()) {
        list[i] = std::move(list.back());
    }
    list.pop_back();
}

}  // namespace

std::thread PoolThreadFactory::start(std::function<void()> body) {
    return std::thread(std::move(body));
}

SingleTaskThreadPool::SingleTaskThreadPool(std::shared_ptr<PoolThreadFactory> factory)
    : factory_(factory ? std::move(factory) : std::make_shared<PoolThreadFactory>()) {}

SingleTaskThreadPool::~SingleTaskThreadPool() {
    ThreadList running;
    ThreadList parked;
    {
        Synchronized sync(monitor_);
        stopped_ = true;
        monitor_.notifyAll();
        running.swap(running_);
        parked.swap(parked_);
    }
    joinAll(running);
    joinAll(parked);
}

void SingleTaskThreadPool::setTask(std::shared_ptr<Runnable> task) {
    Synchronized sync(monitor_);
    task_ = std::move(task);
}

void SingleTaskThreadPool::addThreads(size_t count) {
    Synchronized sync(monitor_);
    if (stopped_) {
        return;
    }
    // i advances only past the calling thread, because a removal fills slot i with another entry
    // that must be checked too.
    for (size_t i = 0; i < parked_.size();) {
        if (parked_[i].get_id() == std::this_thread::get_id()) {
            ++i;
            continue;
        }
        parked_[i].join();
        swapRemove(parked_, i);
    }
    // Room first: a started thread is always listed (a joinable thread that nobody holds would
    // end the process).
    running_.reserve(running_.size() + count);
    std::shared_ptr<Runnable> task = task_;
    for (size_t i = 0; i < count; ++i) {
        running_.push_back(factory_->start([task] { task->run(); }));
    }
}

void SingleTaskThreadPool::removeThread(std::thread::id id) {
    Synchronized sync(monitor_);
    if (stopped_) {
        return;
    }
    // An id that is not in running_, such as an already parked thread, leaves the lists unchanged.
    for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i].get_id() != id) {
            continue;
        }
        if (id == std::this_thread::get_id()) {
            parked_.push_back(std::move(running_[i]));
        } else {
            running_[i].join();
        }
        swapRemove(running_, i);
        return;
    }
}

void SingleTaskThreadPool::stop() {
    Synchronized sync(monitor_);
    stopped_ = true;
    monitor_.notifyAll();
}

void SingleTaskThreadPool::stopAndJoin() {
    {
        Synchronized sync(monitor_);
        while (!stopped_) {
            monitor_.wait();
        }
    }
    // Once stopped the lists no longer change, except through this call.
    ThreadList running;
    ThreadList parked;
    {
        Synchronized sync(monitor_);
        running.swap(running_);
        parked.swap(parked_);
    }
    joinAll(running);
    joinAll(parked);
}

void SingleTaskThreadPool::joinAll(ThreadList& threads) {
    for (auto& thread : threads) {
        // Joining the calling thread itself would throw, so it is detached instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    threads.clear();
}

bool SingleTaskThreadPool::isStopped() const {
    Synchronized sync(monitor_);
    return stopped_;
}

size_t SingleTaskThreadPool::runningThreadCount() const {
    Synchronized sync(monitor_);
    return running_.size();
}

size_t SingleTaskThreadPool::parkedThreadCount() const {
    Synchronized sync(monitor_);
    return parked_.size();
}

}  // namespace qvtransport
