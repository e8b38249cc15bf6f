// The driver binding (qvtavrelRemote/common/DriverBinding) and the simulated driver qvtavrel_64
// behind it. Every test runs in a fresh process with a root of its own, so the binding starts
// unbound and the installed modules are exactly those the test installs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/hostbinding/HostBinding.h"
#include "krivi/iviwrapper/ivi.h"
#include "platform/win32/layer/root.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelRemote/driver_control.h"

namespace {

using namespace qvtavreldriver;
using qvtest::DriverControl;

struct ErrorInfo {
    ViStatus primary = 0;
    ViStatus secondary = 0;
    std::string elaboration;
};

ErrorInfo errorInfo(ViSession vi) {
    ErrorInfo info;
    char text[IVI_MAX_MESSAGE_BUF_SIZE] = {};
    EXPECT_EQ(0, Ivi_GetErrorInfo(vi, &info.primary, &info.secondary, text));
    info.elaboration = text;
    return info;
}

// Installs the driver before the fixture's members load it.
struct Installed {
    Installed() { qvtest::installDriver(); }
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        vi_ = driver_.open("0,1");
        ASSERT_NE(0u, vi_);
    }
    void TearDown() override {
        if (vi_ != 0) {
            EXPECT_EQ(0, driver_.close(vi_));
        }
    }

    Installed installed_;
    DriverControl driver_;
    ViSession vi_ = 0;
};

TEST_F(Driver, TheVoltageSetThroughTheBindingIsMeasuredBack) {
    ASSERT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi_, "0", 1.5));
    ViReal64 volts = 0;
    ASSERT_EQ(0, qvTavrel_Measure(vi_, "0", QVTAVREL_VAL_MEASURE_VOLTAGE, &volts));
    EXPECT_DOUBLE_EQ(1.5, volts);
    ViReal64 amperes = 0;
    ASSERT_EQ(0, qvTavrel_Measure(vi_, "0", QVTAVREL_VAL_MEASURE_CURRENT, &amperes));
    EXPECT_DOUBLE_EQ(1.5 / 1000.0, amperes);  // the default load of 1 kOhm

    // The configure function and the attribute functions share the setting; the getters bound by
    // ordinal and by name agree.
    ViReal64 level = 0;
    ASSERT_EQ(0, qvTavrel_GetAttributeViReal64(vi_, "0", QVTAVREL_ATTR_VOLTAGE_LEVEL, &level));
    EXPECT_DOUBLE_EQ(1.5, level);
    ASSERT_EQ(0, qvTavrel_SetAttributeViReal64(vi_, "1", QVTAVREL_ATTR_VOLTAGE_LEVEL, -2.25));
    ASSERT_EQ(0, qvTavrel_GetAttributeWithOptionsViReal64(vi_, "1", QVTAVREL_ATTR_VOLTAGE_LEVEL, 0, &level));
    EXPECT_DOUBLE_EQ(-2.25, level);
}

TEST_F(Driver, ALoadBeyondTheCurrentLimitClampsTheCurrentAndReportsCompliance) {
    driver_.setLoad(vi_, "1", 10.0);  // 1.5 V would drive 150 mA
    ASSERT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi_, "0-1", 1.5));
    ASSERT_EQ(0, qvTavrel_ConfigureCurrentLimit(vi_, "", 0, 0.01));

    ViReal64 volts[2] = {};
    ViReal64 amperes[2] = {};
    ViBoolean compliance[2] = {7, 7};
    ASSERT_EQ(0, qvTavrel_MeasureMultipleWithCompliance(vi_, "0,1", volts, amperes, compliance, VI_FALSE));
    EXPECT_DOUBLE_EQ(1.5, volts[0]);
    EXPECT_DOUBLE_EQ(0.0015, amperes[0]);
    EXPECT_EQ(VI_FALSE, compliance[0]);
    EXPECT_DOUBLE_EQ(0.01, amperes[1]);
    EXPECT_DOUBLE_EQ(0.1, volts[1]);
    EXPECT_EQ(VI_TRUE, compliance[1]);

    ViBoolean inCompliance = VI_FALSE;
    ASSERT_EQ(0, qvTavrel_QueryInCompliance(vi_, "1", &inCompliance));
    EXPECT_EQ(VI_TRUE, inCompliance);

    // A disabled output measures nothing.
    ASSERT_EQ(0, qvTavrel_ConfigureOutputEnabled(vi_, "1", VI_FALSE));
    ASSERT_EQ(0, qvTavrel_MeasureMultiple(vi_, "1", volts, amperes));
    EXPECT_EQ(0.0, volts[0]);
    EXPECT_EQ(0.0, amperes[0]);
}

