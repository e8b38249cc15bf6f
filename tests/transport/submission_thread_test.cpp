// The overlapped submission thread: calls are issued at once by the one thread, so a cancel that
// it issues reaches the operations it issued (and only those), and it restarts after the last
// user released it.
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"
#include "transport/TOverlappedSubmissionThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qvtransport;

namespace {

TEST(SubmissionThread, IssuesAtOnceAndItsCancelReachesWhatItIssued) {
    const std::string name = "\\\\.\\pipe\\" + qvtest::uniqueName("submit");
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0, 0, nullptr);
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);

    for (int round = 0; round < 2; ++round) {  // the second round runs on a new thread
        TOverlappedSubmissionThread* thread = TOverlappedSubmissionThread::acquire();
        char buffer[8];
        TOverlappedRequest read;
        read.action = kActionRead;
        read.pipe = server;
        read.buffer = buffer;
        read.length = sizeof buffer;
        read.overlapped.hEvent = event;
        read.success = 0;
        thread->submit(read);
        EXPECT_FALSE(read.success);
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.lastError);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));  // issuing reset it

        EXPECT_TRUE(CancelIo(server));  // this thread issued nothing
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(server, &read.overlapped, &n, FALSE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());

        TOverlappedRequest cancel;
        cancel.action = kActionCancelIo;
        cancel.pipe = server;
        thread->submit(cancel);
        EXPECT_TRUE(cancel.success);
        EXPECT_FALSE(GetOverlappedResult(server, &read.overlapped, &n, TRUE));
        EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
        TOverlappedSubmissionThread::release();
    }
    CloseHandle(event);
    CloseHandle(client);
    CloseHandle(server);
}

// After serving, the thread looks for further requests for a while before it sleeps, and
// submitters spin while it is awake: requests that come back to back, in bursts from several
// threads, and after pauses that let it fall asleep are all served.
TEST(SubmissionThread, ServesEveryRequestWhetherItIsAwakeOrAsleep) {
    const std::string name = "\\\\.\\pipe\\" + qvtest::uniqueName("burst");
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 0, 0, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    TOverlappedSubmissionThread* thread = TOverlappedSubmissionThread::acquire();
    std::atomic<int> served{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            TOverlappedRequest cancel;
            cancel.action = kActionCancelIo;
            cancel.pipe = server;
            for (int i = 0; i < 200; ++i) {
                cancel.success = FALSE;
                thread->submit(cancel);
                if (cancel.success) {
                    ++served;
                }
                if ((i + t) % 50 == 0) {
                    Sleep(1);  // long enough for the thread to go to sleep
                }
            }
        });
    }
    for (auto& s : submitters) {
        s.join();
    }
    EXPECT_EQ(800, served.load());
    TOverlappedSubmissionThread::release();
    CloseHandle(server);
}

}  // namespace
