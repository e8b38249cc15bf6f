// Helper process of the auto-close tests: a process with its own auto-close manager whose close
// function records the sessions it was asked to close and then stops their listeners, as the
// client's session close does. One command a line on its standard input, one answer a line.
//
//   setclose              set the close function                      -> "ok <code>"
//   start K | stop K      start / stop the listener of session K      -> "started|stopped <code>"
//   request PID K         ask process PID to close its session K      -> "requested <code>"
//   requests N PID K      the same from N threads at once, each with objects of its own (as N
//                         processes would)                  -> "requested <code>,<code>,..."
//   countedrequest PID K MS  asks directly through a signaller that waits MS milliseconds and
//                         counts its calls of the per-session lock (a decorator around its objects)
//                                                         -> "requested <code> locks <n>"
//   has K                 whether a listener record for K remains     -> "has <0|1>"
//   count A B             how many keys from A to B have a record     -> "count <n>"
//   block | finish        close calls from now on wait for "finish" / let the waiting ones go on
//   waitclosed N          wait (at most the helper's guard) until N closes ended
//                                                                   -> "closed <keys>"
//   waitbegun N           wait (at most the helper's guard) until N closes began -> "begun <n>"
//   closeaction none|exit|reopen|reopenwait|answerfirst
//                         what a close does after its usual work: nothing; says "closing K" and
//                         calls exit(0) on the listener's thread (the input's end then no longer
//                         ends the helper); opens session K again on another thread, as an
//                         owner thread does that got the same handle back, waiting for that
//                         start; reopenwait, for one close: makes later closes wait for "finish"
//                         (as block does), opens session K again as reopen does, says
//                         "reopened K" and returns once the next close has begun (at most the
//                         helper's guard); or answers the request itself, naming it, and then
//                         takes 200 ms more before it returns        -> "ok"
//   hold N | release      the next N listener threads wait at their start until "release", or
//                         until the helper's input ends or it exits   -> "ok"
//   fds                   how many files the process has open         -> "fds <n>"
//   threads               how many threads the process has            -> "threads <n>"
//   pid                   this process's id                           -> "<pid>"
// At the end of its input the helper destroys its manager (which stops every listener) and ends;
// so does an exit from anywhere, through an exit handler registered once the manager exists.
// Arguments: the time a signaller waits for an answer, and the time a stop or an own close
// request waits for an answered listener's end (default 1000), in milliseconds; and the size of
// the sessions' auto-close memory (default: this version's; 4 stands for a version that knows
// only the command word).
#include "qvkord/autoClose/AutoCloseManager.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "tests/qvkord/autoclose/answers.h"
#include "tests/support/guard.h"
#include "tests/support/process_counts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The manager and what it uses, torn down by the end of the input or by an exit handler,
// whichever comes first.
struct Parts {
    qvkord::MutexCrossProcess* lock = nullptr;
    qvkord::CrossProcessAutoCloseSharedObjectsFactory* objects = nullptr;
    qvkord::CrossProcessAutoCloseThreadFactory* threads = nullptr;
    qvkord::CrossProcessAutoCloseThreadSignallerFactory* signallers = nullptr;
    qvkord::AutoCloseManager* manager = nullptr;
};
Parts parts;

void letHeldListenersGo();

void tearDown() {
    letHeldListenersGo();  // a stop waits for each listener's end
    delete parts.manager;
    parts.manager = nullptr;
    delete parts.signallers;
    parts.signallers = nullptr;
    delete parts.threads;
    parts.threads = nullptr;
    delete parts.objects;
    parts.objects = nullptr;
    delete parts.lock;
    parts.lock = nullptr;
}

// What the close function, the listeners' start hook and the commands share. Never destroyed:
// a close may exit the process while the main thread still waits on it.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool blocking = false;
    std::string closedKeys;
    int closes = 0;
    int closesBegun = 0;
    std::string closeAction = "none";
    int holds = 0;
    bool released = false;
};
State& state = *new State;