TEST_F(Driver, ChannelStringsNameChannelsOrFailWithTheCodeInTheErrorInformation) {
    const struct {
        const char* channels;
        ViInt32 count;
    } cases[] = {{"0,1", 2}, {"0-1", 2}, {"", 2}, {nullptr, 2}, {" 1 ", 1}, {"1,0", 2}};
    for (const auto& c : cases) {
        ViInt32 count = -1;
        EXPECT_EQ(0, qvTavrel_ParseChannelCount(vi_, c.channels, &count)) << (c.channels ? c.channels : "NULL");
        EXPECT_EQ(c.count, count) << (c.channels ? c.channels : "NULL");
    }

    EXPECT_EQ(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, qvTavrel_ConfigureVoltageLevel(vi_, "0,7", 1.0));
    const ErrorInfo info = errorInfo(vi_);
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, info.primary);
    EXPECT_NE(std::string::npos, info.elaboration.find("\"7\"")) << info.elaboration;
    // Nothing was configured, not even the channel named before the bad one.
    ViReal64 level = -1;
    ASSERT_EQ(0, qvTavrel_GetAttributeViReal64(vi_, "0", QVTAVREL_ATTR_VOLTAGE_LEVEL, &level));
    EXPECT_EQ(0.0, level);

    // A measurement of one channel refuses two.
    ViReal64 value = 0;
    EXPECT_EQ(qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL, qvTavrel_Measure(vi_, "0,1", 1, &value));
    // A value beyond the instrument's range is the driver's own error.
    EXPECT_EQ(ivierrors::ERR_INVALID_VALUE, qvTavrel_ConfigureVoltageLevel(vi_, "0", 11.0));
}

TEST_F(Driver, TextGettersFollowTheBufferRules) {
    char buffer[32] = {};
    // 11 characters: size 0 asks for 12; a short buffer gets what fits and the size as warning.
    EXPECT_EQ(12, qvTavrel_GetAttributeViString(vi_, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 0, nullptr));
    EXPECT_EQ(12, qvTavrel_GetAttributeViString(vi_, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 5, buffer));
    EXPECT_STREQ("TAVR", buffer);
    EXPECT_EQ(0, qvTavrel_GetAttributeWithOptionsViString(vi_, "", QVTAVREL_ATTR_INSTRUMENT_MODEL, 0, 32, buffer));
    EXPECT_STREQ("TAVREL-4163", buffer);

    EXPECT_EQ(2, qvTavrel_GetChannelName(vi_, 2, 0, nullptr));
    EXPECT_EQ(0, qvTavrel_GetChannelName(vi_, 2, 32, buffer));
    EXPECT_STREQ("1", buffer);
    EXPECT_EQ(ivierrors::ERR_INVALID_VALUE, qvTavrel_GetChannelName(vi_, 3, 32, buffer));
}

