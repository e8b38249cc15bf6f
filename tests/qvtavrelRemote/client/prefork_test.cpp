// A pre-forking application (helpers/prefork_application.cpp) whose forks are held up while its
// threads use the library: by glibc's wait for the lock of its list of streams, which a logging
// thread in fflush(NULL) holds, by fork handlers registered before the library in the usual
// pattern, or by a prepare handler that sleeps 15, 50 or 300 ms. Threads of the library then make
// and close descriptors during the forks. Every worker's fork is settled without the library looking
// for its copies by their kind, no worker keeps a descriptor of the library's (no socket, no file of
// the library's folders below the platform root, locked or not), so nothing the workers hold makes
// another process wait: the application's own opens and those of another process go through while
// the workers live. And every worker keeps the application's own files, which lie in the common
// application-data folder below the root.
#include "include/qvtavrelRemote.h"
#include "tests/qvtavrelRemote/client/demo_owner.h"
#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/support/qvprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// The guards of one run, all together: far beyond what its forks, cycles and opens take on a loaded
// machine (seconds), and under ThreadSanitizer too, and within the test's own limit (a long test's,
// 600 s), so that a hang shows as the step that hung.
constexpr std::chrono::seconds kRunGuard{480};

// What is left of the run's guard, in milliseconds (at least 1).
class RunGuard {
public:
    int leftMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(1, left.count()));
    }

private:
    const std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + kRunGuard;
};

// Workers per run: enough forks that held-up forks meet threads of the library at work, fewer where
// each fork is held longer; under ThreadSanitizer, where a fork takes about a second, fewer.
int workersFor(const std::string& mode) {
#if defined(__SANITIZE_THREAD__)
    constexpr int scale = 10;
#else
    constexpr int scale = 1;
#endif
    if (mode == "sleep300") {
        return std::max(4, 12 / scale);
    }
    if (mode == "sleep50") {
        return 40 / scale;
    }
    return (mode == "sleep15" ? 80 : 200) / scale;
}

std::string allZero(int count) {
    std::string statuses = "workers 0";
    for (int i = 1; i < count; ++i) {
        statuses += ",0";
    }
    return statuses;
}

ViInt32 closeNothing(ViSession) {
    return 0;
}

class PreforkingApplication : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { qvtest::installServedDevice(); }
};

TEST_P(PreforkingApplication, ItsWorkersKeepNothingThatMakesAnotherProcessWait) {
    const std::string mode = GetParam();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own fork handler takes its locks before glibc waits for the lock of the
    // list of streams; the thread in fflush(NULL) that holds that lock runs instrumented code (a
    // stream's writer, or the thread whose stream lock it waits for), which waits for those locks.
    if (mode == "flush") {
        GTEST_SKIP() << "fork with fflush(NULL) in another thread deadlocks inside ThreadSanitizer";
    }
#endif
    const RunGuard guard;
    const int workers = workersFor(mode);
    auto owner = qvtest::startDemoOwner();
    qvtest::HelperProcess application("prefork_application", {mode, std::to_string(workers)});
    const std::string forked = application.readLine(guard.leftMs());
    ASSERT_NE("<timeout>", forked) << "the forks and the opening threads' cycles did not end within the guard";
    long cycles = 0;
    char failure[32] = "";
    EXPECT_TRUE(std::sscanf(forked.c_str(), "forked %ld %31s", &cycles, failure) == 2 && cycles > 0 &&
                std::string(failure) == "none")
        << forked;

    // While the workers live: the application's own sessions, and another process's. (A worker
    // that kept the lock of the named objects' gate would hold every open back until it ended.)
    EXPECT_EQ("after 5 none", application.ask("after", std::min(guard.leftMs(), qvtest::kGuardMs)));
    qvTavrelRemote_SetCloseFunctionPointer(closeNothing);
    for (const char* options : {"Simulate=1", "DriverSetup=AutoCloseBehavior:AnyProcess"}) {
        ViSession vi = 0;
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, options, &vi)) << options;
        ViReal64 volts = -1;
        EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "0", 1, &volts)) << options;
        EXPECT_EQ(0, qvTavrelRemote_close(vi)) << options;
    }

    application.send("end");
    EXPECT_EQ(allZero(workers), application.readLine(guard.leftMs()))
        << "a worker's number names the first socket, or file of the library's folders below the root, that it "
           "held; 253: it had lost one of the application's own files; 249: the library looked for its copies "
           "by their kind";
    int late = -1, journal = -1;
    const std::string counts = application.readLine(guard.leftMs());
    ASSERT_EQ(2, std::sscanf(counts.c_str(), "late %d journal %d", &late, &journal)) << counts;
    EXPECT_EQ(workers, journal) << "every worker writes a line to the application's journal";
    // The forks are held up while threads of the library work: some of them let those threads go
    // on, which is what the test is about.
    EXPECT_GT(late, 0) << counts;
    EXPECT_EQ(0, application.wait());
}

INSTANTIATE_TEST_SUITE_P(HeldUpBy, PreforkingApplication,
                         ::testing::Values("flush", "handlers", "sleep15", "sleep50", "sleep300"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
