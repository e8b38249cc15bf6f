// IO groups: at most 64 waitable tasks served in turn by the threads of one pool.
//
// Exactly one thread of the pool at a time holds the group lock and waits on the handles of all
// tasks. When a handle is signalled (or a task says it is ready without a wait), that thread runs
// the task's `onSignalled` with the lock still held; the task gives the lock up through the guard
// as soon as it no longer needs the group to itself, and another thread takes over the waiting.
// A thread that takes the lock and finds no other thread waiting for it starts one more, so a new
// event always finds a waiting thread however many threads are busy in long calls; a thread
// whose wait times out ends while at least two others wait for the lock.
//
// Task 0 is the group's controller: other threads never touch the task lists, they post commands
// (add a task, remove a task, shut down) that the controller runs on the waiting thread.
//
// The leading tasks (the controller, and the accept group's accept watch) always come first in
// the wait. The other tasks take turns: the wait looks at them starting after the one served
// last, so when several have data, each is served in turn and none is starved.
//
// `WaitPolicy` provides the events and the wait on several handles: static `create_event`,
// `close_event`, `set_event`, `reset_event` and `wait_for_multiple(handles, count, timeoutMs)`
// (the index of the lowest signalled handle, or -1 on time-out; a failure throws).
#pragma once

#include "platform/win32/win32.h"
#include "transport/SingleTaskThreadPool.h"
#include "transport/UniqueGuard.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/concurrency/Mutex.h>
#include <thrift/concurrency/Thread.h>

namespace qvtransport {

// A waitable task of an IO group.
template <class WaitPolicy>
class IOTask {
public:
    IOTask() = default;
    virtual ~IOTask() = default;
    IOTask(const IOTask&) = delete;
    IOTask& operator=(const IOTask&) = delete;