TEST_F(Driver, TheLogShowsValuesAndNullPointersAndTheControlsApply) {
    driver_.logCalls(true);
    ViBoolean waiting = 0;
    EXPECT_EQ(0, qvTavrel_GetTriggerStateByName(vi_, nullptr, static_cast<ViInt16>(-1), &waiting, nullptr));
    EXPECT_EQ(0, qvTavrel_ConfigureOVP(vi_, "", 2, 0.5));
    EXPECT_EQ("qvTavrel_GetTriggerStateByName(vi=" + std::to_string(vi_) +
                  ", channelName=NULL, triggerName=65535, waitingTriggerState=ptr, missedTriggerState=NULL)\n"
                  "qvTavrel_ConfigureOVP(vi=" + std::to_string(vi_) + ", channelName=\"\", enabled=2, limit=0.5)\n",
              driver_.callLog());

    // A forced error is returned without running and left in the error information; a forced
    // warning comes after the function ran.
    driver_.force("qvTavrel_ConfigureVoltageLevel", static_cast<ViStatus>(0xBFFA4123u));
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4123u), qvTavrel_ConfigureVoltageLevel(vi_, "0", 2.0));
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4123u), errorInfo(vi_).primary);
    driver_.force("qvTavrel_ConfigureVoltageLevel", 0x3FFA4123);
    EXPECT_EQ(0x3FFA4123, qvTavrel_ConfigureVoltageLevel(vi_, "0", 3.0));
    EXPECT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi_, "0", 4.0));
    ViReal64 level = 0;
    ASSERT_EQ(0, qvTavrel_GetAttributeViReal64(vi_, "0", QVTAVREL_ATTR_VOLTAGE_LEVEL, &level));
    EXPECT_EQ(4.0, level);
    EXPECT_EQ(3, driver_.calls("qvTavrel_ConfigureVoltageLevel"));

    // The callback runs inside the function, under the session lock, on the caller's thread.
    struct Seen {
        std::thread::id thread;
        int32_t depth = -1;
        ViSession vi = 0;
    } seen;
    driver_.setCallback(
        "qvTavrel_Commit",
        [](ViSession vi, const char*, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->thread = std::this_thread::get_id();
            s->vi = vi;
            s->depth = qvtest::EngineControl().lockState(vi).first;
        },
        &seen);
    EXPECT_EQ(0, qvTavrel_Commit(vi_));
    EXPECT_EQ(std::this_thread::get_id(), seen.thread);
    EXPECT_EQ(vi_, seen.vi);
    EXPECT_EQ(1, seen.depth);
    EXPECT_EQ(0, qvtest::EngineControl().lockState(vi_).first);

    // The host error-report function is bound by its ordinal.
    ViStatus status = 0;
    EXPECT_EQ(0, qvTavrel_ReportHostError(0, &status, 7, nullptr));
    EXPECT_EQ(1, driver_.calls("qvTavrel_ReportHostError"));
}

TEST_F(Driver, CallsAreLoggedOnlyWhileATestAsksForTheLog) {
    // Off since the driver loaded: the open and any number of calls leave nothing behind, so a
    // process that serves the driver for days keeps no log.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi_, "0", 1.0));
    }
    EXPECT_EQ(0u, driver_.callLog().size());
    EXPECT_EQ(100, driver_.calls("qvTavrel_ConfigureVoltageLevel"));
    driver_.logCalls(true);
    EXPECT_EQ(0, qvTavrel_Commit(vi_));
    EXPECT_EQ("qvTavrel_Commit(vi=" + std::to_string(vi_) + ")\n", driver_.callLog());
    // Switched off, the log is dropped and stays empty.
    driver_.logCalls(false);
    EXPECT_EQ(0u, driver_.callLog().size());
    EXPECT_EQ(0, qvTavrel_Commit(vi_));
    EXPECT_EQ(0u, driver_.callLog().size());
}

TEST_F(Driver, ALockTakenThroughTheDriverHoldsOtherThreadsUntilItIsGivenBack) {
    ViBoolean hasLock = VI_FALSE;
    ASSERT_EQ(0, qvTavrel_LockSession(vi_, &hasLock));
    EXPECT_EQ(VI_TRUE, hasLock);
    std::atomic<bool> done{false};
    std::thread other([&] {
        EXPECT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi_, "1", 1.0));
        done = true;
    });
    qvtest::EngineControl engine;
    while (engine.lockState(vi_).second == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(done);
    ASSERT_EQ(0, qvTavrel_UnlockSession(vi_, &hasLock));
    EXPECT_EQ(VI_FALSE, hasLock);
    other.join();
    EXPECT_TRUE(done);
}

