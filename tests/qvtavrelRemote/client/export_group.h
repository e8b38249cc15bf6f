// The fixture of the client export group tests: this process is the client, an owner process
// (helpers/served_driver.cpp) serves the simulated driver, and the driver's call log, asked of the
// owner, shows what the driver received for each export: arguments in the driver's order and
// width, a null channel as NULL, an empty one as "", 16-bit patterns as the caller gave them.
// Each group's test file derives its own fixture from ExportGroup.
#pragma once

#include "include/qvtavrelRemote.h"

#include "tests/qvtavrelRemote/client/served_device.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

inline constexpr ViStatus kNotPrivileged = static_cast<ViStatus>(0xBFFA4003u);

// The privilege a method needs: control (level 2 or more) or read (level 1 or more).
enum class Privilege { control, read };

// One export call and what must come of it: the driver call the owner's log shows ("vi=S" for the
// served driver session) and the export's result; optionally a check of the caller's outputs
// after each call (`refused`: refused for its privilege).
struct ExportCall {
    const char* what;
    std::function<ViStatus(ViSession)> call;
    std::string driverCall;
    ViStatus result;
    Privilege privilege = Privilege::control;
    std::function<void(bool refused)> outputs = nullptr;
};

// Runs `call` with a pointer to an output that holds `before`, expects the output to hold `after`
// when the call returns, and returns the call's result.
template <class T, class Call>
ViStatus expectOutput(T before, T after, Call call) {
    T output = before;
    const ViStatus result = call(&output);
    EXPECT_EQ(after, output);
    return result;
}

// Runs `call` with a buffer of bytes.size() bytes, all 'x' at first, expects it to hold `bytes`
// when the call returns ('x' where nothing was written), and returns the call's result.
template <class Call>
ViStatus expectBuffer(const std::string& bytes, Call call) {
    std::string buffer(bytes.size(), 'x');
    const ViStatus result = call(&buffer[0]);
    EXPECT_EQ(bytes, buffer);
    return result;
}

class ExportGroup : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installServedDevice();
        owner_ = std::make_unique<qvtest::HelperProcess>("served_driver", std::vector<std::string>{});
        // A guard on a process start, not a verdict: the helper's default.
        ASSERT_EQ("ready", owner_->readLine());
        ASSERT_EQ(0, qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi_));
        driverCalls();
    }
    void TearDown() override {
        if (vi_ != 0) {
            EXPECT_EQ(0, qvTavrelRemote_close(vi_));
        }
    }

    // The owner's driver calls since the last look, ';'-separated.
    std::string driverCalls() {
        const std::string answer = owner_->ask("log");
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    // Calls every export of `table` as this client (which holds control) and checks the result
    // and the driver call; then, at level 1, a control method is refused before it reaches the
    // driver and a read method is served as before.
    void runGroup(const std::vector<ExportCall>& table) {
        for (const ExportCall& c : table) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.result, c.call(vi_));
            EXPECT_EQ(c.driverCall, driverCalls());
            if (c.outputs) {
                c.outputs(false);
            }
        }
        ASSERT_EQ(0, qvTavrelRemote_RequestPrivilege(vi_, 1));
        driverCalls();
        for (const ExportCall& c : table) {
            SCOPED_TRACE(std::string("level 1: ") + c.what);
            const bool served = c.privilege == Privilege::read;
            EXPECT_EQ(served ? c.result : kNotPrivileged, c.call(vi_));
            EXPECT_EQ(served ? c.driverCall : "", driverCalls());
            if (c.outputs) {
                c.outputs(!served);
            }
        }
    }
    void runControlGroup(const std::vector<ExportCall>& table) { runGroup(table); }

    std::unique_ptr<qvtest::HelperProcess> owner_;
    ViSession vi_ = 0;
};

}  // namespace qvtest