    // The handle to wait on.
    virtual HANDLE getWaitHandle() = 0;
    // Runs when the handle was signalled or the task was ready without a wait; called with the
    // group lock held (through `guard`), which the task may give up. Must not throw.
    virtual void onSignalled(UniqueGuard& guard) = 0;
    // Whether the task can run at once, without a wait.
    virtual bool isReadyWithoutWait() = 0;
    // Asked by a posted removal, with the group lock held. A task that still has work to finish
    // in the group answers true: the removal then leaves it there, and the task removes itself
    // (and tells the controller, `taskGone`) once that work is done.
    virtual bool finishesBeforeRemoval() { return false; }
};

template <class WaitPolicy>
class IOMultiTask : public apache::thrift::concurrency::Runnable,
                    public std::enable_shared_from_this<IOMultiTask<WaitPolicy>> {
public:
    using Task = IOTask<WaitPolicy>;
    static constexpr uint32_t kDefaultWaitTimeoutMs = 600000;
    static constexpr size_t kMaxTasks = MAXIMUM_WAIT_OBJECTS;

    // `pool` runs this group and outlives it.
    explicit IOMultiTask(SingleTaskThreadPool* pool, uint32_t waitTimeoutMs = kDefaultWaitTimeoutMs)
        : pool_(pool), waitTimeoutMs_(waitTimeoutMs) {}

    // How many tasks at the front of the lists always come first in the wait (set before the
    // threads run; 1 by default, the controller).
    void setLeadingTasks(size_t count) { leadingTasks_ = count; }

    // Called once, on the failing thread and without any lock of the group, after a failure of
    // the group's own machinery (a failed wait, a failing event) has shut the group down.
    void setFailureHandler(std::function<void()> handler) { failureHandler_ = std::move(handler); }

    // The body of every pool thread.
    void run() override {
        // Named for debuggers, profilers and the benchmark's count of sleeps per thread.
        SetThreadDescription(GetCurrentThread(), u"qvio group");
        for (;;) {
            if (stop_.load()) {
                return;
            }
            waiters_.fetch_add(1);
            UniqueGuard guard(mutex_);
            if (stop_.load()) {
                return;
            }
            if (waiters_.fetch_sub(1) - 1 < 1) {
                launchAnotherThread_();
            }
            try {
                if (!serveOnce(guard)) {
                    return;
                }
            } catch (const std::exception& e) {
                fail(guard, e.what());
                return;
            } catch (...) {
                fail(guard, "unknown exception");
                return;
            }
        }
    }

    // Appends a task and an empty handle; both lists keep the same length even when growing
    // fails. Directly before any thread runs, else only under the group lock.
    void initializeIOTaskHelper_(std::shared_ptr<Task> task) {
        tasks_.reserve(tasks_.size() + 1);
        handles_.reserve(handles_.size() + 1);
        tasks_.push_back(std::move(task));
        handles_.push_back(nullptr);
    }

    // Sets every handle entry to its task's wait handle.
    void refreshHandles() {
        for (size_t i = 0; i < tasks_.size(); ++i) {
            handles_[i] = tasks_[i]->getWaitHandle();
        }
    }

    // Removes the task at the current index (group lock held).
    void removeCurrentTask() {
        if (current_ < tasks_.size()) {
            removeAt(current_);
        }
    }

    // Removes `task` when it is in the group (group lock held); reports whether it was.
    bool removeTask(const Task* task) {
        for (size_t i = 0; i < tasks_.size(); ++i) {
            if (tasks_[i].get() == task) {
                removeAt(i);
                return true;
            }
        }
        return false;
    }

    // Commands, run by the controller with the group lock held.
    // Adds a task; reports whether it was added.
    bool addIOTask(std::shared_ptr<Task> task) {
        bool added = false;
        try {
            initializeIOTaskHelper_(std::move(task));
            added = true;
        } catch (...) {
            apache::thrift::GlobalOutput("IOMultiTask::addIOTask initializeIOTaskHelper_ failed, dropping connection");
        }
        refreshHandles();
        return added;
    }
    // Removes a task; reports whether it was taken out of the group. A task that finishes its
    // work before it goes stays and is not counted as gone here.
    bool removeIOTask(const std::shared_ptr<Task>& task) {
        if (std::find(tasks_.begin(), tasks_.end(), task) == tasks_.end()) {
            apache::thrift::GlobalOutput("IOMultiTask::removeIOTask connection is double dead");
            return false;
        }
        return !task->finishesBeforeRemoval() && removeTask(task.get());
    }
    // Stops the group for good and releases every task.
    void shutdown() {
        stop_.store(true);
        std::vector<std::shared_ptr<Task>> tasks;
        tasks.swap(tasks_);
        handles_.clear();
        current_ = 0;
    }

    apache::thrift::concurrency::Mutex& mutex() { return mutex_; }
    bool isStopped() const { return stop_.load(); }
    // The number of tasks in the lists (group lock held, or before the threads run).
    size_t size() const { return tasks_.size(); }

private:
    // One wait and one task run, with the lock held through `guard`. False when the calling
    // thread has left the pool.
    bool serveOnce(UniqueGuard& guard) {
        int index = -1;
        if (current_ < tasks_.size() && tasks_[current_]->isReadyWithoutWait()) {
            index = static_cast<int>(current_);
        } else {
            index = waitInTurn();
        }
        if (index < 0) {
            if (waiters_.load() > 1) {
                pool_->removeThread(std::this_thread::get_id());
                return false;
            }
            return true;
        }
        if (static_cast<size_t>(index) >= tasks_.size()) {
            throw std::out_of_range("IOMultiTask: the wait reported a handle that is not in the group");
        }
        current_ = static_cast<size_t>(index);
        if (current_ >= leadingTasks_) {
            nextTurn_ = current_ + 1;  // a leading task's run leaves the others' turn as it was
        }
        std::shared_ptr<Task> task = tasks_[current_];
        task->onSignalled(guard);
        return true;
    }

    // Waits on every handle: the leading tasks first, then the others starting after the task
    // served last. Returns the position of the signalled task in the lists, or -1 on time-out.
    int waitInTurn() {
        const size_t count = handles_.size();
        const size_t leading = std::min(leadingTasks_, count);
        const size_t first = nextTurn_ > leading && nextTurn_ < count ? nextTurn_ : leading;
        if (first == leading) {
            return WaitPolicy::wait_for_multiple(handles_.data(), static_cast<uint32_t>(count), waitTimeoutMs_);
        }
        HANDLE order[kMaxTasks];
        std::copy(handles_.begin(), handles_.begin() + leading, order);
        std::copy(handles_.begin() + first, handles_.end(), order + leading);
        std::copy(handles_.begin() + leading, handles_.begin() + first, order + leading + (count - first));
        const int index = WaitPolicy::wait_for_multiple(order, static_cast<uint32_t>(count), waitTimeoutMs_);
        if (index < static_cast<int>(leading)) {
            return index;
        }
        const size_t position = first + (static_cast<size_t>(index) - leading);
        return static_cast<int>(position < count ? position : position - count + leading);
    }

    void launchAnotherThread_() {
        try {
            pool_->addThreads(1);
        } catch (const std::exception& e) {
            apache::thrift::GlobalOutput.printf(
                "IOMultiTask::run launchAnotherThread_ failed, forging ahead anyway.\n"
                "Under certain conditions, lack of threads may cause a deadlock.\n"
                "std::exception: %s: %s\n",
                typeid(e).name(), e.what());
        }
    }

    // The group's own machinery failed on this thread: shut the group down (its other threads
    // end at their next look at the stop flag), then report it without any lock held.
    void fail(UniqueGuard& guard, const char* what) {
        apache::thrift::GlobalOutput.printf("IOMultiTask::run failed, shutting the group down: %s", what);
        guard.lock();
        shutdown();
        guard.unlock();
        if (failureHandler_) {
            try {
                failureHandler_();
            } catch (...) {
                apache::thrift::GlobalOutput("IOMultiTask::run the failure handler failed");
            }
        }
    }

    void removeAt(size_t i) {
        if (i + 1 != tasks_.size()) {
            std::swap(tasks_[i], tasks_.back());
        }
        std::shared_ptr<Task> removed = std::move(tasks_.back());
        tasks_.pop_back();
        handles_.pop_back();
        refreshHandles();
        current_ = 0;
    }

    std::vector<HANDLE> handles_;
    std::vector<std::shared_ptr<Task>> tasks_;
    apache::thrift::concurrency::Mutex mutex_;
    SingleTaskThreadPool* pool_;
    uint32_t waitTimeoutMs_;
    std::atomic<int32_t> waiters_{0};
    std::atomic<bool> stop_{false};
    size_t current_ = 0;
    size_t leadingTasks_ = 1;
    size_t nextTurn_ = 0;  // where the wait starts looking among the other tasks
    std::function<void()> failureHandler_;
};

// Task 0 of every group: runs the commands that other threads post, and keeps the group's task
// count as the posting side sees it, so that the group never holds more than 64 tasks.
template <class WaitPolicy>
class IOTaskController : public IOTask<WaitPolicy> {
public:
    using Task = IOTask<WaitPolicy>;
    using Group = IOMultiTask<WaitPolicy>;
    using Command = std::function<void(UniqueGuard&)>;

