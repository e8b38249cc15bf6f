#include "transport/SingleTaskThreadPool.h"

#include <utility>

using apache::thrift::concurrency::Runnable;
using apache::thrift::concurrency::Synchronized;
using apache::thrift::concurrency::Thread;

namespace qvtransport {

namespace {

// Removes entry i by moving the last entry into its place.
template <class List>
void swapRemove(List& list, size_t i) {
    if (i + 1 != list.size()) {
        list[i] = std::move(list.back());
    }
    list.pop_back();
}

}  // namespace

SingleTaskThreadPool::SingleTaskThreadPool() : factory_(/*detached=*/false) {}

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
    for (size_t i = 0; i < parked_.size();) {
        if (Thread::is_current(parked_[i]->getId())) {
            ++i;
            continue;
        }
        parked_[i]->join();
        swapRemove(parked_, i);
    }
    running_.reserve(running_.size() + count);
    for (size_t i = 0; i < count; ++i) {
        std::shared_ptr<Thread> thread = factory_.newThread(task_);
        running_.push_back(thread);
        thread->start();
    }
}

void SingleTaskThreadPool::removeThread(Thread::id_t id) {
    Synchronized sync(monitor_);
    if (stopped_) {
        return;
    }
    for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]->getId() != id) {
            continue;
        }
        if (Thread::is_current(id)) {
            parked_.push_back(running_[i]);
        } else {
            running_[i]->join();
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
        if (!Thread::is_current(thread->getId())) {
            thread->join();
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
