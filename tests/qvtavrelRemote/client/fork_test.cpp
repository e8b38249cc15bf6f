// An application that uses the library and forks, as a pre-forking server forks its workers
// (helpers/forking_client.cpp). Each child is a copy of a process whose library state exists:
// every call it makes is refused at once with 0xBFFA9403 (the server exports with -52003) and the
// text that says why, none hangs, whatever the parent's threads held at the fork, and the child
// ends by itself. The parent's session is untouched: it answers, its own close ends its
// listener, and another process's request to close it still has it closed through the parent's
// close function (the request waits for its answer as long as a helper's guard), after which
// another process's open of its channels asks nobody.
// And a child keeps none of its parent's machine-wide locks once the parent is gone.
//
// An application that registered fork handlers before it loaded the library calls the library
// from them (helpers/atfork_application.cpp): those calls are refused at once, and no fork() and
// no child hangs.
#include "include/qvtavrelRemote.h"
#include "qvkord/SessionInformation.h"
#include "qvkord/autoClose/AutoCloseObjects.h"
#include "tests/qvtavrelRemote/client/demo_owner.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/qvtavrelRemote/outofprocess_device.h"
#include "tests/qvtavrelRemote/session_table_lock.h"
#include "tests/support/eventually.h"
#include "tests/support/qvprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

class ForkingApplication : public ::testing::Test {
protected:
    void SetUp() override { qvtest::installServedDevice(); }

    // Opens a session of SimDev1's channels 0,1 in `application`: its handle, or 0 after a
    // failure (reported). `timeoutMs` guards the answer.
    static ViSession openIn(qvtest::HelperProcess& application, const std::string& options,
                            int timeoutMs = qvtest::kGuardMs) {
        const std::string answer = application.ask("open SimDev1 0,1 " + options, timeoutMs);
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.rfind("ok ", 0) == 0 ? static_cast<ViSession>(std::stoul(answer.substr(3))) : 0;
    }
};

ViInt32 closeNothing(ViSession) {
    return 0;
}

TEST_F(ForkingApplication, ItsChildrenAreRefusedAtOnceAndLeaveItsSessionWhole) {
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("forking_client", {});
    ASSERT_EQ("ok", application.ask("closefunction"));
    const ViSession vi = openIn(application, "DriverSetup=AutoCloseBehavior:AnyProcess");
    ASSERT_NE(0u, vi);
    // Children forked while another thread of the application calls the instrument, and while
    // the session's listener waits for requests.
    ASSERT_EQ("ok", application.ask("busy " + std::to_string(vi)));
    // A guard, not a verdict: a child that hangs is killed after the helper's guard, and under
    // ThreadSanitizer a fork and an exit take about a second each. "At once" is each child's own
    // verdict: its calls together return within 5 s.
    EXPECT_EQ("ok", application.ask("forkcalls 60 " + std::to_string(vi), 300000));
    const std::string quiet = application.ask("quiet");
    EXPECT_EQ(0u, quiet.rfind("ok ", 0)) << quiet;
    EXPECT_EQ(" 0", quiet.substr(quiet.rfind(' '))) << "calls of the application that failed meanwhile: " << quiet;
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(vi)));

    // Another process's request has the application close its session, and answers once it has:
    // the request waits for the answer as long as a helper's guard, not an open's 1 s, which a
    // loaded machine may exceed (this close ends in a call to the owner). The channels are free
    // then, so another process's open of them asks nobody.
    const auto pid = static_cast<std::int32_t>(application.pid());
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects(qvkord::kSessionInformationName);
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, qvtest::kHelperGuardMs);
    qverr::Status status;
    std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> request(
        signallers.create(pid, vi, status));
    ASSERT_NE(nullptr, request) << status.text();
    request->requestClose(status);
    EXPECT_EQ(0, status.code()) << "the listener never answered: " << status.text();
    request.reset();
    EXPECT_EQ("ok " + std::to_string(vi), application.ask("closedby"));
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeNothing));
    ViSession mine = 0;
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &mine));
    EXPECT_EQ(0, qvTavrelRemote_close(mine));

    // Its own close of a session ends that session's listener.
    const ViSession again = openIn(application, "DriverSetup=AutoCloseBehavior:AnyProcess");
    ASSERT_NE(0u, again);
    const std::string withListener = application.ask("threads");
    ASSERT_EQ(0u, withListener.rfind("ok ", 0)) << withListener;
    const std::string withoutListener = "ok " + std::to_string(std::stoi(withListener.substr(3)) - 1);
    EXPECT_EQ("ok 00000000", application.ask("close " + std::to_string(again)));
    EXPECT_EQ(withoutListener, application.askUntil("threads", withoutListener));
    EXPECT_EQ(0, application.wait());
}

