// Critical sections: recursive ownership per thread, exclusion under contention, TryEnter and
// initialisation failures.
#include "platform/win32/layer/threads.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace {

struct Section {
    CRITICAL_SECTION cs;
    Section() {
        InitializeCriticalSection(&cs);
    }
    ~Section() {
        DeleteCriticalSection(&cs);
    }
};

TEST(CriticalSections, OwnerReentersAndOthersWaitUntilTheLastLeave) {
    Section section;
    const HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> tryResult{-1};

    EnterCriticalSection(&section.cs);
    EnterCriticalSection(&section.cs);
    ASSERT_TRUE(TryEnterCriticalSection(&section.cs));  // the owner's try recurses too
    EXPECT_EQ(3, section.cs.recursionCount);
    EXPECT_EQ(GetCurrentThreadId(), section.cs.owningThread);

    std::thread other([&] {
        tryResult = TryEnterCriticalSection(&section.cs);
        EnterCriticalSection(&section.cs);
        SetEvent(entered);
        LeaveCriticalSection(&section.cs);
    });
    LeaveCriticalSection(&section.cs);
    LeaveCriticalSection(&section.cs);
    // Still held once: the other thread neither got it by trying nor by waiting. (Under load it
    // may not have tried yet when the wait ends: its try is awaited before it is judged.)
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(entered, 50));
    for (int i = 0; i < 2000 && tryResult.load() == -1; ++i) {
        Sleep(1);
    }
    EXPECT_EQ(FALSE, tryResult.load());
    // A leave by a thread that does not own the section changes nothing.
    std::thread([&] { LeaveCriticalSection(&section.cs); }).join();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(entered, 10));

    LeaveCriticalSection(&section.cs);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, INFINITE));
    other.join();
    EXPECT_EQ(0, section.cs.recursionCount);
    EXPECT_EQ(0u, section.cs.owningThread);
    CloseHandle(entered);
}

TEST(CriticalSections, NestedEntriesExcludeOtherThreadsUnderContention) {
    Section section;
    long counter = 0;  // guarded by the section only
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&section.cs);
                const long seen = counter;
                if (TryEnterCriticalSection(&section.cs)) {
                    counter = seen + 1;
                    LeaveCriticalSection(&section.cs);
                }
                LeaveCriticalSection(&section.cs);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(kThreads * kRounds, counter);
}

TEST(CriticalSections, TryEnterSucceedsOnceTheOwnerLeft) {
    Section section;
    std::thread([&] { EnterCriticalSection(&section.cs); LeaveCriticalSection(&section.cs); }).join();
    EXPECT_TRUE(TryEnterCriticalSection(&section.cs));
    LeaveCriticalSection(&section.cs);
}

TEST(CriticalSections, InitialisationFailureIsReportedAndLeavesTheSectionUnset) {
    CRITICAL_SECTION cs{};
    qvplatform::testhooks::failNextCriticalSectionInitialization();
    EXPECT_THROW(InitializeCriticalSection(&cs), std::bad_alloc);
    EXPECT_EQ(nullptr, cs.impl);

    qvplatform::testhooks::failNextCriticalSectionInitialization();
    SetLastError(0);
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_EQ(nullptr, cs.impl);

    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(nullptr, cs.impl);
    DeleteCriticalSection(&cs);  // a second delete is harmless
}

}  // namespace
