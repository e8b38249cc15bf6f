// Auto-close between real processes: a session's owner runs a listener that closes the session on
// another process's request, stops it at a normal close, and never mistakes a late answer or a
// stray wake-up for the current one.
#include "foundation/qvploma/Errors.h"
#include "qvkord/autoClose/AutoCloseManager.h"
#include "qvkord/utilities/MutexCrossProcess.h"
#include "tests/qvkord/autoclose/answers.h"
#include "tests/support/eventually.h"
#include "tests/support/guard.h"
#include "tests/support/qvjson.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"
#include "tests/support/within.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace {

constexpr const char* kPrefix = "qvTavrelRemoteSessionInformation";
// How long a request waits for its answer, here and in the helper processes, and a stop or an own
// request for an answered listener's end: a guard, since each of them comes, however long a
// listener of a loaded machine takes to wake and run its close.
constexpr std::uint32_t kAnswerWaitMs = qvtest::kGuardMs;
constexpr std::uint32_t kHelperWaitMs = qvtest::kHelperGuardMs;
// How long a request that is meant to go unanswered waits (its listener's close is held until the
// test lets it go, or ends the process): all of it.
constexpr std::uint32_t kUnansweredWaitMs = 1000;
using qvkord::AutoCloseBehavior;

std::string kordFile(const char* folder, std::int32_t pid, std::uint32_t key, const char* suffix) {
    return "\\ProgramData\\Quorvane\\Shared Memory\\kord\\" + std::string(folder) + "\\" + kPrefix +
           "CrossProcessAutoCloseThreadSharedMemory_" + std::to_string(pid) + "_" +
           std::to_string(static_cast<std::int32_t>(key)) + suffix;
}

// The command word's memory file and its lock file.
std::string memoryFile(std::int32_t pid, std::uint32_t key) {
    return kordFile("shm", pid, key, "SharedMemory");
}
std::string lockFile(std::int32_t pid, std::uint32_t key) {
    return kordFile("lock", pid, key, "Mutex");
}

// Milliseconds since `start`.
long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// How many files the machine's named objects have: those of the root's .objects folder but the
// folder's own lock (.gate).
int objectFiles() {
    const std::filesystem::path folder = qvtest::root() + "/.objects";
    std::error_code error;
    int files = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        files += it->path().filename().string().rfind('.', 0) == 0 ? 0 : 1;
    }
    return files;
}

// The objects of one session, held open by the test: they keep the word and the semaphores'
// counts alive and let the test read and poke them.
class Observer {
public:
    Observer(std::int32_t pid, std::uint32_t key)
        : objects_(kPrefix, qvkord::kAutoCloseMemorySize, pid, key, status_) {
        EXPECT_EQ(0, status_.code()) << status_.text();
    }
    std::int32_t word() {
        qverr::Status status;
        qvkord::ScopedLock guard(objects_.sharedMemory(), status);
        std::int32_t value = -1;
        std::memcpy(&value, objects_.sharedMemory().data(), sizeof value);
        return value;
    }
    qvkord::SemaphoreInterface& request() {
        return objects_.requestSemaphore();
    }
    qvkord::SemaphoreInterface& reciprocal() {
        return objects_.reciprocalSemaphore();
    }
    // Whether an acknowledgement is waiting (taking it).
    bool answered() {
        qverr::Status status;
        return objects_.reciprocalSemaphore().waitFor(0, status);
    }
    // Answers, as another party, every request whose requester waits; how many.
    int answerAwaited() {
        return qvtest::answerAwaitedRequests(objects_);
    }
    // How many requests wait in the request semaphore, counted under the per-session lock and
    // each count given back: for a listener held back at its start, which takes none meanwhile.
    int requestsWritten() {
        qverr::Status status;
        qvkord::ScopedLock guard(objects_.sharedMemory(), status);
        int written = 0;
        for (;;) {
            qverr::Status scratch;
            if (!objects_.requestSemaphore().waitFor(0, scratch)) {
                break;
            }
            ++written;
        }
        for (int i = 0; i < written; ++i) {
            objects_.requestSemaphore().release();
        }
        return written;
    }
    // How many entries of the answer book are in `state` (answered: their requesters have not
    // taken them out yet).
    int entries(qvkord::AutoCloseAnswerState state) {
        qverr::Status status;
        qvkord::ScopedLock guard(objects_.sharedMemory(), status);
        const auto* book = static_cast<const qvkord::AutoCloseMemory*>(objects_.sharedMemory().data());
        return static_cast<int>(std::count_if(std::begin(book->entries), std::end(book->entries),
                                              [state](const auto& entry) {
                                                  return entry.number != 0 && entry.state == state;
                                              }));
    }
    // The entry that holds the book's one unanswered request, once its requester has entered it
    // (at most the guard); kAutoCloseBookEntries when none came.
    std::uint32_t enteredEntry() {
        std::uint32_t found = qvkord::kAutoCloseBookEntries;
        qvtest::eventually([&] {
            withBook([&](qvkord::AutoCloseMemory& book) {
                for (std::uint32_t slot = 0; slot < qvkord::kAutoCloseBookEntries; ++slot) {
                    const auto& entry = book.entries[slot];
                    if (entry.number != 0 && entry.state != qvkord::kAutoCloseAnswered) {
                        found = slot;
                    }
                }
            });
            return found != qvkord::kAutoCloseBookEntries;
        });
        return found;
    }
    // How many requesters hold the book's unanswered entries.
    int waiting() {
        int holders = 0;
        withBook([&](qvkord::AutoCloseMemory& book) {
            for (const auto& entry : book.entries) {
                if (entry.number != 0 && entry.state != qvkord::kAutoCloseAnswered) {
                    holders += static_cast<int>(entry.holders);
                }
            }
        });
        return holders;
    }
    // Enters an answered round of the current listener in a free entry (not `besides`), as the
    // answer to another request whose requester was killed leaves it, and wakes its semaphore
    // (nobody holds it).
    void answerAnother(std::uint32_t besides) {
        withBook([&](qvkord::AutoCloseMemory& book) {
            const std::uint32_t slot = besides == 0 ? 1 : 0;
            ASSERT_EQ(0u, book.entries[slot].number);
            book.entries[slot] = {0x7FFFFFF0u, qvkord::kAutoCloseAnswered, GetTickCount64() + qvtest::kGuardMs,
                                  book.generation, 1};
            objects_.wakeRequesters(slot, 1);
        });
    }
    // Holds the answer semaphore of entry `slot` and puts one count into it, as any party holding
    // a semaphore of that name can.
    void countInAnswer(std::uint32_t slot) {
        qverr::Status status;
        held_.reset(objects_.makeAnswerSemaphore(slot, status));
        ASSERT_NE(nullptr, held_) << status.text();
        held_->release();
    }
    // Fills `count` free entries with rounds of an earlier listener of the session whose
    // requesters still wait (their deadline lies the guard ahead), holding each entry's answer
    // semaphore as a requester that lives does while it waits.
    void enterEarlierRounds(int count) {
        withBook([&](qvkord::AutoCloseMemory& book) {
            for (std::uint32_t slot = 0; slot < qvkord::kAutoCloseBookEntries && count > 0; ++slot) {
                auto& entry = book.entries[slot];
                if (entry.number == 0) {
                    qverr::Status status;
                    waiters_.emplace_back(objects_.makeAnswerSemaphore(slot, status));
                    ASSERT_NE(nullptr, waiters_.back()) << status.text();
                    entry = {0x70000000u + static_cast<std::uint32_t>(count), qvkord::kAutoClosePending,
                             GetTickCount64() + qvtest::kGuardMs, book.generation - 1, 1};
                    --count;
                }
            }
            ASSERT_EQ(0, count) << "no room in the book";
        });
    }
    // How many entries hold rounds of earlier listeners of the session.
    int earlierRounds() {
        int rounds = 0;
        withBook([&](qvkord::AutoCloseMemory& book) {
            rounds = static_cast<int>(std::count_if(std::begin(book.entries), std::end(book.entries),
                                                    [&](const auto& entry) {
                                                        return entry.number != 0 && entry.generation != book.generation;
                                                    }));
        });
        return rounds;
    }
    // Moves the deadline of every entry of an earlier listener so far into the past that the entry
    // is stale: as its requesters, killed, leave it once that time has passed.
    void ageEarlierRounds() {
        withBook([&](qvkord::AutoCloseMemory& book) {
            const std::uint64_t now = GetTickCount64();
            ASSERT_GT(now, qvkord::kAutoCloseStaleEntryMilliseconds + 1000);
            for (auto& entry : book.entries) {
                if (entry.number != 0 && entry.generation != book.generation) {
                    entry.deadline = now - qvkord::kAutoCloseStaleEntryMilliseconds - 1000;
                }
            }
        });
    }

private:
    // Runs `use` on the book under the per-session lock.
    template <class Use>
    void withBook(Use use) {
        qverr::Status status;
        qvkord::ScopedLock guard(objects_.sharedMemory(), status);
        ASSERT_TRUE(guard.isLocked()) << status.text();
        use(*static_cast<qvkord::AutoCloseMemory*>(objects_.sharedMemory().data()));
    }

