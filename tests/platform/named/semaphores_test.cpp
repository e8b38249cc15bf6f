// Semaphores: local ones, and named ones shared by the processes of one root with Windows
// lifetime (they vanish with their last handle, also when the holder is killed).
#include "platform/win32/win32.h"
#include "tests/support/guard.h"
#include "tests/support/handle.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

using ChildProcess = qvtest::HelperProcess;

using Handle = qvtest::Handle;

// Read right after the call under test, so nothing else can overwrite the thread's last error
// before the check.
DWORD error() {
    return GetLastError();
}

// Takes units with zero waits until none is left; returns how many were taken.
int drain(HANDLE semaphore) {
    int n = 0;
    // A zero timeout never blocks. Each successful wait takes one unit, and the first WAIT_TIMEOUT
    // ends the loop. The result is the count the semaphore had, and the semaphore is left at zero.
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) {
        ++n;
    }
    return n;
}

std::string globalName(const std::string& stem) {
    return "Global\\" + qvtest::uniqueName(stem);
}

TEST(Semaphores, CountMaximumAndParameters) {
    Handle s(CreateSemaphoreA(nullptr, 1, 3, nullptr));
    ASSERT_NE(nullptr, s.h);
    LONG previous = -1;
    // A count of 1 plus 2 reaches the maximum of 3; previous reports the count before the release,
    // 1.
    EXPECT_TRUE(ReleaseSemaphore(s.h, 2, &previous));
    EXPECT_EQ(1, previous);
    // Above the maximum: refused, nothing changes.
    previous = -1;
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s.h, 1, &previous));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), error());
    // previous still holds the -1 set before the call, so a refused release writes nothing there.
    EXPECT_EQ(-1, previous);
    // The count is still 3, the maximum, so the refused release did not change it.
    EXPECT_EQ(3, drain(s.h));
    EXPECT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
    EXPECT_EQ(1, drain(s.h));

    struct Bad {
        LONG initial;
        LONG maximum;
    };
    // Each pair breaks a rule: the maximum must be above zero and the initial count must lie in
    // 0..maximum. A name is passed as well, and the error is still ERROR_INVALID_PARAMETER, not a
    // name error.
    for (const Bad& b : {Bad{0, 0}, Bad{-1, 5}, Bad{6, 5}, Bad{0, -3}}) {
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, b.initial, b.maximum, "Global\\never"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error());
    }
    // A release must add at least one unit, so zero and negative counts are refused.
    for (LONG count : {0, -1}) {
        SetLastError(0);
        EXPECT_FALSE(ReleaseSemaphore(s.h, count, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error());
    }
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // A handle of another kind, here an event, is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(ReleaseSemaphore(event.h, 1, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), error());
}

