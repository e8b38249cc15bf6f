// A pool of joinable threads that all run the same task (an IO group's body).
//
// The pool grows one thread at a time when the group asks for it and shrinks when an idle thread
// removes itself. A thread that removes itself cannot join itself: it is parked and joined later
// by the next `addThreads` of another thread, or by `stopAndJoin`.
//
// Only threads that really started are listed, so every listed thread can be joined. The threads
// are plain joinable `std::thread`s made by the pool's thread factory: a Thrift `Thread` whose
// start failed (or that never started) cannot even be destroyed safely, so the pool does not use
// Thrift's thread objects.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>

namespace qvtransport {

// Starts the pool's threads. A test hands the pool (through the server) one whose starts fail.
class PoolThreadFactory {
public:
    virtual ~PoolThreadFactory() = default;
    // Starts a joinable thread that runs `body`. Throws when the thread cannot start (as
    // `std::thread` does, with std::system_error, when the system has no thread to give); nothing
    // runs then.
    virtual std::thread start(std::function<void()> body);
};

class SingleTaskThreadPool {
public:
    // Without a factory the pool starts its threads with a `PoolThreadFactory`.
    explicit SingleTaskThreadPool(std::shared_ptr<PoolThreadFactory> factory = nullptr);
    // Stops the pool and joins what is left (never the calling thread).
    ~SingleTaskThreadPool();
    SingleTaskThreadPool(const SingleTaskThreadPool&) = delete;
    SingleTaskThreadPool& operator=(const SingleTaskThreadPool&) = delete;

    // The task every thread runs; set before the first `addThreads`.
    void setTask(std::shared_ptr<apache::thrift::concurrency::Runnable> task);

    // Starts `count` more threads (nothing once the pool is stopped). Joins the parked threads
    // first, except the calling thread. When a thread cannot start, throws what the factory threw;
    // the threads started before it stay in the pool.
    void addThreads(size_t count);
    // Takes the thread with that id out of the pool: the calling thread is parked, another one
    // is joined. Nothing once the pool is stopped or when no running thread has that id.
    void removeThread(std::thread::id id);
    // No thread is added or removed from now on; wakes `stopAndJoin`.
    void stop();
    // Waits until the pool is stopped, then joins every thread. Never from a pool thread.
    void stopAndJoin();

    bool isStopped() const;
    size_t runningThreadCount() const;
    size_t parkedThreadCount() const;

private:
    using ThreadList = std::vector<std::thread>;
    static void joinAll(ThreadList& threads);

    std::shared_ptr<PoolThreadFactory> factory_;
    ThreadList running_;
    ThreadList parked_;
    apache::thrift::concurrency::Monitor monitor_;
    std::shared_ptr<apache::thrift::concurrency::Runnable> task_;
    bool stopped_ = false;
};

}  // namespace qvtransport
