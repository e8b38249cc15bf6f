// The engine wrapper's policy (throw, record, no-throw), its factory and its scope guards, over the
// stand-in engine with statuses forced through its control interface.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/Guards.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/iviwrapper/IviWrapperFactory.h"
#include "tests/krivi/engine_control.h"

namespace {

using qvtest::EngineControl;

// Two different warnings, so a test can tell which one got recorded. The error is negative and
// therefore throws.
constexpr ViStatus kWarning = static_cast<ViStatus>(0x3FFA0042u);
constexpr ViStatus kOtherWarning = static_cast<ViStatus>(0x3FFA0043u);
constexpr ViStatus kError = ivierrors::ERR_INSTR_SPECIFIC;

class Wrapper : public ::testing::Test {
protected:
    // Each test builds its own wrapper over vi, since some need special handles.
    void SetUp() override {
        qvtest::installStandin("qvivi");
        vi = qvtest::openEngineSession();
        ASSERT_NE(0u, vi);
        engine = std::make_unique<EngineControl>();
    }

    struct ErrorInfo {
        ViStatus primary;
        ViStatus secondary;
        std::string elaboration;
    };
    // Reads through the engine directly, not through a wrapper, so the check cannot itself record
    // or throw by wrapper policy.
    static ErrorInfo errorInfo(ViSession session) {
        ErrorInfo e{};
        char text[256] = {};
        EXPECT_EQ(0, Ivi_GetErrorInfo(session, &e.primary, &e.secondary, text));
        e.elaboration = text;
        return e;
    }

    ViSession vi = 0;
    std::unique_ptr<EngineControl> engine;
};

TEST_F(Wrapper, ANegativeStatusThrowsWithTheOperationsSourceLocation) {
    krivi::IviWrapper wrapper(vi);
    std::set<int> lines;
    // Each call must throw ERR_INVALID_ATTRIBUTE with an elaboration that names the generated
    // wrapper source and a line. The lines are collected to check that they differ.
    auto expectRaise = [&](auto call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const qverr::Exception& e) {
            EXPECT_EQ(ivierrors::ERR_INVALID_ATTRIBUTE, e.code());
            std::string constant;
            std::string file;
            int line = 0;
            ASSERT_TRUE(qvtest::parseStandardElaboration(e.what(), constant, file, line)) << e.what();
            EXPECT_EQ("error", constant);
            EXPECT_EQ("krivi/iviwrapper/IviWrapper.gen.cpp", file);
            lines.insert(line);
        }
    };
    ViInt32 i32 = 0;
    expectRaise([&] { wrapper.getAttributeViInt32(nullptr, 4711, 0, &i32); });
    expectRaise([&] { wrapper.setAttributeViInt32(nullptr, 4711, 0, 1); });
    expectRaise([&] { wrapper.deleteAttribute(4711); });
    EXPECT_EQ(3u, lines.size()) << "each operation raises from a line of its own";
    // Catchable as the other bases too.
    EXPECT_THROW(wrapper.deleteAttribute(4711), std::exception);
    EXPECT_THROW(wrapper.deleteAttribute(4711), qverr::ExceptionBase);
}

// A warning is returned, not thrown, and recorded by exactly one Ivi_SetErrorInfo call, with
// secondary 0 and an empty elaboration.
TEST_F(Wrapper, AWarningIsRecordedOnceWithoutOverwriteAndReturned) {
    krivi::IviWrapper wrapper(vi);
    const int64_t before = engine->calls("Ivi_SetErrorInfo");
    engine->force("Ivi_InvalidateAllAttributes", kWarning);
    EXPECT_EQ(kWarning, wrapper.invalidateAllAttributes());
    EXPECT_EQ(before + 1, engine->calls("Ivi_SetErrorInfo"));
    ErrorInfo e = errorInfo(vi);
    EXPECT_EQ(kWarning, e.primary);
    EXPECT_EQ(0, e.secondary);
    EXPECT_EQ("", e.elaboration);

    // Without overwrite: a pending error stays; a later warning does not replace it.
    ASSERT_EQ(0, Ivi_SetErrorInfo(vi, VI_TRUE, kError, 5, "pending"));
    engine->force("Ivi_InvalidateAllAttributes", kOtherWarning);
    EXPECT_EQ(kOtherWarning, wrapper.invalidateAllAttributes());
    e = errorInfo(vi);
    EXPECT_EQ(kError, e.primary);
    EXPECT_EQ("pending", e.elaboration);
}