void holdListener(std::uint32_t) {
    std::unique_lock<std::mutex> lock(state.lock);
    if (state.holds == 0) {
        return;
    }
    --state.holds;
    // Released by "release", or at the end of the input or an exit (tearDown): however slowly
    // the test gets there, a held listener never goes on on its own.
    state.changed.wait(lock, [] { return state.released; });
}

void letHeldListenersGo() {
    std::lock_guard<std::mutex> lock(state.lock);
    state.released = true;
    state.changed.notify_all();
}

// Opens session `key` again from another thread of the process and waits for that start.
void reopen(std::uint32_t key) {
    std::thread opener([key] {
        qverr::Status status;
        parts.manager->startThread(key, status);
    });
    opener.join();
}

std::int32_t closeSession(std::uint32_t session) {
    std::string action;
    int begun = 0;
    {
        std::unique_lock<std::mutex> lock(state.lock);
        begun = ++state.closesBegun;
        state.changed.notify_all();
        state.changed.wait(lock, [] { return !state.blocking; });
        action = state.closeAction;
        if (action == "reopenwait") {
            state.closeAction = "none";
        }
    }
    qverr::Status status;
    parts.manager->stopThread(session, status);
    if (action == "exit") {
        say("closing " + std::to_string(session));
        std::exit(0);
    }
    if (action == "reopen") {
        reopen(session);
    }
    if (action == "reopenwait") {
        {
            std::lock_guard<std::mutex> lock(state.lock);
            state.blocking = true;
        }
        reopen(session);
        say("reopened " + std::to_string(session));
        std::unique_lock<std::mutex> lock(state.lock);
        state.changed.wait_for(lock, qvtest::kHelperGuard, [begun] { return state.closesBegun > begun; });
    }
    if (action == "answerfirst") {
        qverr::Status answering;
        std::unique_ptr<qvkord::CrossProcessAutoCloseSharedObjectsInterface> objects(
            parts.objects->open(_getpid(), session, answering));
        if (objects) {
            qvtest::answerAwaitedRequests(*objects);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::lock_guard<std::mutex> lock(state.lock);
    state.closedKeys += (state.closedKeys.empty() ? "" : ",") + std::to_string(session);
    ++state.closes;
    state.changed.notify_all();
    return 0;
}

// A session's objects whose per-session lock counts its calls: how often a requester takes the
// lock while it waits for its answer.
class CountingMemory : public qvkord::SharedMemoryInterface {
public:
    explicit CountingMemory(qvkord::SharedMemoryInterface& inner) : inner_(inner) {}
    void lock(qverr::Status& status) override {
        ++locks;
        inner_.lock(status);
    }
    void unlock() override { inner_.unlock(); }
    void* data() override { return inner_.data(); }
    std::uint64_t size() override { return inner_.size(); }
    std::atomic<long> locks{0};

private:
    qvkord::SharedMemoryInterface& inner_;
};

class CountingObjects : public qvkord::CrossProcessAutoCloseSharedObjectsInterface {
public:
    CountingObjects(qvkord::CrossProcessAutoCloseSharedObjectsInterface* inner, CountingMemory*& memory)
        : inner_(inner), memory_(inner->sharedMemory()) {
        memory = &memory_;
    }
    qvkord::SharedMemoryInterface& sharedMemory() override { return memory_; }
    qvkord::SemaphoreInterface& requestSemaphore() override { return inner_->requestSemaphore(); }
    qvkord::SemaphoreInterface& reciprocalSemaphore() override { return inner_->reciprocalSemaphore(); }
    qvkord::SemaphoreInterface* makeAnswerSemaphore(std::uint32_t slot, qverr::Status& status) override {
        return inner_->makeAnswerSemaphore(slot, status);
    }
    void wakeRequesters(std::uint32_t slot, std::uint32_t count) noexcept override {
        inner_->wakeRequesters(slot, count);
    }
    bool letGoOfAnswer(std::uint32_t slot) noexcept override { return inner_->letGoOfAnswer(slot); }

private:
    std::unique_ptr<qvkord::CrossProcessAutoCloseSharedObjectsInterface> inner_;
    CountingMemory memory_;
};

class CountingFactory : public qvkord::CrossProcessAutoCloseSharedObjectsFactoryInterface {
public:
    explicit CountingFactory(qvkord::CrossProcessAutoCloseSharedObjectsFactoryInterface& inner) : inner_(inner) {}
    qvkord::CrossProcessAutoCloseSharedObjectsInterface* create(std::int32_t processId, std::uint32_t key,
                                                                qverr::Status& status) override {
        return wrap(inner_.create(processId, key, status));
    }
    qvkord::CrossProcessAutoCloseSharedObjectsInterface* open(std::int32_t processId, std::uint32_t key,
                                                              qverr::Status& status) override {
        return wrap(inner_.open(processId, key, status));
    }
    void removeIfUnused(std::int32_t processId, std::uint32_t key) noexcept override {
        inner_.removeIfUnused(processId, key);
    }
    // The lock calls of the last objects made (null before any).
    CountingMemory* memory = nullptr;

private:
    qvkord::CrossProcessAutoCloseSharedObjectsInterface* wrap(qvkord::CrossProcessAutoCloseSharedObjectsInterface* inner) {
        return inner == nullptr ? nullptr : new CountingObjects(inner, memory);
    }
    qvkord::CrossProcessAutoCloseSharedObjectsFactoryInterface& inner_;
};

// "countedrequest": one request through a signaller waiting `waitMilliseconds`, its code and how
// often it took the per-session lock.
std::string countedRequest(std::int32_t pid, std::uint32_t key, std::uint32_t waitMilliseconds) {
    CountingFactory objects(*parts.objects);
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, waitMilliseconds);
    qverr::Status status;
    std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> signaller(
        signallers.create(pid, key, status));
    if (signaller) {
        signaller->requestClose(status);
    }
    const long locks = objects.memory != nullptr ? objects.memory->locks.load() : 0;
    return "requested " + std::to_string(status.code()) + " locks " + std::to_string(locks);
}

// "requests": `count` requests at once, each from a thread with objects of its own.
std::string requestsAtOnce(int count, std::int32_t pid, std::uint32_t key) {
    std::vector<std::int32_t> codes(static_cast<std::size_t>(count), 1);
    std::vector<std::thread> requesters;
    for (int i = 0; i < count; ++i) {
        requesters.emplace_back([i, pid, key, &codes] {
            qverr::Status status;
            parts.manager->requestClose(pid, key, qvkord::AutoCloseBehavior::AnyProcess, status);
            codes[static_cast<std::size_t>(i)] = status.code();
        });
    }
    std::string said;
    for (int i = 0; i < count; ++i) {
        requesters[static_cast<std::size_t>(i)].join();
        said += (i == 0 ? "" : ",") + std::to_string(codes[static_cast<std::size_t>(i)]);
    }
    return "requested " + said;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t waitMilliseconds = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1000;
    const std::uint32_t endWaitMilliseconds = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2]))
                                                       : qvkord::AutoCloseManager::kDefaultEndWaitMilliseconds;
    qverr::Status status;
    parts.lock = new qvkord::MutexCrossProcess("qvTavrelRemoteSessionInformationAutoCloseManagerMutex", status);
    const std::uint64_t memorySize = argc > 3 ? std::stoull(argv[3]) : qvkord::kAutoCloseMemorySize;
    parts.objects = new qvkord::CrossProcessAutoCloseSharedObjectsFactory("qvTavrelRemoteSessionInformation", memorySize);
    parts.threads = new qvkord::CrossProcessAutoCloseThreadFactory(*parts.objects, _getpid());
    parts.signallers = new qvkord::CrossProcessAutoCloseThreadSignallerFactory(*parts.objects, waitMilliseconds);
    parts.manager = new qvkord::AutoCloseManager(*parts.lock, *parts.objects, *parts.threads, *parts.signallers,
                                                 _getpid(), endWaitMilliseconds);
    std::atexit(tearDown);
    qvkord::setListenerStartHook(holdListener);
    qvkord::AutoCloseManager& own = *parts.manager;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        qverr::Status result;
        if (command == "setclose") {
            own.setCloseFunction(closeSession, result);
            say("ok " + std::to_string(result.code()));
        } else if (command == "start" || command == "stop") {
            std::uint32_t key = 0;
            in >> key;
            if (command == "start") {
                own.startThread(key, result);
            } else {
                own.stopThread(key, result);
            }
            say((command == "start" ? "started " : "stopped ") + std::to_string(result.code()));
        } else if (command == "request") {
            std::int32_t pid = 0;
            std::uint32_t key = 0;
            in >> pid >> key;
            own.requestClose(pid, key, qvkord::AutoCloseBehavior::AnyProcess, result);
            say("requested " + std::to_string(result.code()));
        } else if (command == "requests") {
            int count = 0;
            std::int32_t pid = 0;
            std::uint32_t key = 0;
            in >> count >> pid >> key;
            say(requestsAtOnce(count, pid, key));
        } else if (command == "countedrequest") {
            std::int32_t pid = 0;
            std::uint32_t key = 0;
            std::uint32_t wait = 0;
            in >> pid >> key >> wait;
            say(countedRequest(pid, key, wait));
        } else if (command == "has") {
            std::uint32_t key = 0;
            in >> key;
            say(std::string("has ") + (own.hasListener(key) ? "1" : "0"));
        } else if (command == "count") {
            std::uint32_t first = 0;
            std::uint32_t last = 0;
            in >> first >> last;
            int count = 0;
            for (std::uint32_t key = first; key <= last; ++key) {
                count += own.hasListener(key) ? 1 : 0;
            }
            say("count " + std::to_string(count));
        } else if (command == "block" || command == "finish") {
            std::lock_guard<std::mutex> lock(state.lock);
            state.blocking = command == "block";
            state.changed.notify_all();
            say("ok");
        } else if (command == "waitclosed") {
            int count = 0;
            in >> count;
            std::unique_lock<std::mutex> lock(state.lock);
            state.changed.wait_for(lock, qvtest::kHelperGuard, [count] { return state.closes >= count; });
            say("closed " + (state.closedKeys.empty() ? std::string("-") : state.closedKeys));
        } else if (command == "waitbegun") {
            int count = 0;
            in >> count;
            std::unique_lock<std::mutex> lock(state.lock);
            state.changed.wait_for(lock, qvtest::kHelperGuard, [count] { return state.closesBegun >= count; });
            say("begun " + std::to_string(state.closesBegun));
        } else if (command == "closeaction") {
            std::lock_guard<std::mutex> lock(state.lock);
            in >> state.closeAction;
            say("ok");
        } else if (command == "hold" || command == "release") {
            std::lock_guard<std::mutex> lock(state.lock);
            if (command == "hold") {
                in >> state.holds;
                state.released = false;
            } else {
                state.released = true;
                state.changed.notify_all();
            }
            say("ok");
        } else if (command == "fds") {
            say("fds " + std::to_string(qvtest::openFileCount()));
        } else if (command == "threads") {
            say("threads " + std::to_string(qvtest::threadCount()));
        } else if (command == "pid") {
            say(std::to_string(_getpid()));
        } else {
            say("?");
        }
    }
    {
        std::unique_lock<std::mutex> lock(state.lock);
        state.blocking = false;
        state.changed.notify_all();
        if (state.closeAction == "exit") {
            // The process ends through a close's exit, or not at all.
            for (;;) {
                state.changed.wait(lock);
            }
        }
    }
    tearDown();
    return 0;
}