TEST_F(Driver, AWaitForAnEventEndsOnTheEventItsTimeOutOrTheControl) {
    std::thread signaller([&] {
        while (driver_.waitingThreads(vi_) == 0) {
            std::this_thread::yield();
        }
        driver_.signalEvent(vi_, 3);
    });
    EXPECT_EQ(0, qvTavrel_WaitForEvent(vi_, 3, -1.0));
    signaller.join();

    EXPECT_EQ(qvtavrelerrors::ERROR_MAX_TIME_EXCEEDED, qvTavrel_WaitForEvent(vi_, 3, 0.01));
    EXPECT_EQ(qvtavrelerrors::ERROR_MAX_TIME_EXCEEDED, errorInfo(vi_).primary);

    std::thread ender([&] {
        while (driver_.waitingThreads(vi_) == 0) {
            std::this_thread::yield();
        }
        driver_.endWaits(vi_);
    });
    EXPECT_EQ(qvtavrelerrors::ERROR_MAX_TIME_EXCEEDED, qvTavrel_WaitForEvent(vi_, 4, 100.0));
    ender.join();
}

TEST_F(Driver, HostArraysAreGrownThroughTheHostRunTime) {
    qvtest::installStandin("gvrt");
    ASSERT_NE(nullptr, LoadLibraryA("gvrt.dll"));  // the host run-time of this process
    hostbinding::Handle ranges = hostbinding::handleNewZeroed(8);
    ASSERT_NE(nullptr, ranges);
    ASSERT_EQ(0, qvTavrel_DiscoverCurrentRanges(vi_, "0", ranges));
    int32_t count = 0;
    std::memcpy(&count, *ranges, 4);
    ASSERT_EQ(7, count);
    double last = 0;
    std::memcpy(&last, *ranges + 8 + 6 * 8, 8);
    EXPECT_EQ(1.0, last);
    hostbinding::handleDispose(ranges);

    const uint32_t words[] = {5, 0x80000000u, 9};
    driver_.setInstructionWords(vi_, words, 3);
    hostbinding::Handle instructions = hostbinding::handleNewZeroed(4);
    ASSERT_EQ(0, qvTavrel_GetNextInstructionSequence(vi_, "0", instructions));
    uint32_t block[4] = {};
    std::memcpy(block, *instructions, sizeof block);
    EXPECT_EQ(3u, block[0]);
    EXPECT_EQ(5u, block[1]);
    EXPECT_EQ(0x80000000u, block[2]);
    EXPECT_EQ(9u, block[3]);
    // The next sequence is empty.
    ASSERT_EQ(0, qvTavrel_GetNextInstructionSequence(vi_, "0", instructions));
    std::memcpy(&count, *instructions, 4);
    EXPECT_EQ(0, count);
    hostbinding::handleDispose(instructions);
}

TEST(DriverBinding, WithoutTheDriverEveryFunctionIsUnsupportedUntilItIsInstalled) {
    qvtest::installStandin("qvivi");
    ViReal64 value = 0;
    EXPECT_EQ(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, qvTavrel_Measure(1, "0", 1, &value));
    EXPECT_EQ(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, qvTavrel_GetAttributeWithOptionsViInt32(1, "", 1, 0, nullptr));

    // The next call loads it.
    qvtest::installStandin("qvtavrel_64");
    DriverControl driver;
    const ViSession vi = driver.open("0");
    ASSERT_NE(0u, vi);
    ASSERT_EQ(0, qvTavrel_ConfigureVoltageLevel(vi, "0", 0.25));
    ASSERT_EQ(0, qvTavrel_Measure(vi, "0", QVTAVREL_VAL_MEASURE_VOLTAGE, &value));
    EXPECT_EQ(0.25, value);
    EXPECT_EQ(0, driver.close(vi));
}

}  // namespace
