// Interlocked operations and the interlocked singly linked list, alone and under contention.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Increment and decrement return the new value. Exchange-add and exchange return the value held
// before the call.
TEST(Interlocked, ResultsFollowWindows) {
    LONG volatile v = 5;
    EXPECT_EQ(6, InterlockedIncrement(&v));
    EXPECT_EQ(5, InterlockedDecrement(&v));
    EXPECT_EQ(5, InterlockedExchangeAdd(&v, 10));  // the value before
    // Returns the 15 left by the exchange-add and stores 1.
    EXPECT_EQ(15, InterlockedExchange(&v, 1));
    // Compare-exchange returns the value found, whether or not it stored.
    EXPECT_EQ(1, InterlockedCompareExchange(&v, 7, 2));
    EXPECT_EQ(1, v);
    // The comparand 1 now matches, so 7 is stored and the old 1 returned.
    EXPECT_EQ(1, InterlockedCompareExchange(&v, 7, 1));
    EXPECT_EQ(7, v);
    LONG volatile top = INT32_MAX;
    EXPECT_EQ(INT32_MIN, InterlockedIncrement(&top));  // wraps as on Windows

    // Starting at 2^32 - 1 checks that the 64-bit forms carry into the high word: adding 1 gives
    // 0x100000000.
    LONGLONG volatile w = 0xFFFFFFFFll;
    EXPECT_EQ(0x100000000ll, InterlockedIncrement64(&w));
    EXPECT_EQ(0xFFFFFFFFll, InterlockedDecrement64(&w));
    EXPECT_EQ(0xFFFFFFFFll, InterlockedExchange64(&w, -1));
    EXPECT_EQ(-1, InterlockedCompareExchange64(&w, 3, -1));
    EXPECT_EQ(3, w);

    int a = 0;
    int b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(&a, InterlockedExchangePointer(&p, &b));
    // p holds &b, so the comparand &a fails and p is unchanged. The comparand &b then matches and
    // stores &a.
    EXPECT_EQ(&b, InterlockedCompareExchangePointer(&p, &a, &a));
    EXPECT_EQ(&b, p);
    EXPECT_EQ(&b, InterlockedCompareExchangePointer(&p, &a, &b));
    EXPECT_EQ(&a, p);
}

TEST(Interlocked, NoUpdateIsLostUnderContention) {
    LONG volatile counter = 0;
    LONGLONG volatile sum = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&counter);
                // A plain read only seeds the loop. If it is stale, the compare-exchange fails,
                // returns the current value and the loop tries once more.
                LONGLONG seen = sum;
                for (;;) {  // a compare-exchange loop, as callers write them
                    const LONGLONG found = InterlockedCompareExchange64(&sum, seen + 3, seen);
                    if (found == seen) {
                        break;
                    }
                    seen = found;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads × 20000 rounds give 80000 increments and 240000 added to sum if no update was
    // lost.
    EXPECT_EQ(kThreads * kRounds, counter);
    EXPECT_EQ(3ll * kThreads * kRounds, sum);
}

struct Item {
    SLIST_ENTRY entry;  // first member: an entry pointer is the item's pointer
    int id = 0;
    // Set while an item is popped, so that one item handed out to two threads at once is caught.
    std::atomic<bool> taken{false};
};

TEST(InterlockedSList, IsALastInFirstOutStackWithDepth) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    EXPECT_EQ(nullptr, InterlockedPopEntrySList(&head));
    EXPECT_EQ(0, QueryDepthSList(&head));

    Item items[3];
    EXPECT_EQ(nullptr, InterlockedPushEntrySList(&head, &items[0].entry));
    // A push returns the entry that was first before it, and nullptr for an empty list.
    EXPECT_EQ(&items[0].entry, InterlockedPushEntrySList(&head, &items[1].entry));  // the previous first
    InterlockedPushEntrySList(&head, &items[2].entry);
    EXPECT_EQ(3, QueryDepthSList(&head));
    // Last in, first out: the entry pushed last comes back first.
    EXPECT_EQ(&items[2].entry, InterlockedPopEntrySList(&head));
    EXPECT_EQ(2, QueryDepthSList(&head));

    // A flush takes the whole chain at once and empties the head. The chain keeps stack order,
    // newest first.
    PSLIST_ENTRY all = InterlockedFlushSList(&head);
    EXPECT_EQ(0, QueryDepthSList(&head));
    EXPECT_EQ(nullptr, InterlockedPopEntrySList(&head));
    ASSERT_EQ(&items[1].entry, all);
    ASSERT_EQ(&items[0].entry, all->Next);
    EXPECT_EQ(nullptr, all->Next->Next);
}

TEST(InterlockedSList, EveryEntryIsHeldByOneThreadAtATimeUnderContention) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    constexpr int kItems = 64;
    std::vector<Item> items(kItems);
    for (int i = 0; i < kItems; ++i) {
        items[i].id = i;
        InterlockedPushEntrySList(&head, &items[i].entry);
    }
    std::atomic<int> doubleTakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The cast is valid because entry is Item's first member.
                auto* item = reinterpret_cast<Item*>(InterlockedPopEntrySList(&head));
                if (item == nullptr) {
                    continue;
                }
                // exchange sets the flag and reports whether it was already set.
                if (item->taken.exchange(true)) {
                    ++doubleTakes;  // another thread holds it too: the list handed it out twice
                }
                // The flag is cleared before the push, because once the item is back on the list
                // another thread may pop it at once.
                item->taken = false;
                InterlockedPushEntrySList(&head, &item->entry);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, doubleTakes.load());
    // Every popped item was pushed back, so all 64 remain, each exactly once, as the set of ids
    // confirms.
    EXPECT_EQ(kItems, QueryDepthSList(&head));
    std::set<int> ids;
    for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e != nullptr; e = e->Next) {
        ids.insert(reinterpret_cast<Item*>(e)->id);
    }
    EXPECT_EQ(static_cast<size_t>(kItems), ids.size());
}

}  // namespace
