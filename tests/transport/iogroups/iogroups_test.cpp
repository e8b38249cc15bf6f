// IO groups and their thread pools, over the platform's events: the controller's task count,
// the pool's growth and shrinking, connections served in turn, a failed wait, and threads that
// cannot start.
#include "transport/IOMultiTask.h"
#include "transport/SingleTaskThreadPool.h"
#include "tests/transport/support/transport_test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::DiagnosticCapture;
using qvtest::eventually;
using qvtest::Gate;
using qvtest::RationedThreadFactory;
using qvtest::TestWaitPolicy;
using qvtransport::SingleTaskThreadPool;
using qvtransport::UniqueGuard;
using Group = qvtransport::IOMultiTask<TestWaitPolicy>;
using Controller = qvtransport::IOTaskController<TestWaitPolicy>;
using Task = qvtransport::IOTask<TestWaitPolicy>;

// A task on an event of its own; its body runs with the group lock held.
class EventTask : public Task {
public:
    explicit EventTask(std::function<void(UniqueGuard&)> body = {}) : body_(std::move(body)) {}
    ~EventTask() override { CloseHandle(event_); }
    HANDLE getWaitHandle() override { return event_; }
    bool isReadyWithoutWait() override { return false; }
    void onSignalled(UniqueGuard& guard) override {
        ResetEvent(event_);
        ++runs;
        if (body_) {
            body_(guard);
        }
    }
    void signal() { SetEvent(event_); }
    std::atomic<int> runs{0};

private:
    HANDLE event_ = TestWaitPolicy::create_event();
    std::function<void(UniqueGuard&)> body_;
};

// A connection whose data never runs out until the group has served `limit` runs in all: its
// event stays set. Each run is recorded in the order of service, then the group lock is given up.
class BusyTask : public Task {
public:
    struct Log {
        std::mutex mutex;
        std::vector<int> order;
        size_t limit;
        // When set, the log ends this many runs after the first run of task `lastId` (the
        // connection a test adds later), however long the test took to add it.
        size_t runsAfterLast = 0;
        int lastId = -1;
    };
    BusyTask(int id, Log& log) : id_(id), log_(log) { SetEvent(event_); }
    ~BusyTask() override { CloseHandle(event_); }
    HANDLE getWaitHandle() override { return event_; }
    bool isReadyWithoutWait() override { return false; }
    void onSignalled(UniqueGuard& guard) override {
        {
            std::lock_guard<std::mutex> g(log_.mutex);
            if (log_.order.size() < log_.limit) {
                if (id_ == log_.lastId && log_.runsAfterLast != 0) {
                    log_.limit = log_.order.size() + log_.runsAfterLast;
                    log_.runsAfterLast = 0;
                }
                log_.order.push_back(id_);
            } else {
                ResetEvent(event_);
            }
        }
        guard.unlock();
    }

private:
    HANDLE event_ = TestWaitPolicy::create_event();
    int id_;
    Log& log_;
};

// A task whose handle the wait refuses.
class BrokenTask : public Task {
public:
    HANDLE getWaitHandle() override { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7A7A7A)); }
    bool isReadyWithoutWait() override { return false; }
    void onSignalled(UniqueGuard&) override {}
};

class IOGroupTest : public ::testing::Test {
protected:
    void make(uint32_t waitTimeoutMs = 600000) {
        group = std::make_shared<Group>(pool.get(), waitTimeoutMs);
        controller = std::make_shared<Controller>(TestWaitPolicy::create_event(), group.get(), 1);
        group->initializeIOTaskHelper_(controller);
        group->refreshHandles();
        group->setFailureHandler([this] { ++failures; });
        pool->setTask(group);
    }
    void TearDown() override {
        if (group) {
            pool->stop();
            // make() may have failed before the controller existed.
            if (controller) {
                controller->postShutdown();
            }
            pool->stopAndJoin();
        }
    }

    DiagnosticCapture diagnostics;
    std::shared_ptr<SingleTaskThreadPool> pool = std::make_shared<SingleTaskThreadPool>();
    std::shared_ptr<Group> group;
    std::shared_ptr<Controller> controller;
    std::atomic<int> failures{0};
};