    qverr::Status status_;
    qvkord::CrossProcessAutoCloseSharedObjects objects_;
    std::unique_ptr<qvkord::SemaphoreInterface> held_;
    // The answer semaphores of the rounds enterEarlierRounds made, held as their requesters would.
    std::vector<std::unique_ptr<qvkord::SemaphoreInterface>> waiters_;
};

// An auto-close manager of this process, as the session table builds it, with its own answer
// wait; its close function records the keys and stops their listeners, as a session close does.
class AutoClose : public ::testing::Test {
protected:
    AutoClose()
        : lock_("qvTavrelRemoteSessionInformationAutoCloseManagerMutex", status_),
          objects_(kPrefix),
          threads_(objects_, _getpid()),
          signallers_(objects_, kAnswerWaitMs),
          manager_(std::make_unique<qvkord::AutoCloseManager>(lock_, objects_, threads_, signallers_, _getpid())) {
        current_ = this;
    }
    ~AutoClose() override {
        manager_.reset();
        current_ = nullptr;
    }

    static std::int32_t recordClose(std::uint32_t session) {
        current_->closed_.push_back(session);
        current_->closingThread_ = std::this_thread::get_id();
        qverr::Status status;
        current_->manager_->stopThread(session, status);
        return 0;
    }
    void setClose() {
        manager_->setCloseFunction(recordClose, status_);
        ASSERT_EQ(0, status_.code());
    }
    // Asks process `pid` to close its session `key` as the manager does, but through a manager
    // whose request waits only kUnansweredWaitMs for the answer: for a request that is meant to go
    // unanswered.
    void requestUnanswered(std::int32_t pid, std::uint32_t key, qverr::Status& status) {
        qvkord::CrossProcessAutoCloseThreadSignallerFactory quick(objects_, kUnansweredWaitMs);
        qvkord::AutoCloseManager requester(lock_, objects_, threads_, quick, _getpid());
        requester.setCloseFunction(recordClose, status);
        requester.requestClose(pid, key, AutoCloseBehavior::AnyProcess, status);
    }
    // A helper process with its own manager and close function; its signallers wait
    // `answerWaitMs` for an answer, its stops and own close requests `endWaitMs` for an answered
    // listener's end; its sessions' auto-close memory has `memorySize` bytes (4: a version that
    // knows only the command word).
    static std::unique_ptr<qvtest::HelperProcess> owner(std::uint32_t answerWaitMs = kHelperWaitMs,
                                                        std::uint32_t endWaitMs = kHelperWaitMs,
                                                        std::uint64_t memorySize = qvkord::kAutoCloseMemorySize) {
        return std::move(owners(1, answerWaitMs, endWaitMs, memorySize).front());
    }
    // `count` such helper processes, started at once, each ready once it is returned.
    static std::vector<std::unique_ptr<qvtest::HelperProcess>> owners(
        int count, std::uint32_t answerWaitMs = kHelperWaitMs, std::uint32_t endWaitMs = kHelperWaitMs,
        std::uint64_t memorySize = qvkord::kAutoCloseMemorySize) {
        std::vector<std::unique_ptr<qvtest::HelperProcess>> helpers;
        for (int i = 0; i < count; ++i) {
            helpers.push_back(std::make_unique<qvtest::HelperProcess>(
                "qvtest_autoclose_helper", std::vector<std::string>{std::to_string(answerWaitMs),
                                                                    std::to_string(endWaitMs),
                                                                    std::to_string(memorySize)}));
            helpers.back()->send("setclose");
        }
        for (auto& helper : helpers) {
            EXPECT_EQ("ok 0", helper->readLine());
        }
        return helpers;
    }
    // The line `helper` says once `letGo` has run, when it said none within `quietMs` before. A
    // line that comes early fails the test and is taken for that line: the test goes on at once
    // with what it caught, instead of waiting out the guard for a line it has read already.
    static std::string lineOnceLetGo(qvtest::HelperProcess& helper, int quietMs, const std::function<void()>& letGo) {
        const std::string early = helper.readLine(quietMs);
        EXPECT_EQ("<timeout>", early) << "a line came before it was let go";
        letGo();
        return early == "<timeout>" ? helper.readLine() : early;
    }
    // Waits (at most the guard) until the session's word says `word`.
    static bool untilWord(Observer& session, std::int32_t word) {
        if (!qvtest::eventually([&] { return session.word() == word; })) {
            ADD_FAILURE() << "the word stayed " << session.word() << " instead of " << word;
            return false;
        }
        return true;
    }
    // Stops a session that has no listener in `helper` (as a normal close of another session
    // does) until `question` gets `answer`: a record whose thread has ended goes at the first
    // start or stop after that end, and the thread ends just after its answer. At most the guard.
    static bool stopOtherUntilGone(qvtest::HelperProcess& helper, const std::string& question,
                                   const std::string& answer) {
        const auto deadline = std::chrono::steady_clock::now() + qvtest::kGuard;
        std::string last;
        do {
            EXPECT_EQ("stopped 0", helper.ask("stop 999"));
            last = helper.ask(question);
            if (last == answer) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << question << ": " << last;
        return false;
    }

    static AutoClose* current_;
    qverr::Status status_;
    qvkord::MutexCrossProcess lock_;
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects_;
    qvkord::CrossProcessAutoCloseThreadFactory threads_;
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers_;
    std::unique_ptr<qvkord::AutoCloseManager> manager_;
    std::vector<std::uint32_t> closed_;
    std::thread::id closingThread_;
};

AutoClose* AutoClose::current_ = nullptr;

TEST_F(AutoClose, NormalCloseStopsTheListenerWithoutClosingAndDropsItsRecord) {
    setClose();
    Observer session(_getpid(), 7);
    manager_->startThread(7, status_);
    ASSERT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ(qvkord::kAutoCloseListening, session.word());
    EXPECT_TRUE(manager_->hasListener(7));

    manager_->stopThread(7, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ(qvkord::kAutoCloseStop, session.word());
    EXPECT_TRUE(closed_.empty());
    EXPECT_FALSE(manager_->hasListener(7));
    // Nothing more to stop.
    manager_->stopThread(7, status_);
    EXPECT_EQ(0, status_.code());
}

TEST_F(AutoClose, ARequestToAnotherProcessRunsItsCloseFunctionThere) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    Observer session(pid, 7);
    ASSERT_EQ("started 0", other->ask("start 7"));

    manager_->requestClose(pid, 7, AutoCloseBehavior::AnyProcess, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
    EXPECT_TRUE(closed_.empty());  // nothing closed here
    // The owner's close stopped a listener that was closing: the word says stop, and the owner
    // keeps the record until the first start or stop of any session after the listener's end.
    EXPECT_EQ(qvkord::kAutoCloseStop, session.word());
    EXPECT_EQ("has 1", other->ask("has 7"));
    EXPECT_TRUE(stopOtherUntilGone(*other, "has 7", "has 0"));
    EXPECT_EQ(0, other->wait());
}

// 40 sessions taken over one by one by another process: once other sessions have been opened
// and closed, their records are gone and the owner has as many files open as before.
TEST_F(AutoClose, RecordsOfListenersEndedByAnotherProcessGoAndTakeTheirOpenFilesAlong) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    // Whatever a first listener opens for the whole process stays open.
    ASSERT_EQ("started 0", other->ask("start 900"));
    ASSERT_EQ("stopped 0", other->ask("stop 900"));
    const std::string before = other->ask("fds");
    for (std::uint32_t key = 100; key < 140; ++key) {
        ASSERT_EQ("started 0", other->ask("start " + std::to_string(key)));
    }
    for (std::uint32_t key = 100; key < 140; ++key) {
        manager_->requestClose(pid, key, AutoCloseBehavior::AnyProcess, status_);
        ASSERT_EQ(0, status_.code()) << key << ": " << status_.text();
    }
    std::string keys;
    for (std::uint32_t key = 100; key < 140; ++key) {
        keys += (keys.empty() ? "" : ",") + std::to_string(key);
    }
    ASSERT_EQ("closed " + keys, other->ask("waitclosed 40"));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ("started 0", other->ask("start 900"));
        ASSERT_EQ("stopped 0", other->ask("stop 900"));
    }
    EXPECT_TRUE(stopOtherUntilGone(*other, "count 100 139", "count 0"));
    EXPECT_EQ(before, other->ask("fds"));
    EXPECT_EQ(0, other->wait());
}

