// Thread-local storage slots.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ThreadLocalStorage, EachThreadSeesItsOwnValue) {
    const DWORD index = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, index);
    int mine = 0;
    int theirs = 0;
    // Seeds the last error with a nonzero value, so the check below shows that a successful
    // TlsGetValue resets it to ERROR_SUCCESS even when the value it returns is null.
    SetLastError(99);
    EXPECT_EQ(nullptr, TlsGetValue(index));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());  // a stored null, not a failure
    ASSERT_TRUE(TlsSetValue(index, &mine));

    // Starts at &mine rather than null, so the null expected afterwards proves the new thread read
    // its own empty copy of the slot.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    std::thread([&] {
        seenBefore = TlsGetValue(index);
        TlsSetValue(index, &theirs);
        seenAfter = TlsGetValue(index);
    }).join();
    EXPECT_EQ(nullptr, seenBefore);
    EXPECT_EQ(&theirs, seenAfter);
    // The other thread's TlsSetValue left this thread's value in the same slot untouched.
    EXPECT_EQ(&mine, TlsGetValue(index));
    EXPECT_TRUE(TlsFree(index));
}

TEST(ThreadLocalStorage, FreedSlotIsRefusedAndReadsNullWhenAllocatedAgain) {
    const DWORD index = TlsAlloc();
    int value = 0;
    ASSERT_TRUE(TlsSetValue(index, &value));
    ASSERT_TRUE(TlsFree(index));
    // Cleared first, so the error checked next can only come from TlsGetValue on the freed index.
    SetLastError(0);
    EXPECT_EQ(nullptr, TlsGetValue(index));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(TlsSetValue(index, &value));
    EXPECT_FALSE(TlsFree(index));

    // The lowest free slot is handed out again, cleared in every thread.
    EXPECT_EQ(index, TlsAlloc());
    // Null although &value was stored before TlsFree, so freeing clears the slot.
    EXPECT_EQ(nullptr, TlsGetValue(index));
    TlsFree(index);
}

TEST(ThreadLocalStorage, SlotsRunOutAndOutOfRangeIndexesAreRefused) {
    std::vector<DWORD> slots;
    // Allocates until refused; the bound of 5000 stops the loop if the slots never run out.
    for (;;) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        slots.push_back(index);
        ASSERT_LT(slots.size(), 5000u);
    }
    // Exactly 1088 slots exist while this test runs, so the next index, 1088, is the first one out
    // of range.
    EXPECT_EQ(1088u, slots.size());
    for (DWORD index : {1088u, TLS_OUT_OF_INDEXES}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, TlsGetValue(index));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_FALSE(TlsSetValue(index, nullptr));
    }
    // Every slot is freed again so that later tests in the process can still allocate.
    for (DWORD index : slots) {
        TlsFree(index);
    }
}

}  // namespace