TEST_F(Wrapper, TheNoThrowFlagReturnsEveryStatusUntouched) {
    krivi::IviWrapper wrapper(vi);
    const int64_t before = engine->calls("Ivi_SetErrorInfo");
    // The trailing 1 makes the wrapper return both the error and the warning untouched, with no
    // recording: the count and the session's record are unchanged.
    EXPECT_EQ(ivierrors::ERR_INVALID_ATTRIBUTE, wrapper.deleteAttribute(4711, 1));
    engine->force("Ivi_InvalidateAllAttributes", kWarning);
    EXPECT_EQ(kWarning, wrapper.invalidateAllAttributes(1));
    EXPECT_EQ(before, engine->calls("Ivi_SetErrorInfo"));
    EXPECT_EQ(0, errorInfo(vi).primary);
}

TEST_F(Wrapper, SizeResultsAreReturnedWithoutRecording) {
    krivi::IviWrapper wrapper(vi);
    ASSERT_EQ(0, wrapper.addAttributeViString(5000, "TEXT", "twelve chars", 0, nullptr, nullptr));
    const int64_t before = engine->calls("Ivi_SetErrorInfo");
    // "twelve chars" is 12 characters, so the size is 13. A 5-byte buffer receives "twel" plus the
    // terminator while 13 is still returned. The name "TEXT" needs 5 bytes, and 4 give "TEX". None
    // of these positive results is recorded.
    EXPECT_EQ(13, wrapper.getAttributeViString(nullptr, 5000, 0, 0, nullptr));
    char small[5];
    EXPECT_EQ(13, wrapper.getAttributeViString(nullptr, 5000, 0, sizeof small, small));
    EXPECT_STREQ("twel", small);
    char name[4];
    EXPECT_EQ(5, wrapper.getAttributeName(5000, sizeof name, name));
    EXPECT_STREQ("TEX", name);
    EXPECT_EQ(before, engine->calls("Ivi_SetErrorInfo"));
    EXPECT_EQ(0, errorInfo(vi).primary);
}

TEST_F(Wrapper, SetErrorInfoSettlesTheStatusOfItsOwnCall) {
    krivi::IviWrapper wrapper(vi);
    // The call that records reports a warning of its own; that warning is recorded (by a second
    // call), not the code it was asked to record.
    engine->force("Ivi_SetErrorInfo", kWarning);
    EXPECT_EQ(kWarning, wrapper.setErrorInfo(VI_TRUE, kError, 0, "asked"));
    EXPECT_EQ(kWarning, errorInfo(vi).primary);

    // A forced error on the recording call itself throws, even though the code to record is
    // positive.
    engine->force("Ivi_SetErrorInfo", kError);
    EXPECT_THROW(wrapper.setErrorInfo(VI_TRUE, 1, 0, nullptr), qverr::Exception);
}

TEST_F(Wrapper, AWrapperOfNoSessionRecordsAgainstHandleZero) {
    krivi::IviWrapper none(0);
    ViSession opened = 0;
    // The new handle goes to the out parameter; the wrapper stays bound to 0.
    ASSERT_EQ(0, none.specificDriverNew("qvTavrelRemote", "", &opened));
    EXPECT_NE(0u, opened);
    EXPECT_EQ(0u, none.getSession());

    engine->force("Ivi_SpecificDriverNew", kWarning);
    EXPECT_EQ(kWarning, none.specificDriverNew("qvTavrelRemote", "", &opened));
    // The warning is recorded against handle 0, and vi's record stays empty.
    EXPECT_EQ(kWarning, errorInfo(0).primary);
    EXPECT_EQ(0, errorInfo(vi).primary);
}

