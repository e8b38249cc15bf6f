// Critical sections of the platform library, the critical-section object and the scope guards.
#include "foundation/qvploma/Guards.h"
#include "foundation/qvploma/Snippetry.h"
#include "foundation/qvploma/quarks/synchronization.h"
#include "platform/win32/layer/threads.h"
#include "platform/win32/win32.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using nQVPLOMAS100::tStatus;

// Whether another thread could enter the section now.
bool freeForOthers(CRITICAL_SECTION* section) {
    // The attempt runs on a new thread because a critical section is recursive, so the owning
    // thread itself would always get in. Joining before the return makes entered safe to read.
    bool entered = false;
    std::thread([&] {
        entered = TryEnterCriticalSection(section) != FALSE;
        if (entered) {
            LeaveCriticalSection(section);
        }
    }).join();
    return entered;
}

TEST(PlatformCriticalSection, InitialisesOnlyWithoutErrorAndDeletesOnlyWhatItInitialised) {
    qvploma::CriticalSection record;
    tStatus status;
    qvploma::initCriticalSection(record, status);
    ASSERT_TRUE(record.initialised);
    EXPECT_EQ(0, status.code);
    EnterCriticalSection(&record.section);
    EXPECT_FALSE(freeForOthers(&record.section));
    LeaveCriticalSection(&record.section);
    qvploma::deleteCriticalSection(&record);
    EXPECT_FALSE(record.initialised);
    // The second delete finds the flag clear and does nothing, and a null record is accepted as
    // well.
    qvploma::deleteCriticalSection(&record);  // nothing left to delete
    qvploma::deleteCriticalSection(nullptr);

    qvploma::CriticalSection skipped;
    // Setting the flag beforehand shows that init clears it when it is skipped for an error
    // already held, so a later delete leaves the untouched section alone.
    skipped.initialised = true;
    tStatus failed;
    failed.setCode(-5, "c", "f", 1);
    qvploma::initCriticalSection(skipped, failed);
    EXPECT_FALSE(skipped.initialised);
    EXPECT_EQ(-5, failed.code);
    qvploma::deleteCriticalSection(&skipped);
}

TEST(PlatformCriticalSection, ExhaustedMemoryIsReportedAndLeavesTheFlagClear) {
    qvploma::CriticalSection record;
    tStatus status;
    // The hook makes the next initialisation fail as it would on exhausted memory. The flag stays
    // clear, so the delete that follows does nothing.
    qvplatform::testhooks::failNextCriticalSectionInitialization();
    qvploma::initCriticalSection(record, status);
    EXPECT_FALSE(record.initialised);
    EXPECT_EQ(-52000, status.code);
    EXPECT_STREQ("qvtavrelR", status.component);
    EXPECT_NE(nullptr, std::strstr(status.file, "qvploma/quarks/synchronization"));
    qvploma::deleteCriticalSection(&record);
}

TEST(CriticalSectionObject, LocksRecursivelyAndExcludesOtherThreads) {
    // Allocated with new and held through the base pointer, so the delete at the end goes through
    // the base.
    Snippetry::CqvSyncObject* lock = new Snippetry::CqvCS;
    auto* cs = static_cast<Snippetry::CqvCS*>(lock);
    EXPECT_EQ(0, lock->attribute());
    lock->setAttribute(5);
    EXPECT_EQ(5, lock->attribute());

    EXPECT_TRUE(lock->lock(0));  // the time-out is not a limit
    // A second lock by the same thread succeeds, and two unlocks are then needed before another
    // thread can enter.
    EXPECT_TRUE(lock->lock(0));
    EXPECT_FALSE(freeForOthers(cs->section()));
    lock->unlock();
    EXPECT_FALSE(freeForOthers(cs->section()));
    lock->unlock();
    EXPECT_TRUE(freeForOthers(cs->section()));
    delete lock;  // through the base: the section is deleted and freed
}

TEST(ScopeGuards, LeaveCriticalSectionGuardLeavesAlsoWhenAnExceptionPasses) {
    Snippetry::CqvCS lock;
    CRITICAL_SECTION* held = lock.section();
    try {
        EnterCriticalSection(held);
        // The guard takes the address of the pointer variable. At scope end it leaves whatever
        // section the variable points to at that moment, and leaves nothing when it is null.
        Snippetry::leaveCriticalSectionGuard guard(&held);
        throw std::runtime_error("fails while holding the section");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(freeForOthers(lock.section()));

    // A scope that hands the held section on clears the variable: the guard leaves nothing.
    CRITICAL_SECTION* handedOn = lock.section();
    {
        EnterCriticalSection(handedOn);
        Snippetry::leaveCriticalSectionGuard guard(&handedOn);
        handedOn = nullptr;
    }
    // The section is still held by this thread, so it has to be left by hand.
    EXPECT_FALSE(freeForOthers(lock.section()));
    LeaveCriticalSection(lock.section());
}

// Counts live instances. The virtual destructor lets a delete through a Counted pointer run
// DerivedCounted's destructor too.
struct Counted {
    static int alive;
    Counted() { ++alive; }
    virtual ~Counted() { --alive; }
};
int Counted::alive = 0;
struct DerivedCounted : Counted {
    std::string payload = std::string(100, 'x');  // freed only through the virtual destructor
};

TEST(ScopeGuards, FlagObjectAndStreamGuardsActAtScopeEnd) {
    bool flag = true;
    try {
        // The flag is cleared at scope exit, also while an exception is unwinding the scope.
        clearFlagGuard guard(flag);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(flag);

    { deletePolymorphic<Counted> guard(new DerivedCounted); }
    EXPECT_EQ(0, Counted::alive);
    { deletePolymorphic<Counted> guard(nullptr); }
    Counted* kept = nullptr;
    {
        deletePolymorphic<Counted> guard(new DerivedCounted);
        // release takes the object back out of the guard, so nothing is deleted at scope end and
        // one object stays alive until it is deleted by hand.
        kept = guard.release();
    }
    EXPECT_EQ(1, Counted::alive);
    delete kept;

    const std::string path = qvtest::root() + "/guarded.txt";
    {
        // The stream is closed at scope exit, and a null stream is accepted too.
        crt::fcloseGuard guard(std::fopen(path.c_str(), "wb"));
        ASSERT_NE(nullptr, guard.get());
        std::fputs("written through the stream", guard.get());
    }
    EXPECT_EQ("written through the stream", qvtest::readFile(path));  // closed, hence flushed
    { crt::fcloseGuard guard(nullptr); }

    // A block of the system freed by its guard (a leak would fail the sanitized run).
    { crt::localFreeGuard guard(LocalAlloc(LPTR, 64)); }
    { crt::localFreeGuard guard(nullptr); }
}

}  // namespace
