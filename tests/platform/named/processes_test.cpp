// Handles to other processes: whether a process still runs, its exit code, and waits for its end.
#include "platform/win32/layer/kernel.h"
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "tests/support/handle.h"
#include "tests/support/qvprocess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ChildProcess = qvtest::HelperProcess;

using Handle = qvtest::Handle;

DWORD exitCodeOf(HANDLE process) {
    DWORD code = 0xDEADu;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

// Handles with pidfds, and by the process id where the system gives no pidfds: the same answers.
class ProcessHandles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { qvplatform::testhooks::usePidfds(GetParam()); }
    void TearDown() override { qvplatform::testhooks::usePidfds(true); }
};

INSTANTIATE_TEST_SUITE_P(Processes, ProcessHandles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Pidfd" : "ById";
                         });

TEST_P(ProcessHandles, ALiveProcessIsStillActiveUntilItIsKilled) {
    ChildProcess child("qvtest_named_helper", {"sleep"});
    ASSERT_EQ("ready", child.readLine());
    Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid())));
    ASSERT_NE(nullptr, p.h);
    EXPECT_EQ(STILL_ACTIVE, exitCodeOf(p.h));
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HANDLE both[] = {event.h, p.h};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 0));
    child.kill();
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, qvtest::kGuardMs));
    EXPECT_EQ(128u + 9u, exitCodeOf(p.h));  // a child not reaped yet: its real end
    EXPECT_EQ(128 + 9, child.wait());
    EXPECT_EQ(128u + 9u, exitCodeOf(p.h));
}

TEST_P(ProcessHandles, AnEndedProcessKeepsItsExitCodeAndItsIdBecomesUnknown) {
    ChildProcess child("qvtest_named_helper", {"exit", "7"});
    // Opened while it runs or while it has ended but is not reaped: both are a process.
    Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid())));
    ASSERT_NE(nullptr, p.h);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.h, qvtest::kGuardMs));
    EXPECT_EQ(7u, exitCodeOf(p.h));
    EXPECT_EQ(7, child.wait());
    EXPECT_EQ(7u, exitCodeOf(p.h));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.h, 0));
    // Reaped: the id names no process any more.
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid())));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Processes, IdsThatNameNoProcessAreInvalidParameters) {
    for (DWORD pid : {0u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
}

TEST(Processes, ThisProcessRunsAndHandlesOfOtherKindsAreRefused) {
    Handle self(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
    ASSERT_NE(nullptr, self.h);
    EXPECT_EQ(STILL_ACTIVE, exitCodeOf(self.h));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(self.h, 10));
    EXPECT_EQ(STILL_ACTIVE, exitCodeOf(GetCurrentProcess()));

    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD code = 0;
    for (HANDLE h : {event.h, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7770)}) {
        SetLastError(0);
        EXPECT_FALSE(GetExitCodeProcess(h, &code));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
}

}  // namespace