TEST_F(IOGroupTest, TheControllerKeepsTheGroupAtSixtyFourTasks) {
    make();
    std::vector<std::shared_ptr<EventTask>> tasks;
    for (int i = 0; i < 63; ++i) {
        tasks.push_back(std::make_shared<EventTask>());
        ASSERT_TRUE(controller->postAddIOTask(tasks.back())) << i;
    }
    EXPECT_EQ(controller->taskCount(), 64u);
    auto extra = std::make_shared<EventTask>();
    EXPECT_FALSE(controller->postAddIOTask(extra));
    EXPECT_EQ(controller->taskCount(), 64u);

    pool->addThreads(3);
    // The last task added is in the wait: its signal is served.
    tasks.back()->signal();
    EXPECT_TRUE(eventually([&] { return tasks.back()->runs.load() == 1; }));
    EXPECT_EQ(extra->runs.load(), 0);
}

TEST_F(IOGroupTest, ARemovalPostedTwiceCountsOnce) {
    make();
    pool->addThreads(3);
    auto task = std::make_shared<EventTask>();
    ASSERT_TRUE(controller->postAddIOTask(task));
    controller->postRemoveIOTask(task);
    controller->postRemoveIOTask(task);
    EXPECT_TRUE(eventually([&] { return diagnostics.count("IOMultiTask::removeIOTask connection is double dead") == 1; }));
    EXPECT_EQ(controller->taskCount(), 1u);

    // The count is exact: 63 tasks fit beside the controller, not one more.
    std::vector<std::shared_ptr<EventTask>> tasks;
    for (int i = 0; i < 63; ++i) {
        tasks.push_back(std::make_shared<EventTask>());
        ASSERT_TRUE(controller->postAddIOTask(tasks.back())) << i;
    }
    EXPECT_FALSE(controller->postAddIOTask(std::make_shared<EventTask>()));
    tasks.back()->signal();
    EXPECT_TRUE(eventually([&] { return tasks.back()->runs.load() == 1; }));
}

// A task that has `left` runs of work still to do when its removal is posted: it stays for them
// (its event set) and then takes itself out of the group, as a connection does that still has
// requests to answer.
class FinishingTask : public Task {
public:
    FinishingTask(Group& group, Controller& controller, int left) : group_(group), controller_(controller), left_(left) {}
    ~FinishingTask() override { CloseHandle(event_); }
    HANDLE getWaitHandle() override { return event_; }
    bool isReadyWithoutWait() override { return false; }
    bool finishesBeforeRemoval() override {
        ++removalsAsked;
        if (left_ == 0) {
            return false;
        }
        leaving_ = true;
        SetEvent(event_);
        return true;
    }
    void onSignalled(UniqueGuard& guard) override {
        if (leaving_ && left_ == 0) {
            bool removed = group_.removeTask(this);
            guard.unlock();
            if (removed) {
                controller_.taskGone();
            }
            return;
        }
        --left_;
        ++runs;
        guard.unlock();
    }
    std::atomic<int> runs{0};
    std::atomic<int> removalsAsked{0};

private:
    HANDLE event_ = TestWaitPolicy::create_event();
    Group& group_;
    Controller& controller_;
    int left_;
    bool leaving_ = false;
};

// A posted removal leaves a task that still has work in the group, uncounted; the task does that
// work, goes by itself and is counted once. A task with nothing left goes with the removal.
TEST_F(IOGroupTest, ATaskWithWorkLeftGoesAfterItsWorkWhenItsRemovalIsPosted) {
    make();
    pool->addThreads(3);
    auto busy = std::make_shared<FinishingTask>(*group, *controller, 2);
    auto idle = std::make_shared<FinishingTask>(*group, *controller, 0);
    ASSERT_TRUE(controller->postAddIOTask(busy));
    ASSERT_TRUE(controller->postAddIOTask(idle));
    EXPECT_EQ(controller->taskCount(), 3u);

    controller->postRemoveIOTask(busy);
    controller->postRemoveIOTask(idle);
    EXPECT_TRUE(eventually([&] { return controller->taskCount() == 1u; }));
    EXPECT_EQ(busy->runs.load(), 2);
    EXPECT_EQ(idle->runs.load(), 0);
    // Both are out of the group: a further removal finds neither.
    controller->postRemoveIOTask(busy);
    EXPECT_TRUE(eventually([&] { return diagnostics.count("IOMultiTask::removeIOTask connection is double dead") == 1; }));
    EXPECT_EQ(busy->removalsAsked.load(), 1);
    EXPECT_EQ(controller->taskCount(), 1u);
}