    // Takes the event (a manual-reset event of the policy, closed at destruction).
    IOTaskController(HANDLE event, Group* group, uint64_t initialTaskCount)
        : event_(event), group_(group), taskCount_(initialTaskCount) {}
    ~IOTaskController() override { WaitPolicy::close_event(event_); }

    HANDLE getWaitHandle() override { return event_; }
    bool isReadyWithoutWait() override { return false; }
    void onSignalled(UniqueGuard& guard) override { runCommands(guard); }

    // Posts the addition of `task`; false (nothing posted) when the group is full or shut down.
    bool postAddIOTask(std::shared_ptr<Task> task) {
        Command command = [this, task](UniqueGuard&) {
            if (!group_->addIOTask(task)) {
                taskGone();
            }
        };
        apache::thrift::concurrency::Guard g(mutex_);
        if (taskCount_ >= Group::kMaxTasks || group_->isStopped()) {
            return false;
        }
        commands_.push_back(std::move(command));
        ++taskCount_;
        WaitPolicy::set_event(event_);
        return true;
    }

    // Posts the removal of `task`. The count goes down when the removal really takes a task
    // out of the group: a task whose removal is posted twice is counted once.
    void postRemoveIOTask(std::shared_ptr<Task> task) {
        Command command = [this, task](UniqueGuard&) {
            if (group_->removeIOTask(task)) {
                taskGone();
            }
        };
        apache::thrift::concurrency::Guard g(mutex_);
        commands_.push_back(std::move(command));
        WaitPolicy::set_event(event_);
    }

    void postShutdown() {
        Command command = [this](UniqueGuard&) { group_->shutdown(); };
        apache::thrift::concurrency::Guard g(mutex_);
        commands_.push_back(std::move(command));
        WaitPolicy::set_event(event_);
    }

    // A task left the group other than through a posted removal (a read watch that removed
    // itself at once).
    void taskGone() {
        apache::thrift::concurrency::Guard g(mutex_);
        --taskCount_;
    }

    uint64_t taskCount() const {
        apache::thrift::concurrency::Guard g(mutex_);
        return taskCount_;
    }

private:
    void runCommands(UniqueGuard& guard) {
        std::vector<Command> commands;
        {
            apache::thrift::concurrency::Guard g(mutex_);
            WaitPolicy::reset_event(event_);
            commands.swap(commands_);
        }
        for (auto& command : commands) {
            command(guard);
        }
        // The next thread waits while the commands' objects are released.
        guard.unlock();
        commands.clear();
    }

    HANDLE event_;
    Group* group_;
    apache::thrift::concurrency::Mutex mutex_;
    std::vector<Command> commands_;
    uint64_t taskCount_;
};

}  // namespace qvtransport
