// An application that uses the library and forks, as a pre-forking server forks its workers
// (helpers/forking_client.cpp). Each child is a copy of a process whose library state exists:
// every call it makes is refused at once with 0xBFFA9403 (the server exports with -52003) and the
// text that says why, none hangs, whatever the parent's threads held at the fork, and the child
// ends by itself. The parent's session is untouched: it answers, its own close ends its
// listener, and another process's open still has it closed through the parent's close function.
// And a child keeps none of its parent's machine-wide locks once the parent is gone.
#include "include/qvtavrelRemote.h"
#include "tests/qvtavrelRemote/client/demo_owner.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/qvtavrelRemote/session_table_lock.h"
#include "tests/support/eventually.h"
#include "tests/support/qvprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

class ForkingApplication : public ::testing::Test {
protected:
    void SetUp() override { qvtest::installServedDevice(); }

    // Opens a session of SimDev1's channels 0,1 in `application`: its handle, or 0 after a
    // failure (reported).
    static ViSession openIn(qvtest::HelperProcess& application, const std::string& options) {
        const std::string answer = application.ask("open SimDev1 0,1 " + options);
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
    // ThreadSanitizer a fork and an exit take about a second each.
    EXPECT_EQ("ok", application.ask("forkcalls 60 " + std::to_string(vi), 300000));
    const std::string quiet = application.ask("quiet");
    EXPECT_EQ(0u, quiet.rfind("ok ", 0)) << quiet;
    EXPECT_EQ(" 0", quiet.substr(quiet.rfind(' '))) << "calls of the application that failed meanwhile: " << quiet;
    EXPECT_EQ("ok 00000000", application.ask("measure " + std::to_string(vi)));

    // Another process's open of the same channels has the application close its session.
    ASSERT_EQ(0, qvTavrelRemote_SetCloseFunctionPointer(closeNothing));
    ViSession mine = 0;
    EXPECT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "", &mine));
    EXPECT_EQ("ok " + std::to_string(vi), application.ask("closedby"));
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

}  // namespace