TEST_F(IOGroupTest, ThePoolGrowsWithTheCallsInProgressAndShrinksWhenIdle) {
    make(/*waitTimeoutMs=*/40);
    Gate gate;
    // Each call gives the group lock up, then runs long.
    auto longCall = [&](UniqueGuard& guard) {
        guard.unlock();
        gate.pass();
    };
    std::vector<std::shared_ptr<EventTask>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::make_shared<EventTask>(longCall));
        ASSERT_TRUE(controller->postAddIOTask(calls.back()));
    }
    auto quick = std::make_shared<EventTask>();
    ASSERT_TRUE(controller->postAddIOTask(quick));

    pool->addThreads(1);
    for (auto& call : calls) {
        call->signal();
    }
    ASSERT_TRUE(eventually([&] { return gate.inside() == 4; }));
    // Every busy thread left a waiting thread behind: a new event is still served.
    EXPECT_GE(pool->runningThreadCount(), 5u);
    quick->signal();
    EXPECT_TRUE(eventually([&] { return quick->runs.load() == 1; }));

    gate.open();
    // Idle threads end while two others wait for the group: two remain. (That the threads which
    // left are joined by the next start is shown by the pool's own test: here any waiting thread
    // may leave again as soon as a third one runs.)
    EXPECT_TRUE(eventually([&] { return pool->runningThreadCount() == 2; }));
}

// Connections that all have data are served in turn, none twice while another waits; a command
// posted meanwhile still comes first, and the connection it adds takes its turns.
TEST_F(IOGroupTest, ConnectionsWithDataAreServedInTurn) {
    make();
    BusyTask::Log log;
    // The three first connections run until the fourth has joined and then 400 more runs, so a
    // test thread held up on a busy machine cannot let them use up the log before it adds the
    // fourth; the cap only bounds the log if the fourth never comes.
    log.limit = 4000000;
    log.lastId = 3;
    log.runsAfterLast = 400;
    std::vector<std::shared_ptr<BusyTask>> tasks;
    for (int id = 0; id < 3; ++id) {
        tasks.push_back(std::make_shared<BusyTask>(id, log));
        ASSERT_TRUE(controller->postAddIOTask(tasks.back()));
    }
    pool->addThreads(2);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(log.mutex);
        return log.order.size() >= 12;
    }));
    tasks.push_back(std::make_shared<BusyTask>(3, log));
    ASSERT_TRUE(controller->postAddIOTask(tasks.back()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(log.mutex);
        return log.order.size() == log.limit;
    }));
    std::lock_guard<std::mutex> g(log.mutex);
    const std::vector<int>& order = log.order;
    for (size_t i = 1; i < order.size(); ++i) {
        ASSERT_NE(order[i - 1], order[i]) << "served twice in a row at " << i;
    }
    // Once the fourth is in, every four runs serve all four.
    const size_t joined = std::find(order.begin(), order.end(), 3) - order.begin();
    ASSERT_LT(joined + 8, order.size()) << "the added connection was not served in time";
    for (size_t i = joined; i + 4 <= order.size(); ++i) {
        std::vector<int> window(order.begin() + i, order.begin() + i + 4);
        std::sort(window.begin(), window.end());
        ASSERT_EQ((std::vector<int>{0, 1, 2, 3}), window) << "at " << i;
    }
}

TEST_F(IOGroupTest, AFailedWaitEndsTheGroupAndIsReported) {
    make();
    auto served = std::make_shared<EventTask>();
    ASSERT_TRUE(controller->postAddIOTask(served));
    pool->addThreads(3);
    served->signal();
    ASSERT_TRUE(eventually([&] { return served->runs.load() == 1; }));

    ASSERT_TRUE(controller->postAddIOTask(std::make_shared<BrokenTask>()));
    EXPECT_TRUE(eventually([&] { return failures.load() == 1; }));
    EXPECT_TRUE(group->isStopped());
    // A shut-down group takes no more tasks, and its threads end.
    EXPECT_FALSE(controller->postAddIOTask(std::make_shared<EventTask>()));
    pool->stop();
    pool->stopAndJoin();
    EXPECT_EQ(pool->runningThreadCount(), 0u);
    EXPECT_EQ(failures.load(), 1);
}

