// The client exports of session control (the driver's session lock, initiate, abort, commit and
// disable), end to end against the served simulated driver (see export_group.h).
#include "tests/qvtavrelRemote/client/export_group.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;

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

TEST_F(SessionControlExports, InitiateAbortCommitAndDisableReachTheirDriverFunctionsOnlyWithControl) {
    const std::vector<ExportCall> table = {
        {"initiate", [](ViSession vi) { return qvTavrelRemote_Initiate(vi); }, "qvTavrel_Initiate(vi=S)", 0},
        {"abort", [](ViSession vi) { return qvTavrelRemote_Abort(vi); }, "qvTavrel_Abort(vi=S)", 0},
        {"commit", [](ViSession vi) { return qvTavrelRemote_Commit(vi); }, "qvTavrel_Commit(vi=S)", 0},
        {"disable", [](ViSession vi) { return qvTavrelRemote_Disable(vi); }, "qvTavrel_Disable(vi=S)", 0},
    };
    runGroup(table);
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
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_Commit " + std::to_string(kWarning), 3000));
    EXPECT_EQ(kWarning, qvTavrelRemote_Commit(vi_));
    ViStatus code = 0;
    errorText(code);
    EXPECT_EQ(kWarning, code);
    EXPECT_EQ(0, qvTavrelRemote_Commit(vi_));

    ASSERT_EQ("ok", owner_->ask("force qvTavrel_Abort " + std::to_string(kDriverError), 3000));
    EXPECT_EQ(kDriverError, qvTavrelRemote_Abort(vi_));
    EXPECT_NE(std::string::npos, errorText(code).find("Status forced by the test on qvTavrel_Abort."));
    EXPECT_EQ(kDriverError, code);
    EXPECT_EQ("qvTavrel_Commit(vi=S);qvTavrel_Commit(vi=S);qvTavrel_Abort(vi=S)", driverCalls());
}

}  // namespace
