// An application's own stdio: its threads may hold glibc's stdio locks for as long as they like
// (a getchar() that waits for a line, a flockfile, a write to a full pipe), and fflush(NULL) holds
// the lock of the list of streams all that time. The library serves, calls and closes all the
// same.
#include "include/qvtavrelRemote.h"
#include "tests/qvtavrelRemote/client/demo_owner.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/qvtavrelRemote/outofprocess_device.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"
#include "tests/support/qvprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

// The guard on each answer of a helper: far above what its calls take on a loaded machine (a
// session opened and closed in milliseconds), and far below a client's 60 s wait for a reply.
constexpr int kAnswerGuardMs = 30000;

class ApplicationStdio : public ::testing::Test {
protected:
    void SetUp() override { qvtest::installServedDevice(); }
};

// An owner shaped like the README's: its main thread waits in getchar(), and another of its
// threads sits in fflush(NULL), which holds the stream list's lock while it waits for stdin's.
// A client that opened before the flush and one that opens during it are both served, and the
// owner stops serving in order at the end of its input.
TEST_F(ApplicationStdio, AnOwnerWhoseThreadsHoldStdioLocksServesItsClients) {
    qvtest::HelperProcess owner("stdio_application", {"owner"});
    ASSERT_EQ("ready", owner.readLine());
    ViSession before = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &before));
    ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(before, "0", 1.5));

    ::kill(owner.pid(), SIGUSR1);
    const std::string flushing = owner.readLine();
    ASSERT_EQ(0u, flushing.rfind("flushing ", 0)) << flushing;
    const pid_t flusher = static_cast<pid_t>(std::stol(flushing.substr(9)));
    // A guard, not a verdict: the flush waits for stdin's lock at once.
    ASSERT_TRUE(qvtest::eventually([&] { return qvtest::threadSleeps(owner.pid(), flusher); }))
        << "the owner's flush never waited";

    ViReal64 volts = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(before, "0", 1, &volts));
    EXPECT_DOUBLE_EQ(1.5, volts);
    ViSession during = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &during));
    volts = 0;
    EXPECT_EQ(0, qvTavrelRemote_Measure(during, "0", 1, &volts));
    EXPECT_DOUBLE_EQ(1.5, volts);
    EXPECT_EQ(0, qvTavrelRemote_close(during));
    EXPECT_EQ(0, qvTavrelRemote_close(before));
    // Still in its flush: the owner served all of the above while it waited.
    EXPECT_TRUE(qvtest::threadSleeps(owner.pid(), flusher));

    // At the end of its input, its getchar() returns, the flush ends, and its FreeServer succeeds.
    EXPECT_EQ(0, owner.wait());
    EXPECT_EQ("freed 00000000", owner.readLine());
}

// A client's sessions, served by an owner or opened out of process.
struct ClientCase {
    const char* sessions;  // "served" or "outofprocess"
};

void PrintTo(const ClientCase& c, std::ostream* out) {
    *out << c.sessions << " sessions";
}

class ApplicationStdioClient : public ApplicationStdio, public ::testing::WithParamInterface<ClientCase> {
protected:
    // Starts what serves the case's sessions; the device and options that open one.
    void serve() {
        if (std::string(GetParam().sessions) == "served") {
            owner_ = qvtest::startDemoOwner();
            device_ = "SimDev1";
        } else {
            qvtest::installOutOfProcessDevice();
            device_ = "OopDev";
        }
    }

    // Runs the helper's case and gives its answer, past the lines it says of each session on the
    // way (each guarded on its own); a helper that hangs is killed.
    std::string run(const std::vector<std::string>& args) {
        qvtest::HelperProcess application("stdio_application", args);
        std::string line = application.readLine(kAnswerGuardMs);
        while (line.rfind("session ", 0) == 0) {
            line = application.readLine(kAnswerGuardMs);
        }
        if (line == "<timeout>") {
            application.kill();
        }
        EXPECT_EQ(line == "<timeout>" ? 128 + SIGKILL : 0, application.wait());
        return line;
    }

    std::string device_;

private:
    std::unique_ptr<qvtest::HelperProcess> owner_;
};

// glibc's fflush(NULL) takes the list's lock first and a stream's lock second. A close made while
// the application holds stdout's lock (flockfile) must not wait for the list's lock, which a
// thread in fflush(NULL) holds meanwhile: that would be a deadlock.
TEST_P(ApplicationStdioClient, ClosesWhileItHoldsStdoutAndAnotherThreadFlushes) {
    serve();
    EXPECT_EQ("closed 5 none", run({"lockedclose", device_, "Simulate=1", "5"}))
        << "<timeout>: a close that waited for the stream list's lock";
}

// A thread of the client sits in fflush(NULL), writing to a pipe that nobody reads (a stalled log
// reader): it holds the stream list's lock for as long as the pipe stays full. The client calls,
// opens and closes meanwhile, and an open that fails gets its error text (its first open, which
// makes the session table's lock file, a stdio stream, came before).
TEST_P(ApplicationStdioClient, UsesSessionsWhileAnotherThreadIsStuckWritingToAFullPipe) {
    serve();
    EXPECT_EQ("done 00000000 00000000 00000000 00000000 00000000 explained stuck", run({"fullpipe", device_, "Simulate=1"}))
        << "<timeout>: a call that waited for the stream list's lock";
}

INSTANTIATE_TEST_SUITE_P(Sessions, ApplicationStdioClient,
                         ::testing::Values(ClientCase{"served"}, ClientCase{"outofprocess"}),
                         [](const ::testing::TestParamInfo<ClientCase>& info) {
                             return std::string(info.param.sessions);
                         });

}  // namespace