TEST(Semaphores, UnnamedAndEmptyNamedAreProcessLocal) {
    // An empty name, narrow or wide, counts as no name. Both Creates pass the same empty string,
    // yet neither reports ERROR_ALREADY_EXISTS, and the two objects keep their own counts: b has 0
    // and a has 1.
    Handle a(CreateSemaphoreA(nullptr, 1, 1, ""));
    ASSERT_NE(nullptr, a.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    Handle b(CreateSemaphoreW(nullptr, 0, 1, u""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b.h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.h, 0));
}

TEST(Semaphores, CreateOpensAnExistingNameAndOpenNeedsOne) {
    const std::string name = globalName("sem");
    SetLastError(0);
    // Open never creates, so before any Create of this name it fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(nullptr, OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());

    Handle first(CreateSemaphoreA(nullptr, 2, 5, name.c_str()));
    ASSERT_NE(nullptr, first.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    // The second Create opens the same object: its own counts do not apply.
    Handle second(CreateSemaphoreA(nullptr, 0, 1, name.c_str()));
    ASSERT_NE(nullptr, second.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error());
    const std::u16string wide(name.begin(), name.end());
    // The wide form of the same name reaches the same object as the narrow one.
    Handle third(OpenSemaphoreW(SYNCHRONIZE, FALSE, wide.c_str()));
    ASSERT_NE(nullptr, third.h);
    // The count is the 2 of 5 set by first. second and third each take one, which leaves nothing
    // for first.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(third.h, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(first.h, 0));
    // Five units from zero reach the maximum of 5 set by the first Create. The 0 and 1 given to
    // second never applied, so even one more unit through second is over the limit.
    EXPECT_TRUE(ReleaseSemaphore(third.h, 5, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(second.h, 1, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), error());
}

TEST(Semaphores, NamespacesAndNameErrors) {
    const std::string stem = qvtest::uniqueName("ns");
    Handle global(CreateSemaphoreA(nullptr, 1, 1, ("Global\\" + stem).c_str()));
    ASSERT_NE(nullptr, global.h);
    // "Local\" and no prefix name the same object; "Global\" is another namespace.
    Handle local(CreateSemaphoreA(nullptr, 0, 1, ("Local\\" + stem).c_str()));
    ASSERT_NE(nullptr, local.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    Handle plain(OpenSemaphoreA(SYNCHRONIZE, FALSE, stem.c_str()));
    ASSERT_NE(nullptr, plain.h);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(plain.h, 0));
    // Names are case-sensitive.
    std::string upper = "Global\\" + stem;
    // Index 7 is just past the 7 characters of Global\, so only the stem is changed to upper case.
    for (size_t i = 7; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(toupper(upper[i]));
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenSemaphoreA(SYNCHRONIZE, FALSE, upper.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());

    struct Case {
        std::string name;
        DWORD error;
    };
    // A backslash after the prefix asks for a folder that is not there. 7 + 254 = 261 characters
    // is one past the longest name. A bare prefix names nothing.
    const Case cases[] = {
        {"Global\\folder\\" + stem, ERROR_PATH_NOT_FOUND},
        {"Global\\" + std::string(254, 'x'), ERROR_FILENAME_EXCED_RANGE},
        {"Global\\", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(nullptr, CreateSemaphoreA(nullptr, 0, 1, c.name.c_str()));
        EXPECT_EQ(c.error, error());
    }
    // 260 characters in all is still a name.
    Handle longest(CreateSemaphoreA(nullptr, 0, 1, ("Global\\" + std::string(253 - stem.size(), 'y') + stem).c_str()));
    // The filler is 253 minus the stem's length, so prefix, filler and stem add up to 260 whatever
    // the stem's length.
    EXPECT_NE(nullptr, longest.h);

    // A mutex of the same name is another kind of object.
    SetLastError(0);
    // A semaphore holds this name, so creating or opening a mutex under it gives
    // ERROR_INVALID_HANDLE, not a new object or ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, ("Global\\" + stem).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), error());
    EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\" + stem).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), error());
}

TEST(Semaphores, NamedCountVanishesWithItsLastHandle) {
    const std::string name = globalName("gone");
    Handle a(CreateSemaphoreA(nullptr, 4, 10, name.c_str()));
    Handle b(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, b.h);
    // After a closes, b alone holds the object, and its count of 4 is still there.
    a.close();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b.h, 0));  // b keeps it alive
    b.close();
    // With the last handle gone the name is free again. Open fails, and a new Create gets
    // ERROR_SUCCESS with its own count of 1, not the 3 left before.
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());
    Handle fresh(CreateSemaphoreA(nullptr, 1, 10, name.c_str()));
    ASSERT_NE(nullptr, fresh.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    EXPECT_EQ(1, drain(fresh.h));
}

TEST(Semaphores, NamedSemaphoreIsSharedBetweenProcesses) {
    const std::string name = globalName("shared");
    Handle s(CreateSemaphoreA(nullptr, 0, 10, name.c_str()));
    ASSERT_NE(nullptr, s.h);
    {
        // The helper releases 2 units and answers with the previous count, 0. Leaving the scope
        // waits for its exit, so the drain after it sees both units.
        ChildProcess releaser("qvtest_named_helper", {"semaphore-release", name, "2"});
        EXPECT_EQ("released 0", releaser.readLine());
        EXPECT_EQ(0, releaser.wait());
    }
    EXPECT_EQ(2, drain(s.h));

    // A waiter in another process is woken by a release here.
    ChildProcess taker("qvtest_named_helper", {"semaphore-take", name, std::to_string(qvtest::kHelperGuardMs)});
    // The helper's "waiting" line comes before the release here. That release must wake the
    // helper, which then reports a wait result of 0.
    EXPECT_EQ("waiting", taker.readLine());
    EXPECT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
    EXPECT_EQ("wait 0", taker.readLine());
    EXPECT_EQ(0, taker.wait());
    // The helper took the one released unit, so none is left here.
    EXPECT_EQ(0, drain(s.h));
}

TEST(Semaphores, NamedSemaphoreVanishesWhenItsKilledHolderWasTheLast) {
    const std::string name = globalName("killed");
    ChildProcess holder("qvtest_named_helper", {"semaphore-hold", name, "3"});
    ASSERT_EQ("ready 0", holder.readLine());
    {
        // The holder's object, with its count; closing here leaves it to the holder.
        Handle s(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
        ASSERT_NE(nullptr, s.h);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.h, 0));
    }
    // The object survived the close above. One unit was taken there, so 2 of the holder's 3 are
    // left.
    Handle again(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, again.h);
    EXPECT_EQ(2, drain(again.h));
    // One unit is put back, so the object still has a count when the holder dies.
    EXPECT_TRUE(ReleaseSemaphore(again.h, 1, nullptr));
    again.close();

    // The holder's handle is now the last one. After the kill the name is gone, and a fresh Create
    // starts at its own count of 0, not the 1 left behind.
    holder.kill();
    EXPECT_EQ(128 + 9, holder.wait());
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error());
    Handle fresh(CreateSemaphoreA(nullptr, 0, 10, name.c_str()));
    ASSERT_NE(nullptr, fresh.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error());
    EXPECT_EQ(0, drain(fresh.h));
}

TEST(Semaphores, NamedSemaphoreOutlivesAKilledHolderWhileOthersHoldIt) {
    const std::string name = globalName("survives");
    ChildProcess holder("qvtest_named_helper", {"semaphore-hold", name, "2"});
    ASSERT_EQ("ready 0", holder.readLine());
    // The holder made the object with 2 units. This Create only opens it, so its initial 0 does
    // not apply.
    Handle s(CreateSemaphoreA(nullptr, 0, 10, name.c_str()));
    ASSERT_NE(nullptr, s.h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error());
    // s still holds the object, so the kill leaves both the name and the 2 units in place.
    holder.kill();
    holder.wait();
    Handle other(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(nullptr, other.h);
    EXPECT_EQ(2, drain(other.h));
}

// While a holder lives, another user is refused (as by Windows' default security); once the last
// holder died, the name is free for every user of the machine, not only for the holder's.
TEST(Semaphores, ADeadHoldersNameIsFreeForOtherUsers) {
    QVTEST_NEEDS_OTHER_USERS();
    // Helpers running as other users must reach the test root, so it is made readable and
    // searchable for everyone.
    ASSERT_EQ(0, ::chmod(qvtest::root().c_str(), 0755));
    // Sets up the machine's object folder, as the first user of named objects does.
    Handle first(CreateSemaphoreA(nullptr, 0, 1, globalName("first").c_str()));
    ASSERT_NE(nullptr, first.h);
    const std::string name = globalName("users");
    // The holder runs as kOtherUidA. While it lives, a helper running as kOtherUidB is refused
    // with 5, ERROR_ACCESS_DENIED.
    ChildProcess holder("qvtest_named_helper", {"semaphore-hold", name, "1"}, qvtest::kOtherUidA);
    ASSERT_EQ("ready 0", holder.readLine());
    {
        ChildProcess refused("qvtest_named_helper", {"semaphore-hold", name, "2"}, qvtest::kOtherUidB);
        EXPECT_EQ("create-failed 5", refused.readLine());
    }
    holder.kill();
    EXPECT_EQ(128 + 9, holder.wait());
    // The holder's death took the object with it, so kOtherUidB now creates a new object under the
    // same name.
    ChildProcess later("qvtest_named_helper", {"semaphore-hold", name, "2"}, qvtest::kOtherUidB);
    EXPECT_EQ("ready 0", later.readLine());
}

TEST(Semaphores, DifferentRootsNeverMeet) {
    const std::string name = globalName("roots");
    Handle s(CreateSemaphoreA(nullptr, 0, 10, name.c_str()));
    ASSERT_NE(nullptr, s.h);
    // The helper gets another root through --root. The object made here stays open while the
    // helper runs under the same name.
    const std::string otherRoot = qvtest::root() + "/other-machine";
    ChildProcess elsewhere("qvtest_named_helper", {"--root", otherRoot, "semaphore-hold", name, "1"});
    // Created there, not opened: the name is free on that machine.
    EXPECT_EQ("ready 0", elsewhere.readLine());
}

TEST(Semaphores, WaitsMixNamedSemaphoresWithLocalEvents) {
    const std::string name = globalName("mixed");
    Handle s(CreateSemaphoreA(nullptr, 0, 10, name.c_str()));
    // An auto-reset event, so a wait that it satisfies also resets it; the check after the
    // wait-all relies on that.
    Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE both[] = {event.h, s.h};

    ChildProcess releaser("qvtest_named_helper", {"semaphore-release", name, "1"});
    // Index 1 is the semaphore. A release from another process wakes a wait that also watches a
    // local event.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, qvtest::kGuardMs));
    EXPECT_EQ(0, releaser.wait());

    // Waiting for all: nothing is taken until everything can be.
    EXPECT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
    // Only the semaphore has a unit, so the wait-all times out and leaves that unit. After
    // SetEvent, both are taken in one wait.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 0));
    EXPECT_TRUE(SetEvent(event.h));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
    // The event was reset and the semaphore's unit taken by that single wait-all.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event.h, 0));
    EXPECT_EQ(0, drain(s.h));

    // Two named semaphores, one empty: the unit taken from the other is given back.
    const std::string emptyName = globalName("empty");
    Handle empty(CreateSemaphoreA(nullptr, 0, 10, emptyName.c_str()));
    EXPECT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
    HANDLE named[] = {s.h, empty.h};
    // The wait-all fails on the empty semaphore, and drain then finds the one unit of s still
    // there.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, named, TRUE, 0));
    EXPECT_EQ(1, drain(s.h));
}

TEST(Semaphores, UnitsAreNeitherLostNorDuplicatedUnderContention) {
    const std::string name = globalName("churn");
    Handle s(CreateSemaphoreA(nullptr, 2, 2, name.c_str()));
    ASSERT_NE(nullptr, s.h);
    // Two helpers and a local thread each take and give back a unit 400 times, on a semaphore that
    // starts full at 2 units.
    const std::string times = "400";
    ChildProcess a("qvtest_named_helper", {"semaphore-churn", name, times});
    ChildProcess b("qvtest_named_helper", {"semaphore-churn", name, times});
    std::thread local([&] {
        for (int n = 0; n < 400; ++n) {
            // An ASSERT inside the lambda returns only from the lambda, but the failure is still
            // recorded for the test.
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.h, qvtest::kGuardMs));
            ASSERT_TRUE(ReleaseSemaphore(s.h, 1, nullptr));
        }
    });
    local.join();
    EXPECT_EQ("done", a.readLine());
    EXPECT_EQ("done", b.readLine());
    EXPECT_EQ(0, a.wait());
    EXPECT_EQ(0, b.wait());
    // At the end every unit is back: 2, the maximum, with none lost and none added.
    EXPECT_EQ(2, drain(s.h));
}

}  // namespace