// A pool task that waits at a gate.
class GateTask : public apache::thrift::concurrency::Runnable {
public:
    explicit GateTask(Gate& gate) : gate_(gate) {}
    void run() override { gate_.pass(); }

private:
    Gate& gate_;
};

// A pool task whose first run takes its own thread out of the pool; later runs wait at a gate.
class LeavingTask : public apache::thrift::concurrency::Runnable {
public:
    LeavingTask(SingleTaskThreadPool& pool, Gate& gate) : pool_(pool), gate_(gate) {}
    void run() override {
        if (leave_.exchange(false)) {
            pool_.removeThread(std::this_thread::get_id());
            return;
        }
        gate_.pass();
    }

private:
    SingleTaskThreadPool& pool_;
    Gate& gate_;
    std::atomic<bool> leave_{true};
};

TEST(ThreadPool, AThreadThatLeftThePoolIsJoinedByTheNextStart) {
    Gate gate;
    SingleTaskThreadPool pool;
    pool.setTask(std::make_shared<LeavingTask>(pool, gate));
    pool.addThreads(1);
    ASSERT_TRUE(eventually([&] { return pool.parkedThreadCount() == 1; }));
    EXPECT_EQ(pool.runningThreadCount(), 0u);
    pool.addThreads(1);
    EXPECT_EQ(pool.parkedThreadCount(), 0u);
    EXPECT_EQ(pool.runningThreadCount(), 1u);
    EXPECT_TRUE(eventually([&] { return gate.arrived() == 1; }));
    gate.open();
    pool.stop();
    pool.stopAndJoin();
    EXPECT_EQ(pool.runningThreadCount(), 0u);
}

TEST(ThreadPool, AThreadThatCannotStartIsNotKeptAndThePoolJoinsTheOthers) {
    Gate gate;
    auto threads = std::make_shared<RationedThreadFactory>(2);
    SingleTaskThreadPool pool(threads);
    pool.setTask(std::make_shared<GateTask>(gate));
    EXPECT_THROW(pool.addThreads(3), std::system_error);
    EXPECT_EQ(threads->refused.load(), 1);
    EXPECT_EQ(pool.runningThreadCount(), 2u);
    EXPECT_TRUE(eventually([&] { return gate.arrived() == 2; }));
    gate.open();
    pool.stop();
    pool.stopAndJoin();
    EXPECT_EQ(pool.runningThreadCount(), 0u);
}

TEST(ThreadPool, APoolWithAThreadThatCouldNotStartIsDestroyedWithoutACrash) {
    Gate gate;
    gate.open();
    auto threads = std::make_shared<RationedThreadFactory>(1);
    {
        SingleTaskThreadPool pool(threads);
        pool.setTask(std::make_shared<GateTask>(gate));
        EXPECT_THROW(pool.addThreads(2), std::system_error);
        EXPECT_THROW(pool.addThreads(1), std::system_error);
        EXPECT_EQ(pool.runningThreadCount(), 1u);
    }
    EXPECT_EQ(threads->refused.load(), 2);
    EXPECT_EQ(gate.arrived(), 1);
}

// The group's own growth fails: it is reported, the group goes on serving with the thread it
// has, and its pool still stops and joins.
TEST_F(IOGroupTest, AGroupWhoseNextThreadCannotStartGoesOnServing) {
    auto threads = std::make_shared<RationedThreadFactory>(1);
    pool = std::make_shared<SingleTaskThreadPool>(threads);
    make();
    auto served = std::make_shared<EventTask>();
    ASSERT_TRUE(controller->postAddIOTask(served));
    pool->addThreads(1);
    // The one thread finds nobody to take over the waiting and asks for another.
    ASSERT_TRUE(eventually([&] {
        return diagnostics.count("IOMultiTask::run launchAnotherThread_ failed, forging ahead anyway.") >= 1;
    }));
    served->signal();
    EXPECT_TRUE(eventually([&] { return served->runs.load() == 1; }));
    EXPECT_EQ(pool->runningThreadCount(), 1u);
}

}  // namespace
