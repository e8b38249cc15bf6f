// Events and waits of the platform layer.
#include "platform/win32/win32.h"
#include "platform/win32/layer/kernel.h"
#include "tests/support/handle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using HandleGuard = qvtest::Handle;

TEST(Waits, ManualResetEventStaysSignalledAutoResetIsConsumed) {
    HandleGuard manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HandleGuard autoReset(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    // A manual-reset event stays signalled across successful waits. An auto-reset event is
    // consumed by the first one.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual.h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual.h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(autoReset.h, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(autoReset.h, 0));
    ASSERT_TRUE(ResetEvent(manual.h));
    // A 10 ms timeout shows that, after ResetEvent, the manual event stays unsignalled for a real
    // wait and not just a zero-time poll.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual.h, 10));
}

TEST(Waits, MultipleReturnsLowestSignalledIndexAndConsumesOnlyIt) {
    HandleGuard a(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HandleGuard b(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    HandleGuard c(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    HANDLE hs[] = {a.h, b.h, c.h};
    // a is unset while b and c are set. A wait-any returns index 1, the lowest signalled one, and
    // consumes only b.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, hs, FALSE, 0));
    // c was not consumed by the first wait.
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, hs, FALSE, 0));
    // Both set events have now been consumed, so the same wait times out.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, hs, FALSE, 0));
}

TEST(Waits, SetFromAnotherThreadWakesTheWaiter) {
    HandleGuard e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // The thread may set the event before or after the wait begins. Either way the wait returns,
    // because an auto-reset event stays signalled until a wait consumes it.
    std::thread t([&] { SetEvent(e.h); });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e.h, INFINITE));
    t.join();
}

TEST(Waits, SetEventMadeToFailOnOneThreadFailsThereAloneAndOnlyAsOftenAsAsked) {
    HandleGuard mine(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HandleGuard theirs(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // The hook applies to the calling thread only, and 2 is the number of calls that fail. A
    // failed SetEvent reports the chosen error and leaves the event unsignalled. The third call
    // succeeds.
    qvplatform::testhooks::failSetEventOnThisThread(2, ERROR_ACCESS_DENIED);
    BOOL set = FALSE;
    std::thread other([&] { set = SetEvent(theirs.h); });
    other.join();
    EXPECT_TRUE(set) << "another thread's call";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(theirs.h, 0));
    for (int i = 0; i < 2; ++i) {
        // Clearing the error first proves that the failing call itself set ERROR_ACCESS_DENIED.
        SetLastError(0);
        EXPECT_FALSE(SetEvent(mine.h)) << i;
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << i;
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(mine.h, 0)) << i;
    }
    EXPECT_TRUE(SetEvent(mine.h));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mine.h, 0));
}

TEST(Waits, CurrentProcessPseudoHandleIsAcceptedButNeverSignalled) {
    HandleGuard e(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE both[] = {GetCurrentProcess(), e.h};
    // The process pseudo handle is accepted in the array but never signalled, so the event at
    // index 1 wins. Alone, the pseudo handle times out after 20 ms.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
    HANDLE alone[] = {GetCurrentProcess()};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(1, alone, FALSE, 20));
}

TEST(Waits, SixtyFourHandlesAreAcceptedSixtyFiveRefused) {
    std::vector<HANDLE> hs;
    for (int i = 0; i < 65; ++i) {
        // Only handle 63, the last one within the 64-handle limit, is signalled. Success therefore
        // shows that the 64th entry is really examined.
        hs.push_back(CreateEventA(nullptr, TRUE, i == 63, nullptr));
    }
    EXPECT_EQ(WAIT_OBJECT_0 + 63, WaitForMultipleObjects(64, hs.data(), FALSE, 0));
    SetLastError(0);
    // 65 handles are refused with ERROR_INVALID_PARAMETER before any handle is looked at.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(65, hs.data(), FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // These handles were made without the guard, so they are closed here by hand.
    for (HANDLE h : hs) {
        CloseHandle(h);
    }
}

TEST(Waits, NullUnknownAndClosedHandlesFailWithInvalidHandle) {
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // A null handle, an arbitrary value and an already closed handle all fail the same way.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x7777), closed}) {
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(h, 0));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    // Closing the same handle a second time also reports ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Waits, NamedEventIsSharedAndReportsAlreadyExists) {
    HandleGuard first(CreateEventA(nullptr, TRUE, FALSE, "evt"));
    // The first create of a name reports ERROR_SUCCESS. The second returns a distinct handle to
    // the same event, with ERROR_ALREADY_EXISTS, so a set through first is seen through second.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    HandleGuard second(CreateEventA(nullptr, TRUE, FALSE, "evt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    ASSERT_NE(first.h, second.h);
    SetEvent(first.h);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.h, 0));
}

}  // namespace
