// A pool of joinable threads that all run the same task (an IO group's body).
//
// The pool grows one thread at a time when the group asks for it and shrinks when an idle thread
// removes itself. A thread that removes itself cannot join itself: it is parked and joined later
// by the next `addThreads` of another thread, or by `stopAndJoin`.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>
#include <thrift/concurrency/ThreadFactory.h>

namespace qvtransport {

class SingleTaskThreadPool {
public:
    SingleTaskThreadPool();
    // Stops the pool and joins what is left (never the calling thread).
    ~SingleTaskThreadPool();
    SingleTaskThreadPool(const SingleTaskThreadPool&) = delete;
    SingleTaskThreadPool& operator=(const SingleTaskThreadPool&) = delete;

    // The task every thread runs; set before the first `addThreads`.
    void setTask(std::shared_ptr<apache::thrift::concurrency::Runnable> task);

    // Starts `count` more threads (nothing once the pool is stopped). Joins the parked threads
    // first, except the calling thread. Throws what thread creation throws.
    void addThreads(size_t count);
    // Takes the thread with that id out of the pool: the calling thread is parked, another one
    // is joined. Nothing once the pool is stopped or when no running thread has that id.
    void removeThread(apache::thrift::concurrency::Thread::id_t id);
    // No thread is added or removed from now on; wakes `stopAndJoin`.
    void stop();
    // Waits until the pool is stopped, then joins every thread. Never from a pool thread.
    void stopAndJoin();

    bool isStopped() const;
    size_t runningThreadCount() const;
    size_t parkedThreadCount() const;

private:
    using ThreadList = std::vector<std::shared_ptr<apache::thrift::concurrency::Thread>>;
    static void joinAll(ThreadList& threads);

    apache::thrift::concurrency::ThreadFactory factory_;
    ThreadList running_;
    ThreadList parked_;
    apache::thrift::concurrency::Monitor monitor_;
    std::shared_ptr<apache::thrift::concurrency::Runnable> task_;
    bool stopped_ = false;
};

}  // namespace qvtransport
