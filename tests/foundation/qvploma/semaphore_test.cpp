// Machine-wide semaphores of the platform library.
#include "foundation/qvploma/protons/synchronization/tSemaphore.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using nQVPLOMAS100::tStatus;
using qvtavrelremote::nQVPLOMA000::tSemaphore;

struct ClosedAtEnd {
    HANDLE h;
    ~ClosedAtEnd() {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
};

TEST(PlatformSemaphore, StartsEmptyAndAFailedWaitLeavesTheCount) {
    tStatus status;
    tSemaphore semaphore(qvtest::uniqueName("sem").c_str(), status);
    ClosedAtEnd closer{semaphore.handle()};
    ASSERT_NE(nullptr, semaphore.handle());
    EXPECT_EQ(0, status.code);

    EXPECT_FALSE(semaphore.wait(0, status));
    EXPECT_EQ(-52007, status.code);
    EXPECT_STREQ("qvtavrelR", status.component);
    EXPECT_NE(nullptr, std::strstr(status.file, "qvploma/protons/synchronization/tSemaphore"));

    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(semaphore.handle(), 1, &previous));
    EXPECT_EQ(0, previous);  // the timed-out wait took nothing

    tStatus fresh;
    EXPECT_TRUE(semaphore.wait(0, fresh));
    EXPECT_EQ(0, fresh.code);
}

TEST(PlatformSemaphore, WaitDoesNothingWhenTheStatusHoldsAnError) {
    tStatus status;
    tSemaphore semaphore(qvtest::uniqueName("sem").c_str(), status);
    ClosedAtEnd closer{semaphore.handle()};
    ReleaseSemaphore(semaphore.handle(), 1, nullptr);
    tStatus failed;
    failed.setCode(-1, "c", "f", 1);
    EXPECT_FALSE(semaphore.wait(INFINITE, failed));
    EXPECT_EQ(-1, failed.code);
    LONG previous = -1;
    ReleaseSemaphore(semaphore.handle(), 1, &previous);
    EXPECT_EQ(1, previous);
}

TEST(PlatformSemaphore, OneNameIsOneMachineWideSemaphore) {
    const std::string name = qvtest::uniqueName("shared");
    tStatus status;
    tSemaphore first(name.c_str(), status);
    tSemaphore second(name.c_str(), status);
    ClosedAtEnd closeFirst{first.handle()};
    ClosedAtEnd closeSecond{second.handle()};
    ASSERT_EQ(0, status.code);
    ASSERT_NE(first.handle(), second.handle());

    // It lives in the machine-wide namespace.
    ClosedAtEnd opened{OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, ("Global\\" + name).c_str())};
    ASSERT_NE(nullptr, opened.h);
    ReleaseSemaphore(opened.h, 1, nullptr);
    EXPECT_TRUE(second.wait(0, status));
    EXPECT_FALSE(first.wait(0, status));
    EXPECT_EQ(-52007, status.code);
}

TEST(PlatformSemaphore, BadNamesAreInvalidParameters) {
    const std::string longest(tSemaphore::kMaxNameLength, 'n');
    tStatus accepted;
    tSemaphore atLimit(longest.c_str(), accepted);
    ClosedAtEnd closer{atLimit.handle()};
    EXPECT_NE(nullptr, atLimit.handle());
    EXPECT_EQ(0, accepted.code);

    const std::string mutexName = qvtest::uniqueName("mutex");
    ClosedAtEnd otherKind{CreateMutexA(nullptr, FALSE, ("Global\\" + mutexName).c_str())};
    const std::string tooLong = longest + "n";
    for (const char* name : {tooLong.c_str(), "a\\b", mutexName.c_str(), static_cast<const char*>(nullptr)}) {
        tStatus status;
        status.setCode(2, "warn", "w.cpp", 1);  // a warning gives way to the error
        tSemaphore semaphore(name, status);
        EXPECT_EQ(nullptr, semaphore.handle());
        EXPECT_EQ(-52005, status.code) << (name != nullptr ? name : "(null)");
        EXPECT_STREQ("qvtavrelR", status.component);
        // Waiting on a semaphore that was not created fails.
        tStatus waited;
        EXPECT_FALSE(semaphore.wait(0, waited));
        EXPECT_EQ(-52015, waited.code);
    }
}

TEST(PlatformSemaphore, CreationRunsEvenWhenTheStatusHoldsAnError) {
    tStatus status;
    status.setCode(-7, "first", "first.cpp", 3);
    tSemaphore semaphore(qvtest::uniqueName("sem").c_str(), status);
    ClosedAtEnd closer{semaphore.handle()};
    EXPECT_NE(nullptr, semaphore.handle());
    tSemaphore refused("a\\b", status);
    EXPECT_EQ(-7, status.code);  // the first error stays
    EXPECT_STREQ("first.cpp", status.file);
}

// Letting go of what is left of a name says whether somebody may still hold it: only a name that
// is not there is unheld; a held one keeps its count, and a name that cannot be opened (too long,
// another kind's) may be held by somebody for all the caller knows.
TEST(PlatformSemaphore, LetGoIfUnheldSaysWhetherTheNameMayStillBeHeld) {
    const std::string name = qvtest::uniqueName("held");
    const std::string mutexName = qvtest::uniqueName("mutex");
    ClosedAtEnd otherKind{CreateMutexA(nullptr, FALSE, ("Global\\" + mutexName).c_str())};
    {
        tStatus status;
        tSemaphore holder(name.c_str(), status);
        ClosedAtEnd closer{holder.handle()};
        ASSERT_NE(nullptr, holder.handle());
        ReleaseSemaphore(holder.handle(), 1, nullptr);
        EXPECT_TRUE(tSemaphore::letGoIfUnheld(name.c_str()));
        EXPECT_TRUE(holder.wait(0, status));  // its count stayed
    }
    const std::string never = qvtest::uniqueName("never");
    const std::string tooLong(tSemaphore::kMaxNameLength + 1, 'n');
    const struct {
        const char* name;
        bool held;
    } cases[] = {
        {name.c_str(), false},  // its last holder closed it
        {never.c_str(), false},
        {tooLong.c_str(), true},
        {mutexName.c_str(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.held, tSemaphore::letGoIfUnheld(c.name)) << c.name;
    }
}

}  // namespace
