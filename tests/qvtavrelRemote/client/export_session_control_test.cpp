// The client exports of session control (the driver's session lock, initiate, abort, commit and
// disable), end to end against the served simulated driver (see export_group.h).
#include "tests/qvtavrelRemote/client/export_group.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

constexpr ViStatus kInvalidSession = static_cast<ViStatus>(0xBFFA1190u);
constexpr ViStatus kWarning = 0x3FFA4001;
constexpr ViStatus kDriverError = static_cast<ViStatus>(0xBFFA4010u);

class SessionControlExports : public qvtest::ExportGroup {
protected:
    // The session's error information: code and description.
    std::string errorText(ViStatus& code) {
        char text[1024] = {};
        qvTavrelRemote_GetError(vi_, &code, sizeof text, text);
        return text;
    }
};

// The lock pair's output: the caller's variable receives what the reply carries, 16 bits wide.
using LockExport = ViStatus (*)(ViSession, ViBoolean*);
const struct {
    const char* what;
    LockExport call;
} kLockExports[] = {{"LockSession", qvTavrelRemote_LockSession}, {"UnlockSession", qvTavrelRemote_UnlockSession}};

// The lock pair's output is the reply's flag, whatever the caller's variable held before (1 here):
// 1 after a lock, 0 after an unlock and 0 from a refused call. Between the lock and the unlock the
// holder's own requests pass.
TEST_F(SessionControlExports, SessionControlExportsReachTheirDriverFunctionsOnlyWithControl) {
    ViBoolean flag = 0;
    auto lock = [&](ViSession vi) {
        flag = 1;
        return qvTavrelRemote_LockSession(vi, &flag);
    };
    auto unlock = [&](ViSession vi) {
        flag = 1;
        return qvTavrelRemote_UnlockSession(vi, &flag);
    };
    auto flagIs = [&](ViBoolean held) { return [&flag, held](bool refused) { EXPECT_EQ(refused ? 0 : held, flag); }; };
    const std::vector<ExportCall> table = {
        {"lock session", lock, "qvTavrel_LockSession(vi=S, callerHasLock=ptr)", 0, Privilege::control, flagIs(1)},
        {"initiate", [](ViSession vi) { return qvTavrelRemote_Initiate(vi); }, "qvTavrel_Initiate(vi=S)", 0},
        {"abort", [](ViSession vi) { return qvTavrelRemote_Abort(vi); }, "qvTavrel_Abort(vi=S)", 0},
        {"unlock session", unlock, "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr)", 0, Privilege::control,
         flagIs(0)},
        {"lock session, null flag", [](ViSession vi) { return qvTavrelRemote_LockSession(vi, nullptr); },
         "qvTavrel_LockSession(vi=S, callerHasLock=NULL)", 0},
        {"commit", [](ViSession vi) { return qvTavrelRemote_Commit(vi); }, "qvTavrel_Commit(vi=S)", 0},
        {"disable", [](ViSession vi) { return qvTavrelRemote_Disable(vi); }, "qvTavrel_Disable(vi=S)", 0},
        {"unlock session, null flag", [](ViSession vi) { return qvTavrelRemote_UnlockSession(vi, nullptr); },
         "qvTavrel_UnlockSession(vi=S, callerHasLock=NULL)", 0},
    };
    runGroup(table);
}

// While one client holds the driver session, another client's call waits on the server until the
// holder unlocks; the holder's own calls go on meanwhile.
TEST_F(SessionControlExports, ALockMakesAnotherClientsCallWaitUntilTheUnlock) {
    ViSession other = 0;
    ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &other));
    driverCalls();
    ViBoolean flag = 0;
    ASSERT_EQ(0, qvTavrelRemote_LockSession(vi_, &flag));
    EXPECT_EQ(1, flag);
    std::atomic<bool> done{false};
    ViStatus otherResult = -1;
    std::thread waiter([&] {
        otherResult = qvTavrelRemote_ConfigureVoltageLevel(other, "1", 1.25);
        done = true;
    });
    // Time for the other request to reach the server; it must still be waiting there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    EXPECT_EQ(0, qvTavrelRemote_Commit(vi_));
    EXPECT_FALSE(done);
    EXPECT_EQ(0, qvTavrelRemote_UnlockSession(vi_, &flag));
    EXPECT_EQ(0, flag);
    waiter.join();
    EXPECT_EQ(0, otherResult);
    // The other client's driver call came after the unlock.
    EXPECT_EQ("qvTavrel_LockSession(vi=S, callerHasLock=ptr);qvTavrel_Commit(vi=S);"
              "qvTavrel_UnlockSession(vi=S, callerHasLock=ptr);"
              "qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"1\", level=1.25)",
              driverCalls());
    EXPECT_EQ(0, qvTavrelRemote_close(other));
}

TEST_F(SessionControlExports, ALockExportRefusedAtReadLevelWritesZeroAndReachesNoDriver) {
    ASSERT_EQ(0, qvTavrelRemote_RequestPrivilege(vi_, 1));
    for (const auto& e : kLockExports) {
        SCOPED_TRACE(e.what);
        ViBoolean flag = 0x5A5A;
        EXPECT_EQ(qvtest::kNotPrivileged, e.call(vi_, &flag));
        EXPECT_EQ(0, flag);
        EXPECT_EQ(qvtest::kNotPrivileged, e.call(vi_, nullptr));
        EXPECT_EQ("", driverCalls());
    }
}

TEST_F(SessionControlExports, ASessionWithoutAClientSendsNothingAndWritesNothing) {
    const ViSession none = vi_ + 1000;
    for (const auto& e : kLockExports) {
        SCOPED_TRACE(e.what);
        ViBoolean flag = 0x5A5A;
        EXPECT_EQ(kInvalidSession, e.call(none, &flag));
        EXPECT_EQ(0x5A5A, flag);
    }
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_Initiate(none));
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_Abort(none));
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_Commit(none));
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_Disable(none));
    EXPECT_EQ("", driverCalls());
}

TEST_F(SessionControlExports, ADriverWarningIsReturnedOnceAndADriverErrorWithTheDriversText) {
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_Commit " + std::to_string(kWarning)));
    EXPECT_EQ(kWarning, qvTavrelRemote_Commit(vi_));
    ViStatus code = 0;
    errorText(code);
    EXPECT_EQ(kWarning, code);
    EXPECT_EQ(0, qvTavrelRemote_Commit(vi_));

    ASSERT_EQ("ok", owner_->ask("force qvTavrel_Abort " + std::to_string(kDriverError)));
    EXPECT_EQ(kDriverError, qvTavrelRemote_Abort(vi_));
    EXPECT_NE(std::string::npos, errorText(code).find("Status forced by the test on qvTavrel_Abort."));
    EXPECT_EQ(kDriverError, code);
    EXPECT_EQ("qvTavrel_Commit(vi=S);qvTavrel_Commit(vi=S);qvTavrel_Abort(vi=S)", driverCalls());
}

}  // namespace