TEST_F(AutoClose, ARequestForAListenerOfThisProcessDropsItsRecord) {
    setClose();
    manager_->startThread(9, status_);
    manager_->requestClose(_getpid(), 9, AutoCloseBehavior::AnyProcess, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ(std::vector<std::uint32_t>{9}, closed_);
    EXPECT_NE(std::this_thread::get_id(), closingThread_);  // closed by the listener
    EXPECT_FALSE(manager_->hasListener(9));
}

// A process asks its own listener to close session 7, and an answer of another party (any
// process holding the session's objects, naming the request) arrives before the listener's own,
// while its close still runs and then waits for the auto-close lock, as a session close does when
// it stops the listener. The request returns after its end wait (1 s) instead of waiting for that
// listener's end under the lock: here the close goes on only once the test lets it (at most the
// guard, 60 s), so a request that waited for that end would take that long; it must return within
// 20 s. The listener finishes its close, and the manager's end waits for it.
TEST_F(AutoClose, AnOwnRequestAnsweredByAnotherPartyDoesNotWaitForAListenerStillClosing) {
    static Observer* session = nullptr;
    static HANDLE goOn = nullptr;
    Observer observer(_getpid(), 7);
    session = &observer;
    goOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, goOn);
    const qvkord::CloseFunction answerFirstThenClose = [](std::uint32_t key) -> std::int32_t {
        session->answerAwaited();
        WaitForSingleObject(goOn, qvtest::kGuardMs);
        return recordClose(key);
    };
    manager_->setCloseFunction(answerFirstThenClose, status_);
    manager_->startThread(7, status_);
    ASSERT_EQ(0, status_.code()) << status_.text();

    const auto start = std::chrono::steady_clock::now();
    const std::int32_t requested = qvtest::withinGuard([this] {
        qverr::Status status;
        manager_->requestClose(_getpid(), 7, AutoCloseBehavior::AnyProcess, status);
        return status.code();
    });
    const auto tookMs = msSince(start);
    EXPECT_EQ(0, requested);
    EXPECT_LT(tookMs, 20000);
    EXPECT_FALSE(manager_->hasListener(7));
    SetEvent(goOn);
    // The listener set aside is waited for when the manager stops its listeners (here: before
    // the fixture lets the manager go, since the close function reaches it through the fixture).
    qvtest::withinGuard([this] {
        manager_->stopListeners();
        return 0;
    });
    EXPECT_EQ(std::vector<std::uint32_t>{7}, closed_);
    session = nullptr;
    CloseHandle(goOn);
    goOn = nullptr;
}

// A process asks its own listener to close session 7; while the close runs, another thread of
// the process opens a session that got handle 7 again. The request ends, and the new session
// keeps its listener, which a normal close then stops.
TEST_F(AutoClose, AnOwnRequestLeavesTheListenerOfASessionThatGotTheSameHandleMeanwhile) {
    auto other = owner();
    const std::string pid = std::to_string(other->pid());
    ASSERT_EQ("ok", other->ask("closeaction reopen"));
    ASSERT_EQ("started 0", other->ask("start 7"));

    ASSERT_EQ("requested 0", other->ask("request " + pid + " 7"));
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
    EXPECT_EQ("has 1", other->ask("has 7"));
    ASSERT_EQ("ok", other->ask("closeaction none"));
    EXPECT_EQ("stopped 0", other->ask("stop 7"));
    EXPECT_EQ("has 0", other->ask("has 7"));
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));  // the stop closed nothing
    EXPECT_EQ(0, other->wait());
}

