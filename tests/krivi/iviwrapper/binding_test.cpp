// The lazy binding of the IVI engine. Every test runs in a fresh process with a root of its own,
// so the binding starts unbound and the installed engines are exactly those the test installs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "platform/win32/layer/root.h"
#include "tests/krivi/engine_control.h"

namespace {

using qvtest::EngineControl;
using qvtest::installStandin;

constexpr ViStatus kCannotLoad = ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE;
constexpr ViStatus kMissingEntry = ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND;

void removeInstalled(const std::string& installedAs) {
    std::remove((qvplatform::systemDir() + "/lib" + installedAs + ".so").c_str());
}

TEST(EngineBinding, PrefersTheFirstNameAndNeverTriesTheSecond) {
    installStandin("qvivi", "qvivi");
    installStandin("qvivi_noopt", "ivi");  // an engine that would answer optional calls otherwise

    ViSession vi = qvtest::openEngineSession();
    ASSERT_NE(0u, vi);
    ViInt64 value = 0;
    // An optional entry point answers as the full engine does (not 0xBFFA0009).
    EXPECT_EQ(ivierrors::ERR_INVALID_ATTRIBUTE, Ivi_GetAttributeViInt64(vi, nullptr, 42, 0, &value));
    EXPECT_NE(nullptr, GetModuleHandleA("qvivi.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleA("ivi.dll"));
}

TEST(EngineBinding, FindsTheEngineUnderItsSecondName) {
    installStandin("qvivi", "ivi");

    ViSession vi = qvtest::openEngineSession("Simulate=1");
    ASSERT_NE(0u, vi);
    EXPECT_EQ(VI_TRUE, Ivi_Simulating(vi));
    EXPECT_NE(nullptr, GetModuleHandleA("ivi.dll"));
    EXPECT_EQ(1, EngineControl("ivi.dll").openSessions());
}

TEST(EngineBinding, WithoutAnEngineEveryStubAnswersByItsGroup) {
    ViSession vi = 7;
    // Status-returning stubs, mandatory and optional: the load status.
    EXPECT_EQ(kCannotLoad, Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi));
    EXPECT_EQ(7u, vi);
    EXPECT_EQ(kCannotLoad, Ivi_SetErrorInfo(0, VI_FALSE, -1, 0, nullptr));
    EXPECT_EQ(kCannotLoad, Ivi_ClearErrorInfo(0));
    ViInt64 i64 = 0;
    EXPECT_EQ(kCannotLoad, Ivi_GetAttributeViInt64(1, nullptr, 1, 0, &i64));
    // Value-returning stubs: 0, no session, not available.
    EXPECT_EQ(VI_FALSE, Ivi_Simulating(1));
    EXPECT_EQ(0u, Ivi_IOSession(1));
    EXPECT_EQ(VI_FALSE, Ivi_SessionIsAvailable(1));
    EXPECT_EQ(VI_FALSE, Ivi_AttributeIsAvailable(1, 1));
    // Optional forwarders: the load status.
    EXPECT_EQ(kCannotLoad, IviDCPwr_InterchangeCheck(1, 0));
    EXPECT_EQ(static_cast<ViSession>(kCannotLoad), Ivi_SpecificDriverSession(1));
    // The special-value fallback: one 0.0 of the binding's own.
    ViReal64* special = Ivi_GetPtrToSpecialViReal64Value(IVI_VAL_TYPE_NAN);
    ASSERT_NE(nullptr, special);
    EXPECT_EQ(0.0, *special);
    EXPECT_EQ(special, Ivi_GetPtrToSpecialViReal64Value(IVI_VAL_TYPE_PINF));

    // The error message of the cannot-load code is the binding's own text; any other code
    // answers the load status and leaves the buffer alone.
    char message[256];
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(0, Ivi_GetErrorMessage(kCannotLoad, message));
    EXPECT_STREQ("Unable to load IVI Engine (ivi.dll)", message);
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(kCannotLoad, Ivi_GetErrorMessage(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, message));
    EXPECT_EQ('x', message[0]);

    // Through the wrapper, the load status is an engine error like any other.
    krivi::IviWrapper wrapper(0);
    try {
        wrapper.clearErrorInfo();
        FAIL() << "no exception";
    } catch (const qverr::Exception& e) {
        EXPECT_EQ(kCannotLoad, e.code());
    }
    EXPECT_EQ(VI_FALSE, wrapper.simulating());

    // A failure is not remembered: an engine installed now is found by the next call.
    installStandin("qvivi");
    EXPECT_EQ(0, Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi));
    EXPECT_EQ(VI_TRUE, Ivi_SessionIsAvailable(vi));
}

TEST(EngineBinding, AnEngineLackingAMandatoryEntryIsUnloadedAndLoadedAgainNextTime) {
    installStandin("qvivi_novalidate", "qvivi");
    installStandin("qvivi", "ivi");  // the second name is not tried for an incomplete engine

    ViSession vi = 0;
    EXPECT_EQ(kMissingEntry, Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi));
    EXPECT_EQ(VI_FALSE, Ivi_SessionIsAvailable(1));
    EXPECT_EQ(nullptr, GetModuleHandleA("qvivi.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleA("ivi.dll"));

    // Replace the incomplete engine: the next call loads the library afresh and binds.
    removeInstalled("qvivi");
    installStandin("qvivi", "qvivi");
    ASSERT_EQ(0, Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi));
    EXPECT_EQ(0, Ivi_ValidateAttribute(vi, IVI_ATTR_SIMULATE, IVI_VAL_BOOLEAN));
    EXPECT_NE(nullptr, GetModuleHandleA("qvivi.dll"));
}

TEST(EngineBinding, AnEngineWithoutOptionalEntriesBindsAndTheirStubsAnswerByGroup) {
    installStandin("qvivi_noopt", "qvivi");

    ViSession vi = qvtest::openEngineSession();
    ASSERT_NE(0u, vi);
    ViInt64 i64 = 0;
    EXPECT_EQ(kMissingEntry, Ivi_GetAttributeViInt64(vi, nullptr, IVI_ATTR_SIMULATE, 0, &i64));
    EXPECT_EQ(kMissingEntry, Ivi_BuildRepCapTable(vi, "cap", "a,b"));
    EXPECT_EQ(VI_TRUE, Ivi_SessionIsAvailable(12345));
    EXPECT_EQ(VI_TRUE, Ivi_AttributeIsAvailable(vi, 12345));
    EXPECT_EQ(0, IviDCPwr_InterchangeCheck(vi, 0));
    EXPECT_EQ(0u, Ivi_SpecificDriverSession(vi));
    ViReal64* special = Ivi_GetPtrToSpecialViReal64Value(IVI_VAL_TYPE_NAN);
    ASSERT_NE(nullptr, special);
    EXPECT_EQ(0.0, *special);
    // Mandatory entry points forward.
    EXPECT_EQ(0, Ivi_ValidateAttribute(vi, IVI_ATTR_SIMULATE, IVI_VAL_BOOLEAN));
}

TEST(EngineBinding, ConcurrentFirstCallsShareOneEngine) {
    installStandin("qvivi");
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<ViStatus> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            ViSession vi = 0;
            results[i] = Ivi_SpecificDriverNew("qvTavrelRemote", "", &vi);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (ViStatus r : results) {
        EXPECT_EQ(0, r);
    }
    EngineControl engine;
    EXPECT_EQ(kThreads, engine.openSessions());
    EXPECT_EQ(kThreads, engine.calls("Ivi_SpecificDriverNew"));
}

}  // namespace