TEST_F(Wrapper, ForwardingOperationsNeverThrowOrRecord) {
    // vi + 1000 is a handle the test never opened. The queries answer VI_FALSE and the interchange
    // check returns its status; none throws or records.
    krivi::IviWrapper stale(vi + 1000);
    const int64_t before = engine->calls("Ivi_SetErrorInfo");
    EXPECT_EQ(VI_FALSE, stale.simulating());
    EXPECT_EQ(VI_FALSE, stale.sessionIsAvailable());
    EXPECT_EQ(VI_FALSE, stale.attributeIsAvailable(IVI_ATTR_SIMULATE));
    EXPECT_EQ(VI_FALSE, stale.attributeWasSetByUser(nullptr, IVI_ATTR_SIMULATE));
    EXPECT_EQ(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, stale.iviDCPwrInterchangeCheck(0));
    EXPECT_EQ(before, engine->calls("Ivi_SetErrorInfo"));
}

// Destroying a wrapper made by the factory leaves its session open. makeIviWrapper with no
// argument binds handle 0.
TEST_F(Wrapper, DestroyingAWrapperClosesNothingAndTheFactoryBindsHandles) {
    {
        krivi::IviWrapperFactory factory;
        std::unique_ptr<krivi::IviWrapperInterface> w = factory.create(vi);
        EXPECT_EQ(vi, w->getSession());
    }
    EXPECT_EQ(VI_TRUE, Ivi_SessionIsAvailable(vi));
    EXPECT_EQ(0u, krivi::makeIviWrapper()->getSession());
}

TEST_F(Wrapper, TheDisposeGuardClosesTheSessionOnEveryWayOut) {
    ViSession other = qvtest::openEngineSession();
    ASSERT_EQ(2, engine->openSessions());
    try {
        std::unique_ptr<krivi::IviWrapperInterface> w = std::make_unique<krivi::IviWrapper>(other);
        // The guard disposes the session while the exception unwinds, bringing the open count from
        // 2 to 1.
        krivi::DisposeGuard guard(w);
        w->deleteAttribute(4711);  // throws
    } catch (const qverr::Exception&) {
    }
    EXPECT_EQ(1, engine->openSessions());
    EXPECT_EQ(VI_FALSE, Ivi_SessionIsAvailable(other));

    // Over a session that is closed already: nothing leaves the guard.
    krivi::IviWrapperInterface* raw = new krivi::IviWrapper(other);
    EXPECT_NO_THROW({ krivi::DisposeGuard guard(raw); });
    delete raw;
    EXPECT_EQ(1, engine->openSessions());
}

TEST_F(Wrapper, TheSessionLockHoldsTheEngineLockForItsLife) {
    krivi::IviWrapper wrapper(vi);
    {
        // The lock is taken when the object is made and released when it goes out of scope.
        krivi::SessionLock lock(wrapper);
        EXPECT_EQ(1, engine->lockState(vi).first);
    }
    EXPECT_EQ(0, engine->lockState(vi).first);

    // A refused lock throws out of the making; a failing unlock is swallowed.
    engine->force("Ivi_LockSession", kError);
    // The constructor throws, so no lock is held and no destructor runs.
    EXPECT_THROW(krivi::SessionLock lock(wrapper), qverr::Exception);
    EXPECT_EQ(0, engine->lockState(vi).first);
    engine->force("Ivi_UnlockSession", kError);
    EXPECT_NO_THROW({ krivi::SessionLock lock(wrapper); });
    // The swallowed unlock failure left the lock held, so it is released here directly.
    ASSERT_EQ(0, Ivi_UnlockSession(vi, nullptr));  // the forced failure left the lock held

    // A warning from the unlock is recorded like any other.
    engine->force("Ivi_UnlockSession", kWarning);
    { krivi::SessionLock lock(wrapper); }
    // The forced warning also left the lock held, so it is released once more below.
    EXPECT_EQ(kWarning, errorInfo(vi).primary);
    EXPECT_EQ(0, Ivi_UnlockSession(vi, nullptr));
}

}  // namespace