// A session's listener whose thread has not run yet when the session is closed by another
// process and its handle opened again (here: held back past the answer wait). That listener
// still ends: the process ends, and the new session's normal close is answered.
TEST_F(AutoClose, AListenerHeldBackUntilItsHandleIsOpenedAgainStillEnds) {
    struct Case {
        const char* what;
        bool stopNewSession;
    };
    const Case cases[] = {
        {"the process ends with both listeners", false},
        {"the new session is closed, then the process ends", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = owner();
        ASSERT_EQ("ok", other->ask("hold 1"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        ASSERT_EQ("ok", other->ask("release"));
        if (c.stopNewSession) {
            EXPECT_EQ("stopped 0", other->ask("stop 7"));
            EXPECT_EQ("has 0", other->ask("has 7"));
        }
        EXPECT_EQ(0, other->wait());
    }
}

// The stop of a session whose listener has not run yet (held back, as on a loaded machine) is
// answered by another party, so the stop sets the listener aside; then the handle is opened
// again, which takes the wake-up the stop left for it. The listener set aside still ends, and
// never takes a wake-up meant for a later listener of the key: the new session's close ends its
// listener, the process has as many threads as before, and the stop of a further session of the
// key waits for that session's own listener.
TEST_F(AutoClose, AListenerSetAsideByAStopAnsweredElsewhereEndsAndTakesNoWakeUpOfALaterOne) {
    auto other = owner(kHelperWaitMs, 300);
    const auto pid = static_cast<std::int32_t>(other->pid());
    // Whatever a first listener starts for the whole process stays.
    ASSERT_EQ("started 0", other->ask("start 900"));
    ASSERT_EQ("stopped 0", other->ask("stop 900"));
    const std::string threads = other->ask("threads");

    ASSERT_EQ("ok", other->ask("hold 1"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    {
        Observer session(pid, 7);
        other->send("stop 7");
        ASSERT_TRUE(untilWord(session, qvkord::kAutoCloseStop));
        ASSERT_EQ(1, session.answerAwaited());  // the other party's answer
        ASSERT_EQ("stopped 0", other->readLine());
    }
    ASSERT_EQ("started 0", other->ask("start 7"));  // the handle, opened again
    ASSERT_EQ("ok", other->ask("release"));
    EXPECT_EQ("stopped 0", other->ask("stop 7"));
    EXPECT_EQ(threads, other->askUntil("threads", threads));

    ASSERT_EQ("started 0", other->ask("start 7"));
    EXPECT_EQ("stopped 0", other->ask("stop 7"));
    // A joined thread may still be listed for a moment.
    EXPECT_EQ(threads, other->askUntil("threads", threads));
    EXPECT_EQ("has 0", other->ask("has 7"));
    EXPECT_EQ(0, other->wait());
}

// An own close request whose listener answers first (through its close function) and then takes
// 200 ms more to end: the request waits for that end, so when it returns the listener's thread
// has ended and nothing of it is left: no record, no open file, no file of the session.
TEST_F(AutoClose, AnOwnRequestWaitsForTheEndOfAListenerThatHasAnswered) {
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("started 0", other->ask("start 900"));
    ASSERT_EQ("stopped 0", other->ask("stop 900"));
    const std::string threads = other->ask("threads");
    const std::string fds = other->ask("fds");
    ASSERT_EQ("ok", other->ask("closeaction answerfirst"));
    ASSERT_EQ("started 0", other->ask("start 7"));

    ASSERT_EQ("requested 0", other->ask("request " + std::to_string(pid) + " 7"));
    // The listener's files are closed when the request returns; its thread, joined, may still be
    // listed for a moment.
    EXPECT_EQ(fds, other->ask("fds"));
    EXPECT_EQ(threads, other->askUntil("threads", threads));
    EXPECT_EQ("has 0", other->ask("has 7"));
    EXPECT_FALSE(exists(memoryFile(pid, 7)));
    EXPECT_FALSE(exists(lockFile(pid, 7)));
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
    EXPECT_EQ(0, other->wait());
}

// A listener set aside (here: held back at its start while its handle was opened again, and that
// session closed) that has ended leaves no record: once the process next starts or stops a
// listener of any session, it has no file of the listener open, and the session's files are gone.
TEST_F(AutoClose, AListenerSetAsideThatHasEndedGoesWithItsFilesAtTheNextStartOrStop) {
    const struct {
        const char* next;
        const char* answer;
        bool listening;  // a listener runs after `next`
    } cases[] = {
        {"stop 999", "stopped 0", false},
        {"start 998", "started 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.next);
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        ASSERT_EQ("started 0", other->ask("start 900"));
        const std::string listening = other->ask("fds");
        ASSERT_EQ("stopped 0", other->ask("stop 900"));
        const std::string idle = other->ask("fds");
        const std::string threads = other->ask("threads");

        ASSERT_EQ("ok", other->ask("hold 1"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        ASSERT_EQ("started 0", other->ask("start 7"));  // sets the first one aside
        ASSERT_EQ("stopped 0", other->ask("stop 7"));
        ASSERT_EQ("ok", other->ask("release"));
        ASSERT_EQ(threads, other->askUntil("threads", threads));  // the first one has ended

        ASSERT_EQ(c.answer, other->ask(c.next));
        EXPECT_EQ(c.listening ? listening : idle, other->ask("fds"));
        EXPECT_FALSE(exists(memoryFile(pid, 7)));
        EXPECT_FALSE(exists(lockFile(pid, 7)));
        EXPECT_EQ(0, other->wait());
    }
}

// A process that opened a session's objects while its listener lived (a requester between its
// open and its request) keeps them in use: the owner that stops the listener meanwhile leaves
// the files, its next listener of that session (same names) is the one the request reaches and
// closes the session, and the files go once nobody uses them.
TEST_F(AutoClose, FilesARequesterHasOpenStayForTheNextListenerOfTheSessionAndGoOnceUnused) {
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("started 0", other->ask("start 7"));
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects_, kAnswerWaitMs);
    qverr::Status status;
    std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> request(
        signallers.create(pid, 7, status));
    ASSERT_NE(nullptr, request) << status.text();

    ASSERT_EQ("stopped 0", other->ask("stop 7"));
    EXPECT_TRUE(exists(memoryFile(pid, 7)));
    EXPECT_TRUE(exists(lockFile(pid, 7)));
    ASSERT_EQ("started 0", other->ask("start 7"));
    request->requestClose(status);
    EXPECT_EQ(0, status.code()) << status.text();
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));

    request.reset();
    // The owner lets go of the ended listener's record at its next start or stop.
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kGuard;
    do {
        ASSERT_EQ("stopped 0", other->ask("stop 7"));
    } while (exists(memoryFile(pid, 7)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(exists(memoryFile(pid, 7)));
    EXPECT_FALSE(exists(lockFile(pid, 7)));
    EXPECT_EQ(0, other->wait());
}

// An application that exits inside its close function, on the listener's thread: its exit stops
// the manager there, which ends the process rather than waiting for its own thread.
TEST_F(AutoClose, ACloseFunctionThatExitsOnTheListenersThreadEndsTheProcess) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("ok", other->ask("closeaction exit"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    ASSERT_EQ("started 0", other->ask("start 8"));  // another listener, stopped at the exit

    requestUnanswered(pid, 7, status_);  // no answer: the owner exits
    EXPECT_EQ("closing 7", other->readLine());
    EXPECT_EQ(0, other->wait());
}

TEST_F(AutoClose, ASlowCloseTimesOutAndItsLateAnswerNeverEndsALaterWait) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    Observer session(pid, 7);  // keeps the semaphores, and their counts, alive throughout
    ASSERT_EQ("ok", other->ask("block"));
    ASSERT_EQ("started 0", other->ask("start 7"));

    requestUnanswered(pid, 7, status_);
    EXPECT_EQ(-52007, status_.code());
    // The close goes on in the owner and is answered late.
    ASSERT_EQ("ok", other->ask("finish"));
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));

    // The owner opens the session again (the old record is retired) and closes slowly again:
    // the late answer left from before must not pass for this request's answer.
    ASSERT_EQ("ok", other->ask("block"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    qverr::Status second;
    requestUnanswered(pid, 7, second);
    EXPECT_EQ(-52007, second.code());
    ASSERT_EQ("ok", other->ask("finish"));
    EXPECT_EQ("closed 7,7", other->ask("waitclosed 2"));
    EXPECT_EQ(0, other->wait());
    // Neither listener answered a request whose requester had given up.
    EXPECT_FALSE(session.answered());
}

// A count that is not a request's answer never ends its wait, also when it comes while the request
// waits: neither counts on the acknowledgement semaphore (a request that names its answer never
// takes them: they stay for the parties that know only the word), nor a count in the answer
// semaphore of the request's own entry (any party holding a semaphore of that name can give one),
// also beside another request's answer in the book. Each comes once the listener has taken the
// request and its close is held: the request goes on waiting (nothing within 1 s), and gets its
// answer once the close has run.
TEST_F(AutoClose, ACountThatIsNotItsAnswerNeverEndsARequestsWait) {
    struct Case {
        const char* what;
        void (*leave)(Observer&, std::uint32_t entry);
        int countsStaying;  // on the acknowledgement semaphore
    };
    const Case cases[] = {
        {"counts on the acknowledgement semaphore",
         [](Observer& session, std::uint32_t) {
             session.reciprocal().release();
             session.reciprocal().release();
         },
         2},
        {"a count in a semaphore of the request's own name",
         [](Observer& session, std::uint32_t entry) { session.countInAnswer(entry); }, 0},
        {"a count in its own semaphore beside the answer to another request",
         [](Observer& session, std::uint32_t entry) {
             session.answerAnother(entry);
             session.countInAnswer(entry);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        Observer session(pid, 7);
        ASSERT_EQ("ok", other->ask("block"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        auto requester = owner();
        requester->send("request " + std::to_string(pid) + " 7");
        ASSERT_EQ("begun 1", other->ask("waitbegun 1"));
        const std::uint32_t entry = session.enteredEntry();
        ASSERT_LT(entry, qvkord::kAutoCloseBookEntries);
        c.leave(session, entry);

        EXPECT_EQ("requested 0",
                  lineOnceLetGo(*requester, 1000, [&] { EXPECT_EQ("ok", other->ask("finish")); }));
        int staying = 0;
        while (session.answered()) {
            ++staying;
        }
        EXPECT_EQ(c.countsStaying, staying);
        EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
        EXPECT_EQ(0, requester->wait());
        EXPECT_EQ(0, other->wait());
    }
}

// Two processes ask the owner to close session 7. The first close stops its listener and, while
// it runs, the handle goes to a new session (a new listener of key 7); the second request comes,
// and the new listener begins its close; then the first close returns while the word still says
// close (the second request's). Each requester whose close ran gets its answer: the first once
// its close has returned, the second only once its own close has run (held until "finish"). Also
// when the second requester is a party that knows only the command word (its answer is a count
// of the acknowledgement semaphore), and when the first requester is stopped (SIGSTOP) as its
// answer comes, so that nobody but the second could take a count given for the first. When both
// know only the word, the first listener cannot tell its requester's count from one the second
// would take before its close has run: the first requester gets none (-52007 after its wait,
// 5 s here), and the second's wait still lasts until its own close has run.
TEST_F(AutoClose, EachRequesterGetsItsAnswerWhenTheHandleGoesToANewSessionWhileItsCloseRuns) {
    const struct {
        const char* what;
        std::uint64_t firstMemory;
        std::uint64_t secondMemory;
        bool stopFirst;
        std::uint32_t firstWaitMs;
        const char* firstAnswer;
    } cases[] = {
        {"both requests name their answers", qvkord::kAutoCloseMemorySize, qvkord::kAutoCloseMemorySize, false,
         kHelperWaitMs, "requested 0"},
        {"the second requester knows only the word", qvkord::kAutoCloseMemorySize, 4, false, kHelperWaitMs,
         "requested 0"},
        {"the second requester knows only the word, the first is stopped as its answer comes",
         qvkord::kAutoCloseMemorySize, 4, true, kHelperWaitMs, "requested 0"},
        {"both requesters know only the word", 4, 4, false, 5000, "requested -52007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = owner();
        const std::string pid = std::to_string(other->pid());
        auto first = owner(c.firstWaitMs, kHelperWaitMs, c.firstMemory);
        auto second = owner(kHelperWaitMs, kHelperWaitMs, c.secondMemory);
        ASSERT_EQ("ok", other->ask("closeaction reopenwait"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        Observer session(other->pid(), 7);

        first->send("request " + pid + " 7");
        ASSERT_EQ("reopened 7", other->readLine());
        if (c.stopFirst) {
            ASSERT_EQ(0, ::kill(first->pid(), SIGSTOP));
        }
        second->send("request " + pid + " 7");
        // The first close returns once the second has begun, and is answered.
        if (c.stopFirst) {
            EXPECT_TRUE(qvtest::eventually([&] { return session.entries(qvkord::kAutoCloseAnswered) == 1; }));
        } else {
            EXPECT_EQ(c.firstAnswer, first->readLine());
        }
        // The second close is held: no answer may end the second request's wait before it has run.
        EXPECT_EQ("requested 0", lineOnceLetGo(*second, 1000, [&] { EXPECT_EQ("ok", other->ask("finish")); }));
        if (c.stopFirst) {
            ASSERT_EQ(0, ::kill(first->pid(), SIGCONT));
            EXPECT_EQ(c.firstAnswer, first->readLine());
        }
        EXPECT_EQ("closed 7,7", other->ask("waitclosed 2"));
        EXPECT_EQ(0, first->wait());
        EXPECT_EQ(0, second->wait());
        EXPECT_EQ(0, other->wait());
    }
}

// Several requests to close one session are all written before its listener wakes (requesters
// that come at once, or a listener slow to wake on a busy machine; here it is held back at its
// start until all are written): the listener closes the session once, and every requester gets 0.
// Sessions 7, 8 and 9 of one owner get 2, 3 and 10 requests from one process, session 10 gets 40
// from 8 processes (more requesters than the answer book has entries), each request from a thread
// with objects of its own.
TEST_F(AutoClose, SeveralRequestsWrittenBeforeTheListenerWakesAreEachAnswered) {
    const struct {
        std::uint32_t key;
        int processes;
        int threads;  // of each process, one request each
    } cases[] = {{7, 1, 2}, {8, 1, 3}, {9, 1, 10}, {10, 8, 5}};
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("ok", other->ask("hold " + std::to_string(std::size(cases))));
    std::vector<std::unique_ptr<Observer>> sessions;
    std::vector<std::vector<std::unique_ptr<qvtest::HelperProcess>>> requesters(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ASSERT_EQ("started 0", other->ask("start " + std::to_string(c.key)));
        sessions.push_back(std::make_unique<Observer>(pid, c.key));
        for (int p = 0; p < c.processes; ++p) {
            requesters[i].push_back(owner());
        }
    }
    // Every requester process is ready before the first request is written: the requests' wait
    // for their answers covers their writing and the close, not the start of eleven processes.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (auto& requester : requesters[i]) {
            requester->send("requests " + std::to_string(cases[i].threads) + " " + std::to_string(pid) + " " +
                            std::to_string(cases[i].key));
        }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        Observer& session = *sessions[i];
        const int requests = cases[i].processes * cases[i].threads;
        EXPECT_TRUE(qvtest::eventually([&] { return session.requestsWritten() == requests; })) << cases[i].key;
    }
    ASSERT_EQ("ok", other->ask("release"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string answers;
        for (int r = 0; r < cases[i].threads; ++r) {
            answers += r == 0 ? "0" : ",0";
        }
        for (auto& requester : requesters[i]) {
            EXPECT_EQ("requested " + answers, requester->readLine()) << cases[i].key;
            EXPECT_EQ(0, requester->wait());
        }
    }
    // One close of each session.
    const std::string closed = other->ask("waitclosed " + std::to_string(std::size(cases)));
    std::vector<std::string> keys;
    std::istringstream list(closed.substr(closed.find(' ') + 1));
    for (std::string key; std::getline(list, key, ',');) {
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ((std::vector<std::string>{"10", "7", "8", "9"}), keys) << closed;
    EXPECT_EQ(0, other->wait());
}

// The answer book is full when living requesters hold 31 of its entries (here: rounds of an
// earlier listener of the session, whose requesters wait out their time, holding their entries'
// answer semaphores). A further request is refused at once with -52000: nothing is asked (its
// helper would wait 30 s for an answer), the refusal takes far less than 15 s (a refusal that
// waited for anything would take the wait's time, 30 s), and no entry is taken from the
// requesters that wait. The owner's stop still has an entry of its own: it waits
// for its own answer while its listener is held back at its start, and does not return on a count
// of the acknowledgement semaphore, which a party that knows only the word may have left there;
// once the listener runs, the stop is answered and the listener has ended.
TEST_F(AutoClose, AFullAnswerBookRefusesARequestAtOnceAndKeepsAnEntryForTheOwnersStop) {
    static HANDLE goOn = nullptr;
    goOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, goOn);
    qvkord::setListenerStartHook([](std::uint32_t) { WaitForSingleObject(goOn, qvtest::kGuardMs); });
    // Whatever way the test ends, the listener held back goes on and ends with the manager.
    struct LetGo {
        qvkord::AutoCloseManager& manager;
        ~LetGo() {
            SetEvent(goOn);
            manager.stopListeners();
            qvkord::setListenerStartHook(nullptr);
            CloseHandle(goOn);
            goOn = nullptr;
        }
    } letGo{*manager_};
    setClose();
    manager_->startThread(7, status_);
    ASSERT_EQ(0, status_.code()) << status_.text();
    Observer session(_getpid(), 7);
    session.enterEarlierRounds(static_cast<int>(qvkord::kAutoCloseBookEntries) - 1);
    session.reciprocal().release();

    auto requester = owner();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("requested " + std::to_string(qvploma::kMemoryFull),
              requester->ask("request " + std::to_string(_getpid()) + " 7"));
    EXPECT_LT(msSince(start), 15000) << "the refusal waited";
    EXPECT_EQ(static_cast<int>(qvkord::kAutoCloseBookEntries) - 1, session.earlierRounds());

    // The owner's stop, as its manager's stop of the session gives it.
    std::atomic<bool> stopped{false};
    bool woken = false;
    std::int32_t stopCode = 1;
    std::thread stopper([&] {
        qverr::Status status;
        std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> signaller(
            signallers_.create(_getpid(), 7, status));
        woken = signaller && signaller->stop(status);
        stopCode = status.code();
        stopped = true;
    });
    EXPECT_TRUE(untilWord(session, qvkord::kAutoCloseStop));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(stopped.load());  // nothing has answered it yet
    SetEvent(goOn);
    stopper.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(0, stopCode);
    EXPECT_TRUE(session.answered());  // the count left for the parties that know only the word
    EXPECT_FALSE(session.answered());
    EXPECT_EQ(static_cast<int>(qvkord::kAutoCloseBookEntries) - 1, session.earlierRounds());
    EXPECT_TRUE(closed_.empty());
    EXPECT_EQ(0, requester->wait());
}

// Requesters killed while they wait hold no room in the session's answer book. In each of 31
// rounds (as many as fill the book but the entry kept for the owner's stop) one requester is
// killed while it waits; afterwards a request of a requester that lives is asked and answered,
// not refused with -52000 (-52000 is what the killed rounds' entries would give, for a minute,
// if they still held their room). The rounds are answered after their requester was killed (the
// owner's close opens the session again at once, so that each round has a listener of its own),
// or never answered (each round's listener is held back at its start and stopped before it
// wakes, when the session is opened again).
TEST_F(AutoClose, RoundsOfKilledRequestersLeaveRoomForARequesterThatLives) {
    constexpr int kRounds = static_cast<int>(qvkord::kAutoCloseBookEntries) - 1;
    const struct {
        const char* what;
        bool answered;
    } cases[] = {
        {"rounds answered after their requester was killed", true},
        {"rounds of listeners stopped before they woke", false},
    };
    setClose();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        const std::string request = "request " + std::to_string(pid) + " 7";
        if (c.answered) {
            ASSERT_EQ("ok", other->ask("closeaction reopen"));
            ASSERT_EQ("ok", other->ask("block"));
        } else {
            ASSERT_EQ("ok", other->ask("hold " + std::to_string(kRounds)));
        }
        ASSERT_EQ("started 0", other->ask("start 7"));
        Observer session(pid, 7);
        auto requesters = owners(kRounds);
        std::string closed = "closed ";
        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE(round);
            auto& requester = requesters[static_cast<std::size_t>(round - 1)];
            requester->send(request);
            if (c.answered) {
                ASSERT_EQ("begun " + std::to_string(round), other->ask("waitbegun " + std::to_string(round)));
            } else {
                ASSERT_TRUE(qvtest::eventually([&] { return session.waiting() == round; })) << session.waiting();
            }
            requester->kill();
            ASSERT_EQ(128 + SIGKILL, requester->wait());
            if (c.answered) {
                ASSERT_EQ("ok", other->ask("finish"));
                closed += round == 1 ? "7" : ",7";
                ASSERT_EQ(closed, other->ask("waitclosed " + std::to_string(round)));
                ASSERT_EQ("ok", other->ask("block"));
            } else {
                ASSERT_EQ("started 0", other->ask("start 7"));  // the held listener is stopped
            }
        }
        // Every killed round still has its entry.
        const qvkord::AutoCloseAnswerState left = c.answered ? qvkord::kAutoCloseAnswered : qvkord::kAutoClosePending;
        ASSERT_TRUE(qvtest::eventually([&] { return session.entries(left) == kRounds; })) << session.entries(left);
        ASSERT_EQ("ok", other->ask(c.answered ? "finish" : "release"));

        qverr::Status status;
        manager_->requestClose(pid, 7, AutoCloseBehavior::AnyProcess, status);
        EXPECT_EQ(0, status.code()) << status.text();
        if (status.code() == 0) {  // a refused request asked nothing: no close to wait for
            const int closes = c.answered ? kRounds + 1 : 1;
            EXPECT_EQ(c.answered ? closed + ",7" : "closed 7", other->ask("waitclosed " + std::to_string(closes)));
        }
        // The killed rounds' entries went with the room they held.
        EXPECT_EQ(0, session.entries(left));
        EXPECT_EQ(0, other->wait());
    }
}

// Requesters killed at any step of their wait leave no named object behind: once the session's
// owner has stopped it and nobody has its objects open, the root's .objects folder has as many
// files as before the session was opened. Before that, with the session's objects held by the
// test, what the killed requesters left goes as soon as it is stale: when their listener answers
// them (killed while their close was held), or when their entry is found stale by a later request
// (killed before their listener woke, with a new listener made after them; their entry is aged
// here past the 60 s after which it is stale). Requesters whose entry is never answered nor found
// stale (killed before their listener woke, the session then closed) leave nothing once the
// session's objects go.
TEST_F(AutoClose, RequestersKilledAtAnyStepLeaveNoNamedObjectBehind) {
    enum class Step { closeHeld, staleAfterANewListener, sessionClosedAfterANewListener };
    const struct {
        const char* what;
        Step step;
    } cases[] = {
        {"killed while their close is held", Step::closeHeld},
        {"killed before the listener woke; a later request finds their entry stale", Step::staleAfterANewListener},
        {"killed before the listener woke; the session is closed", Step::sessionClosedAfterANewListener},
    };
    setClose();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = objectFiles();
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        {
            Observer session(pid, 7);
            const int withSession = objectFiles();
            // Starts `processes` processes whose `threads` threads each ask for the close, waits
            // until all have entered their requests beside `waiting` others, and kills them.
            const auto killRequesters = [&](int processes, int threads, int waiting) {
                std::vector<std::unique_ptr<qvtest::HelperProcess>> requesters;
                for (int p = 0; p < processes; ++p) {
                    requesters.push_back(owner());
                    requesters.back()->send("requests " + std::to_string(threads) + " " + std::to_string(pid) + " 7");
                }
                const int all = waiting + processes * threads;
                EXPECT_TRUE(qvtest::eventually([&] { return session.waiting() == all; })) << session.waiting();
                for (auto& requester : requesters) {
                    requester->kill();
                    EXPECT_EQ(128 + SIGKILL, requester->wait());
                }
            };
            if (c.step == Step::closeHeld) {
                ASSERT_EQ("ok", other->ask("block"));
                ASSERT_EQ("started 0", other->ask("start 7"));
                killRequesters(4, 5, 0);
                ASSERT_EQ("begun 1", other->ask("waitbegun 1"));
                ASSERT_EQ("ok", other->ask("finish"));
                EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
            } else {
                ASSERT_EQ("ok", other->ask(c.step == Step::staleAfterANewListener ? "hold 2" : "hold 1"));
                ASSERT_EQ("started 0", other->ask("start 7"));
                killRequesters(2, 3, 0);
                ASSERT_EQ("started 0", other->ask("start 7"));
                if (c.step == Step::staleAfterANewListener) {
                    killRequesters(2, 3, 6);
                    ASSERT_EQ("started 0", other->ask("start 7"));
                    ASSERT_EQ("ok", other->ask("release"));
                    session.ageEarlierRounds();
                    manager_->requestClose(pid, 7, AutoCloseBehavior::AnyProcess, status_);
                    EXPECT_EQ(0, status_.code()) << status_.text();
                    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
                } else {
                    EXPECT_EQ("stopped 0", other->ask("stop 7"));
                    ASSERT_EQ("ok", other->ask("release"));
                }
            }
            if (c.step != Step::sessionClosedAfterANewListener) {
                EXPECT_TRUE(qvtest::eventually([&] { return objectFiles() == withSession; }))
                    << objectFiles() << " files, " << withSession << " with the session";
            }
        }
        // The owner lets go of its ended listeners' records, and the session's files, at its next
        // start or stop.
        EXPECT_TRUE(qvtest::eventually([&] {
            EXPECT_EQ("stopped 0", other->ask("stop 7"));
            return objectFiles() == before;
        })) << objectFiles() << " files, " << before << " before";
        EXPECT_EQ(0, other->wait());
    }
}

// A requester that names its answers and one that knows only the command word (its answer is a
// count of the acknowledgement semaphore) ask for the same close before the listener wakes, in
// either order: each gets its answer once the close has run, neither waits out its time (30 s)
// for an answer that another took.
TEST_F(AutoClose, ARequesterThatKnowsOnlyTheWordBesideOneThatNamesItsAnswerGetsItsCount) {
    for (const bool wordFirst : {true, false}) {
        SCOPED_TRACE(wordFirst ? "the word-only request first" : "the named request first");
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        ASSERT_EQ("ok", other->ask("hold 1"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        Observer session(pid, 7);
        auto wordOnly = owner(kHelperWaitMs, kHelperWaitMs, 4);
        auto named = owner();
        qvtest::HelperProcess* order[] = {wordFirst ? wordOnly.get() : named.get(),
                                          wordFirst ? named.get() : wordOnly.get()};
        for (int i = 0; i < 2; ++i) {
            order[i]->send("request " + std::to_string(pid) + " 7");
            EXPECT_TRUE(qvtest::eventually([&] { return session.requestsWritten() == i + 1; }));
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ("ok", other->ask("release"));
        EXPECT_EQ("requested 0", wordOnly->readLine());
        EXPECT_EQ("requested 0", named->readLine());
        const auto tookMs = msSince(start);
        EXPECT_LT(tookMs, 20000);
        EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
        EXPECT_EQ(0, wordOnly->wait());
        EXPECT_EQ(0, named->wait());
        EXPECT_EQ(0, other->wait());
    }
}

// A request written for the session while its listener's close runs (held here until "finish")
// is answered once that close has run: the close had begun before it, and the session is closed
// now. Also from a party that knows only the command word, whose request the listener counts
// after its close.
TEST_F(AutoClose, ARequestWrittenWhileTheCloseRunsIsAnsweredOnceItHasRun) {
    for (const std::uint64_t laterMemory : {qvkord::kAutoCloseMemorySize, std::uint64_t{4}}) {
        SCOPED_TRACE(laterMemory == 4 ? "the later requester knows only the word" : "both name their answers");
        auto other = owner();
        const auto pid = static_cast<std::int32_t>(other->pid());
        ASSERT_EQ("ok", other->ask("block"));
        ASSERT_EQ("started 0", other->ask("start 7"));
        Observer session(pid, 7);
        auto first = owner();
        auto later = owner(kHelperWaitMs, kHelperWaitMs, laterMemory);
        first->send("request " + std::to_string(pid) + " 7");
        ASSERT_EQ("begun 1", other->ask("waitbegun 1"));
        later->send("request " + std::to_string(pid) + " 7");
        // Written: its wake-up waits in the request semaphore, which the closing listener no
        // longer takes.
        EXPECT_TRUE(qvtest::eventually([&] { return session.requestsWritten() == 1; }));
        EXPECT_EQ("<timeout>", later->readLine(200));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ("ok", other->ask("finish"));
        EXPECT_EQ("requested 0", first->readLine());
        EXPECT_EQ("requested 0", later->readLine());
        const auto tookMs = msSince(start);
        EXPECT_LT(tookMs, 20000);  // not at the end of its wait (30 s)
        EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
        EXPECT_EQ(0, first->wait());
        EXPECT_EQ(0, later->wait());
        EXPECT_EQ(0, other->wait());
    }
}

// A request written for a listener that was stopped before it woke (held back at its start here,
// while its handle was opened again) is never taken by the next listener of the key: that listener
// closes and answers the request written for it, and the earlier requester is left to its time-out
// (its listener was stopped, not asked).
TEST_F(AutoClose, ARequestForAListenerStoppedBeforeItWokeIsNotAnsweredByTheNextOne) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("ok", other->ask("hold 1"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    Observer session(pid, 7);
    auto early = owner();
    early->send("request " + std::to_string(pid) + " 7");
    ASSERT_TRUE(qvtest::eventually([&] { return session.requestsWritten() == 1; }));
    ASSERT_EQ("started 0", other->ask("start 7"));  // stops the first listener and sets it aside
    ASSERT_EQ("ok", other->ask("release"));

    manager_->requestClose(pid, 7, AutoCloseBehavior::AnyProcess, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
    // The new listener has given its answers: the earlier request is still pending.
    EXPECT_EQ(1, session.entries(qvkord::kAutoClosePending));
    EXPECT_EQ(0, session.entries(qvkord::kAutoCloseAnswered));
    early->kill();  // it would wait out its time (30 s) for nothing
    EXPECT_EQ(0, other->wait());
}

// A requester killed after its listener took its request leaves its answered entry in the book
// (nobody takes it out until it is stale, 60 s past its deadline). A later requester of the
// session waits for its own answer without polling: over a wait of 2 s (its close is held, so it
// goes unanswered) it takes the per-session lock a few times, not once a millisecond.
TEST_F(AutoClose, ALaterRequesterWaitsWithoutLoopingBesideTheAnswerOfAKilledOne) {
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("ok", other->ask("block"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    Observer session(pid, 7);
    {
        auto killed = owner();
        killed->send("request " + std::to_string(pid) + " 7");
        ASSERT_EQ("begun 1", other->ask("waitbegun 1"));
        killed->kill();
        EXPECT_EQ(128 + SIGKILL, killed->wait());
    }
    ASSERT_EQ("ok", other->ask("finish"));
    ASSERT_EQ("closed 7", other->ask("waitclosed 1"));
    EXPECT_TRUE(qvtest::eventually([&] { return session.entries(qvkord::kAutoCloseAnswered) == 1; }));

    ASSERT_EQ("ok", other->ask("block"));
    ASSERT_EQ("started 0", other->ask("start 7"));
    auto later = owner();
    const std::string answer = later->ask("countedrequest " + std::to_string(pid) + " 7 2000");
    const std::string prefix = "requested -52007 locks ";
    ASSERT_EQ(0u, answer.rfind(prefix, 0)) << answer;
    EXPECT_LE(std::stol(answer.substr(prefix.size())), 20) << answer;
    ASSERT_EQ("ok", other->ask("finish"));
    EXPECT_EQ("closed 7,7", other->ask("waitclosed 2"));
    EXPECT_EQ(0, later->wait());
    EXPECT_EQ(0, other->wait());
}

// A party of a version that knows only the command word (a memory of 4 bytes: its requests carry
// no number, its listener names no answer) and a party of this version still understand each
// other: each request is answered once its close has run.
TEST_F(AutoClose, APartyThatKnowsOnlyTheCommandWordIsAnsweredAndAnswers) {
    const struct {
        const char* what;
        std::uint64_t requesterMemory;
        std::uint64_t ownerMemory;
    } cases[] = {
        {"a requester that knows only the word", 4, qvkord::kAutoCloseMemorySize},
        {"a listener that knows only the word", qvkord::kAutoCloseMemorySize, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = owner(kHelperWaitMs, kHelperWaitMs, c.ownerMemory);
        const auto pid = static_cast<std::int32_t>(other->pid());
        ASSERT_EQ("started 0", other->ask("start 7"));
        qvkord::CrossProcessAutoCloseSharedObjectsFactory objects(kPrefix, c.requesterMemory);
        qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, kAnswerWaitMs);
        qverr::Status status;
        std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> request(
            signallers.create(pid, 7, status));
        ASSERT_NE(nullptr, request) << status.text();
        request->requestClose(status);
        EXPECT_EQ(0, status.code()) << status.text();
        EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
        request.reset();
        EXPECT_EQ(0, other->wait());
    }
}

TEST_F(AutoClose, AStrayRequestNeverWakesALaterListener) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    Observer session(pid, 7);
    session.request().release();
    session.request().release();
    ASSERT_EQ("started 0", other->ask("start 7"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(session.answered());
    EXPECT_EQ(qvkord::kAutoCloseListening, session.word());

    manager_->requestClose(pid, 7, AutoCloseBehavior::AnyProcess, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ("closed 7", other->ask("waitclosed 1"));
}

// A request to a process that has no listener for the session (none was started, or it was
// stopped) gets the code of a listener that does not answer, and leaves no file of the session
// behind: a requester never makes them. A signaller finds that there is no listener before it
// is made.
TEST_F(AutoClose, ARequestWithoutAListenerTimesOutAndLeavesNoFiles) {
    setClose();
    auto other = owner();
    const auto pid = static_cast<std::int32_t>(other->pid());
    ASSERT_EQ("started 0", other->ask("start 4"));
    ASSERT_EQ("stopped 0", other->ask("stop 4"));
    for (const std::uint32_t key : {3u, 4u}) {
        SCOPED_TRACE(key);
        qverr::Status status;
        requestUnanswered(pid, key, status);
        EXPECT_EQ(-52007, status.code());
        qverr::Status signalling;
        std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> signaller(
            signallers_.create(pid, key, signalling));
        EXPECT_EQ(nullptr, signaller);
        EXPECT_EQ(-52007, signalling.code());
        EXPECT_FALSE(exists(memoryFile(pid, key)));
        EXPECT_FALSE(exists(lockFile(pid, key)));
    }
    EXPECT_EQ("closed -", other->ask("waitclosed 0"));
}

TEST_F(AutoClose, WithoutACloseFunctionNothingIsStartedStoppedOrRequested) {
    const std::string file = memoryFile(_getpid(), 12);
    for (int operation = 0; operation < 3; ++operation) {
        SCOPED_TRACE(operation);
        qverr::Status status;
        if (operation == 0) {
            manager_->startThread(12, status);
        } else if (operation == 1) {
            manager_->stopThread(12, status);
        } else {
            manager_->requestClose(_getpid(), 12, AutoCloseBehavior::AnyProcess, status);
        }
        EXPECT_EQ(-52003, status.code());
        EXPECT_EQ("qvplomaerr_softwareFaultPLOMAInternalUseOnly", qvtest::jsonMember(status.text(), "error_constant"));
        EXPECT_EQ("You must set the CloseFunctionPtr prior to calling any functions.",
                  qvtest::jsonMember(status.text(), "translator_info.ordered_data.0.usage"));
    }
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(manager_->hasListener(12));
}

TEST_F(AutoClose, OtherBehavioursCallTheCloseFunctionDirectly) {
    setClose();
    manager_->requestClose(_getpid(), 11, AutoCloseBehavior::SameProcess, status_);
    manager_->requestClose(_getpid(), 12, AutoCloseBehavior::Never, status_);
    EXPECT_EQ(0, status_.code());
    EXPECT_EQ((std::vector<std::uint32_t>{11, 12}), closed_);
    EXPECT_EQ(std::this_thread::get_id(), closingThread_);
    EXPECT_FALSE(exists(memoryFile(_getpid(), 11)));
}

TEST_F(AutoClose, EqualHandlesInTwoProcessesAreTwoSessions) {
    setClose();
    auto first = owner();
    auto second = owner();
    ASSERT_EQ("started 0", first->ask("start 5"));
    ASSERT_EQ("started 0", second->ask("start 5"));

    manager_->requestClose(static_cast<std::int32_t>(first->pid()), 5, AutoCloseBehavior::AnyProcess, status_);
    EXPECT_EQ(0, status_.code()) << status_.text();
    EXPECT_EQ("closed 5", first->ask("waitclosed 1"));
    EXPECT_EQ("closed -", second->ask("waitclosed 0"));

    // Both normal closes end.
    EXPECT_EQ("stopped 0", first->ask("stop 5"));
    EXPECT_EQ("stopped 0", second->ask("stop 5"));
    EXPECT_EQ("has 0", second->ask("has 5"));
    EXPECT_EQ(0, first->wait());
    EXPECT_EQ(0, second->wait());
}

TEST_F(AutoClose, NamesCarryTheOwnersIdAndTheWholeKey) {
    setClose();
    manager_->startThread(0xFFFFFFFFu, status_);
    manager_->startThread(0x80000000u, status_);
    ASSERT_EQ(0, status_.code()) << status_.text();
    EXPECT_TRUE(exists(memoryFile(_getpid(), 0xFFFFFFFFu)));
    EXPECT_TRUE(exists("\\ProgramData\\Quorvane\\Shared Memory\\kord\\shm\\qvTavrelRemoteSessionInformation"
                       "CrossProcessAutoCloseThreadSharedMemory_" +
                       std::to_string(_getpid()) + "_-2147483648SharedMemory"));
    // The manager's end stops both listeners.
    manager_.reset();
    EXPECT_TRUE(closed_.empty());
}

}  // namespace