// A child made by the fork system call itself runs no fork handlers, and its parent had made many
// calls before: it is refused as a copy all the same, by its own process id.
TEST_F(ForkingApplication, AChildMadeWithoutForkHandlersIsRefusedAsACopy) {
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("forking_client", {});
    ASSERT_EQ("ok", application.ask("closefunction"));
    const ViSession vi = openIn(application, "DriverSetup=AutoCloseBehavior:AnyProcess");
    ASSERT_NE(0u, vi);
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(vi)));
    EXPECT_EQ("ok", application.ask("rawforkcalls " + std::to_string(vi), 60000));  // a guard, not a verdict
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(vi)));
    EXPECT_EQ("ok 00000000", application.ask("close " + std::to_string(vi)));
    EXPECT_EQ(0, application.wait());
}

// Setting the close function stores a setting and does not make the process a user of the
// library: a worker forked after it, before anything else, uses the library as a process of its
// own (its session table, listener and connection), and so does its parent afterwards.
TEST_F(ForkingApplication, AChildForkedBeforeItsParentsFirstCallUsesTheLibraryAsAProcessOfItsOwn) {
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("forking_client", {});
    ASSERT_EQ("ok", application.ask("closefunction"));
    EXPECT_EQ("ok", application.ask("forkopen"));
    const ViSession vi = openIn(application, "DriverSetup=AutoCloseBehavior:AnyProcess");
    EXPECT_NE(0u, vi);
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(vi)));
    EXPECT_EQ("ok 00000000", application.ask("close " + std::to_string(vi)));
    EXPECT_EQ(0, application.wait());
}

// The guard on each answer of the helpers in the tests below: far above what any takes on a
// loaded machine (a child's end, which the helper guards by 60 s, included).
constexpr int kGuardMs = 120000;

// A close function that forks and whose child returns into the library, as the header says a
// close function must not: the child goes on with nothing of the library's. Called on the
// session's listener thread (a close that another process asked for), that thread ends, and
// with it the child (status 0, no report), while the parent's listener answers once its close has
// run; called on the thread of the application's own open that needs the channels, the open fails
// in the child as a forked copy's call. The parent closes its session in both cases and the open
// that asked for it succeeds.
TEST_F(ForkingApplication, AChildOfAForkingCloseFunctionThatReturnsIntoTheLibraryGetsNothingMoreDone) {
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("forking_client", {});
    // The first close, on the listener's thread, is held after its fork until the test lets it go
    // on, as a loaded machine may hold it (a fork can take seconds there).
    ASSERT_EQ("ok", application.ask("forkingclose held", kGuardMs));

    // On the listener's thread.
    const ViSession listened = openIn(application, "DriverSetup=AutoCloseBehavior:AnyProcess", kGuardMs);
    ASSERT_NE(0u, listened);
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeNothing));
    const auto pid = static_cast<std::int32_t>(application.pid());
    qvkord::CrossProcessAutoCloseSharedObjectsFactory objects(qvkord::kSessionInformationName);
    qverr::Status status;
    std::unique_ptr<qvkord::CrossProcessAutoCloseSharedObjectsInterface> listener(
        objects.open(pid, listened, status));
    ASSERT_NE(nullptr, listener) << status.text();
    // The open waits only so long for the listener's answer (1 s): while the close is held, it
    // fails with 0xBFFA9407.
    constexpr ViStatus kNoAnswer = static_cast<ViStatus>(0xBFFA9407u);
    ViSession mine = 0;
    EXPECT_EQ(kNoAnswer, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &mine));
    // A request written for the session while that close runs is answered once the close has
    // run: it is written before the close may go on (its wake-up shows in the request semaphore,
    // which the listener, closing, no longer takes), and waits for its answer as long as a
    // helper's guard. A listener that never answers after its forking close fails here.
    qvkord::CrossProcessAutoCloseThreadSignallerFactory signallers(objects, qvtest::kHelperGuardMs);
    std::unique_ptr<qvkord::CrossProcessAutoCloseThreadSignallerInterface> request(
        signallers.create(pid, listened, status));
    ASSERT_NE(nullptr, request) << status.text();
    std::future<std::int32_t> answered = std::async(std::launch::async, [&request] {
        qverr::Status requesting;
        request->requestClose(requesting);
        return requesting.code();
    });
    EXPECT_TRUE(qvtest::eventually([&listener] {
        qverr::Status taken;
        return listener->requestSemaphore().waitFor(0, taken);
    }));
    EXPECT_EQ("ok", application.ask("letclose", kGuardMs));
    EXPECT_EQ(0, answered.get()) << "the listener never answered after its forking close";
    request.reset();
    listener.reset();  // its files go with the test's root
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &mine));
    EXPECT_EQ("ok " + std::to_string(listened), application.ask("closedby", kGuardMs));
    EXPECT_EQ("ok |exit 0", application.ask("closechildren", kGuardMs));
    EXPECT_EQ(0, qvTavrelRemote_close(mine));

    // On the thread of the application's second open of the same channels.
    const ViSession first = openIn(application, "-", kGuardMs);
    ASSERT_NE(0u, first);
    const ViSession second = openIn(application, "-", kGuardMs);
    EXPECT_NE(0u, second);
    EXPECT_EQ("ok " + std::to_string(listened) + "," + std::to_string(first), application.ask("closedby", kGuardMs));
    EXPECT_EQ("ok err BFFA9403 with the copy's text|exit 0", application.ask("closechildren", kGuardMs));
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(second), kGuardMs));
    EXPECT_EQ("ok 00000000", application.ask("close " + std::to_string(second), kGuardMs));
    EXPECT_EQ(0, application.wait(kGuardMs));
}

// An owner that serves a session forks a worker: the worker is refused each of the owner's
// exports on the served session (served_driver's "forkowner"), ends by itself, and the owner
// serves on, to the client it had and to a new one, and stops serving by its own FreeServer.
TEST_F(ForkingApplication, AWorkerOfAnOwnerIsRefusedTheOwnersExportsAndTheOwnerServesOn) {
    qvtest::HelperProcess owner("served_driver", {});
    ASSERT_EQ("ready", owner.readLine(kGuardMs));  // a guard on a process start, not a verdict
    ViSession before = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &before));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(before, "0", 1.5));
    EXPECT_EQ("ok", owner.ask("forkowner", kGuardMs));
    ViReal64 volts = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(before, "0", 1, &volts));
    EXPECT_DOUBLE_EQ(1.5, volts);
    ViSession after = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &after));
    volts = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(after, "0", 1, &volts));
    EXPECT_DOUBLE_EQ(1.5, volts);
    EXPECT_EQ(0, qvTavrelRemote_close(after));
    EXPECT_EQ(0, qvTavrelRemote_close(before));
    // Its own FreeServer at the end of its input succeeds (status 0).
    EXPECT_EQ(0, owner.wait(kGuardMs));
}

TEST_F(ForkingApplication, AChildKeepsNoSessionTableLockOfItsKilledParent) {
    // The child becomes this process's once its parent is gone, so that it can be looked at and
    // reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    qvtest::HelperProcess application("forking_client", {});
    const std::string held = application.ask("holdtable");
    ASSERT_EQ(0u, held.rfind("ok ", 0)) << held;
    const pid_t child = static_cast<pid_t>(std::stol(held.substr(3)));
    EXPECT_EQ("held", qvtest::sessionTableLock());
    application.kill();
    EXPECT_EQ(128 + SIGKILL, application.wait());
    // Free long before the sleeping child (60 s) would end and let it go, were it the child's.
    EXPECT_TRUE(qvtest::eventually([] { return qvtest::sessionTableLock() == "free"; }, 20s));
    EXPECT_EQ(0, ::waitpid(child, nullptr, WNOHANG)) << "the child still runs";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A handler of an application that registered it before it loaded the library runs inside the
// library's own handling of the fork: a close in its prepare handler, an open in its parent
// handler, and an open in its child or prepare handler in a process that had not used the library
// are each refused with 0xBFFA9403 (an owner's function there with -52003), and GetError(0) and
// error_message give the text that says why. fork() returns, the child ends, the refused close
// left its session open, and the parent's session works on; the child of a process that had not
// used the library uses it afterwards as a process of its own, also when the refused call came
// from the prepare handler (which ran in the parent before the fork, and claimed nothing there).
struct ForkHandlerCase {
    const char* handler;
    const char* handlerLine;
    const char* forked;
    const char* after;
};

void PrintTo(const ForkHandlerCase& c, std::ostream* out) {
    *out << c.handler << " handler";
}

class ForkHandlerBeforeTheLibrary : public ForkingApplication, public ::testing::WithParamInterface<ForkHandlerCase> {};

TEST_P(ForkHandlerBeforeTheLibrary, IsRefusedAtOnceAndNoForkHangs) {
    const ForkHandlerCase& c = GetParam();
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("atfork_application", {c.handler});
    // A guard against a fork() or a child that hangs (the helper kills a child after 30 s), not a
    // verdict: the lines come at once.
    const std::string handlerLine = application.readLine(60000);
    if (handlerLine == "<timeout>") {
        application.kill();
        FAIL() << "fork() did not return within 60 s";
    }
    EXPECT_EQ(c.handlerLine, handlerLine);
    EXPECT_EQ(c.forked, application.readLine(60000));
    EXPECT_EQ(c.after, application.readLine(60000));
    EXPECT_EQ(0, application.wait());
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ForkHandlerBeforeTheLibrary,
    ::testing::Values(
        ForkHandlerCase{"prepare", "handler BFFA9403 - BFFA9403 refusal -52003 refusal", "forked 0",
                        "after 00000000 00000000 00000000 00000000"},
        ForkHandlerCase{"parent", "handler BFFA9403 0 BFFA9403 refusal -52003 refusal", "forked 0", "after 00000000 00000000 00000000"},
        ForkHandlerCase{"child", "handler BFFA9403 0 BFFA9403 refusal -52003 refusal", "forked 0 00000000 00000000 00000000",
                        "after 00000000 00000000 00000000"},
        ForkHandlerCase{"prepareopen", "handler BFFA9403 0 BFFA9403 refusal -52003 refusal",
                        "forked 0 00000000 00000000 00000000", "after 00000000 00000000 00000000"}),
    [](const ::testing::TestParamInfo<ForkHandlerCase>& info) { return std::string(info.param.handler); });

// The usual pattern of an application's own fork handlers: the prepare handler locks the
// application's mutex, and the parent and child handlers unlock it. A worker thread opens and
// closes sessions while it holds that mutex, so the prepare handler waits for a thread inside the
// library; the main thread forks. Whether the handlers were registered before the library was
// loaded (their prepare handler runs after the library's) or after it (before the library's, but
// after those of what the library loads at its first open), and whether the sessions are served
// by an owner or opened out of process: a thread inside the library waits for the fork only until
// the forking thread sleeps in such a handler, so every fork() returns, and the worker's sessions
// all open and close. The helper hands the mutex over in turns, so that each fork waits for one
// session of the worker (not for as many as the worker gets through before the woken forking
// thread runs) and every fork meets a worker inside the library.
struct HandlerPatternCase {
    const char* registered;  // "before" or "after" the library was loaded
    const char* session;     // "served" or "outofprocess"
};

void PrintTo(const HandlerPatternCase& c, std::ostream* out) {
    *out << "handlers " << c.registered << " the library, " << c.session << " sessions";
}

class ApplicationForkHandlers : public ForkingApplication, public ::testing::WithParamInterface<HandlerPatternCase> {};

TEST_P(ApplicationForkHandlers, ThatWaitForAThreadInsideTheLibraryNeverHangAFork) {
    const HandlerPatternCase& c = GetParam();
    const bool served = std::string(c.session) == "served";
    std::unique_ptr<qvtest::HelperProcess> owner;
    if (served) {
        owner = qvtest::startDemoOwner();
    } else {
        // A host process serves each session of the worker.
        qvtest::installOutOfProcessDevice();
    }
    constexpr int kForks = 10;
    qvtest::HelperProcess application(
        "atfork_application", {"worker", c.registered, served ? "SimDev1" : "OopDev",
                               served ? "DriverSetup=AutoCloseBehavior:AnyProcess" : "Simulate=1",
                               std::to_string(kForks)});
    for (int i = 1; i <= kForks; ++i) {
        // A guard against a fork() that never returns, not a verdict: each fork waits for one
        // session of the worker, which opens and closes in well under a second.
        const std::string forked = application.readLine(qvtest::kGuardMs);
        if (forked == "<timeout>") {
            application.kill();
            FAIL() << "fork " << i << " did not return within " << qvtest::kGuardMs / 1000 << " s";
        }
        EXPECT_EQ("forked " + std::to_string(i) + " 0", forked);
    }
    // Each fork waited for a session of the worker that opened and closed.
    const std::string worker = application.readLine();
    ASSERT_EQ(0u, worker.rfind("worker ", 0)) << worker;
    const size_t space = worker.find(' ', 7);
    ASSERT_NE(std::string::npos, space) << worker;
    EXPECT_LE(kForks, std::stoi(worker.substr(7, space - 7))) << worker;
    EXPECT_EQ("none", worker.substr(space + 1)) << worker;
    EXPECT_EQ(0, application.wait());
}

INSTANTIATE_TEST_SUITE_P(Pattern, ApplicationForkHandlers,
                         ::testing::Values(HandlerPatternCase{"before", "served"},
                                           HandlerPatternCase{"before", "outofprocess"},
                                           HandlerPatternCase{"after", "served"},
                                           HandlerPatternCase{"after", "outofprocess"}),
                         [](const ::testing::TestParamInfo<HandlerPatternCase>& info) {
                             return std::string(info.param.registered) + "_" + info.param.session;
                         });

}  // namespace
