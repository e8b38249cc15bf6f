// The stand-in IVI engine behaves like an engine where the system relies on it, seen through the
// wrapper: sessions and their options, typed attributes with flags, the session lock, channel and
// repeated-capability tables, error information, logical names and driver callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "tests/krivi/engine_control.h"

namespace {

using qvtest::EngineControl;

// The code an engine call throws through the wrapper (0 when it does not throw).
template <class F>
ViStatus thrownBy(F call) {
    // Runs the call and returns the code of a qverr::Exception it throws; any other exception type
    // is not caught and so fails the test. A call that returns normally gives 0, whatever status
    // it returned.
    try {
        call();
    } catch (const qverr::Exception& e) {
        return e.code();
    }
    return 0;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installStandin("qvivi");
        vi = qvtest::openEngineSession();
        ASSERT_NE(0u, vi);
        w = std::make_unique<krivi::IviWrapper>(vi);
        engine = std::make_unique<EngineControl>();
    }

    // Reads a string attribute in two steps. A call with buffer size 0 and a null buffer returns
    // the needed size, terminator included. A second call fills a buffer of exactly that size, and
    // the resize drops the terminator. Example: "default" gives size 8, the buffer is filled with
    // 7 characters plus the terminator, and the result is resized to 7.
    std::string stringAttribute(ViAttr id, ViConstString channel = nullptr) {
        const ViStatus size = w->getAttributeViString(channel, id, 0, 0, nullptr);
        EXPECT_GT(size, 0);
        std::string value(static_cast<size_t>(size), '\0');
        EXPECT_EQ(0, w->getAttributeViString(channel, id, 0, size, &value[0]));
        value.resize(static_cast<size_t>(size) - 1);
        return value;
    }

    ViSession vi = 0;
    std::unique_ptr<krivi::IviWrapper> w;
    std::unique_ptr<EngineControl> engine;
};

TEST_F(Engine, SessionsTakeTheirSettingsFromTheOptionString) {
    // A wrapper over handle 0 is used for the calls that need no session, such as opening one.
    krivi::IviWrapper none(0);
    ViSession sim = 0;
    ASSERT_EQ(0, none.specificDriverNew("qvTavrelRemote",
                                        "Simulate=1, RangeCheck = false, Bogus=7, "
                                        "DriverSetup=Model:4163; BoardType:PXIe, Token0:3",
                                        &sim));
    // Only the new session takes the options. The fixture's session keeps simulation off and range
    // checking on, as checked right after. The loose spacing around "=", the word "false" and the
    // unknown Bogus entry are all accepted.
    krivi::IviWrapper s(sim);
    EXPECT_EQ(VI_TRUE, s.simulating());
    EXPECT_EQ(VI_FALSE, s.rangeChecking());
    EXPECT_EQ(VI_FALSE, w->simulating());
    EXPECT_EQ(VI_TRUE, w->rangeChecking());
    // DriverSetup takes the rest of the text, commas included.
    const ViStatus size = s.getAttributeViString("", IVI_ATTR_DRIVER_SETUP, 0, 0, nullptr);
    std::string setup(static_cast<size_t>(size), '\0');
    ASSERT_EQ(0, s.getAttributeViString("", IVI_ATTR_DRIVER_SETUP, 0, size, &setup[0]));
    EXPECT_STREQ("Model:4163; BoardType:PXIe, Token0:3", setup.c_str());
    // The prefix fits in 64 bytes, so the call returns 0 rather than a size.
    char prefix[64];
    ASSERT_EQ(0, s.getAttributeViString(nullptr, IVI_ATTR_SPECIFIC_DRIVER_PREFIX, 0, sizeof prefix, prefix));
    EXPECT_STREQ("qvTavrelRemote", prefix);

    ViSession bad = 0;
    // A value Simulate does not accept throws, and no handle is written. The count of 2 is the
    // fixture session plus sim, so the failed open left nothing behind.
    EXPECT_EQ(ivierrors::ERR_BAD_OPTION_VALUE, thrownBy([&] { none.specificDriverNew("p", "Simulate=maybe", &bad); }));
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(2, engine->openSessions());

    // After dispose the handle is dead, and a second dispose of it throws too; disposing is not
    // idempotent.
    ASSERT_EQ(0, s.dispose());
    EXPECT_EQ(1, engine->openSessions());
    EXPECT_EQ(VI_FALSE, s.sessionIsAvailable());
    EXPECT_EQ(ivierrors::ERR_INVALID_SESSION_HANDLE, thrownBy([&] { s.validateSession(); }));
    EXPECT_EQ(ivierrors::ERR_INVALID_SESSION_HANDLE, thrownBy([&] { s.dispose(); }));
}

TEST_F(Engine, TypedAttributesKeepNamesFlagsAndDefaults) {
    // One attribute per type, with ids 6001 to 6007, each created with flags 0 except the address
    // attribute.
    ASSERT_EQ(0, w->addAttributeViInt32(6001, "INT", -5, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, w->addAttributeViInt64(6002, "INT64", 1LL << 40, 0, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, w->addAttributeViReal64(6003, "REAL", 2.5, 0, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(0, w->addAttributeViString(6004, "TEXT", "default", 0, nullptr, nullptr));
    ASSERT_EQ(0, w->addAttributeViBoolean(6005, "BOOL", VI_TRUE, 0, nullptr, nullptr));
    ASSERT_EQ(0, w->addAttributeViSession(6006, "SESSION", 77, 0, nullptr, nullptr));
    int anchor = 0;
    // The address of a local gives a pointer value to compare on read-back. The attribute is
    // hidden, yet the reads below pass flags 0 and succeed, because hidden only refuses direct
    // user calls (see HiddenAttributesRefuseDirectUserAccessOnly).
    ASSERT_EQ(0, w->addAttributeViAddr(6007, "ADDR", &anchor, IVI_VAL_HIDDEN, nullptr, nullptr));

    ViInt32 i32 = 0;
    ViInt64 i64 = 0;
    ViReal64 r64 = 0;
    ViBoolean b = 0;
    ViSession s = 0;
    ViAddr a = nullptr;
    EXPECT_EQ(0, w->getAttributeViInt32(nullptr, 6001, 0, &i32));
    EXPECT_EQ(0, w->getAttributeViInt64(nullptr, 6002, 0, &i64));
    EXPECT_EQ(0, w->getAttributeViReal64(nullptr, 6003, 0, &r64));
    EXPECT_EQ(0, w->getAttributeViBoolean(nullptr, 6005, 0, &b));
    EXPECT_EQ(0, w->getAttributeViSession(nullptr, 6006, 0, &s));
    EXPECT_EQ(0, w->getAttributeViAddr(nullptr, 6007, 0, &a));
    EXPECT_EQ(-5, i32);
    EXPECT_EQ(1LL << 40, i64);
    EXPECT_EQ(2.5, r64);
    EXPECT_EQ("default", stringAttribute(6004));
    EXPECT_EQ(VI_TRUE, b);
    EXPECT_EQ(77u, s);
    EXPECT_EQ(&anchor, a);

    // A nullptr channel and an empty channel both reach a session-level attribute. A set with
    // flags 0 marks the attribute as set by the user, which the check below relies on.
    ASSERT_EQ(0, w->setAttributeViInt32(nullptr, 6001, 0, 9));
    ASSERT_EQ(0, w->setAttributeViString("", 6004, 0, "changed"));
    ASSERT_EQ(0, w->getAttributeViInt32(nullptr, 6001, 0, &i32));
    EXPECT_EQ(9, i32);
    EXPECT_EQ("changed", stringAttribute(6004));
    EXPECT_EQ(VI_TRUE, w->attributeWasSetByUser(nullptr, 6001));
    // IVI_VAL_DONT_MARK_AS_SET_BY_USER on the set leaves the set-by-user mark off.
    ASSERT_EQ(0, w->setAttributeViAddr(nullptr, 6007, IVI_VAL_DONT_MARK_AS_SET_BY_USER, nullptr));
    EXPECT_EQ(VI_FALSE, w->attributeWasSetByUser(nullptr, 6007));

    // Names, types and flags are reported as given; the hidden flags are kept.
    char name[32];
    ASSERT_EQ(0, w->getAttributeName(6007, sizeof name, name));
    EXPECT_STREQ("ADDR", name);
    IviAttrFlags flags = 0;
    ASSERT_EQ(0, w->getAttributeFlags(6007, &flags));
    EXPECT_EQ(0x18, flags);
    ViInt32 type = 0;
    ASSERT_EQ(0, w->getAttributeType(6003, &type));
    EXPECT_EQ(IVI_VAL_REAL64, type);
    // Without a trailing flag, the validation of an existing id with its own type returns 0.
    EXPECT_EQ(0, w->validateAttribute(6003, IVI_VAL_REAL64));

    // An existing id cannot be added again; a deleted one is gone.
    EXPECT_EQ(ivierrors::ERR_ATTRIBUTE_ALREADY_EXISTS,
              thrownBy([&] { w->addAttributeViInt32(6001, "AGAIN", 0, 0, nullptr, nullptr, nullptr); }));
    // Deleting one id leaves the others in place.
    ASSERT_EQ(0, w->deleteAttribute(6001));
    EXPECT_EQ(VI_FALSE, w->attributeIsAvailable(6001));
    EXPECT_EQ(VI_TRUE, w->attributeIsAvailable(6002));
    EXPECT_EQ(ivierrors::ERR_INVALID_ATTRIBUTE, thrownBy([&] { w->getAttributeViInt32(nullptr, 6001, 0, &i32); }));
    // The engine's own attributes cannot be deleted.
    EXPECT_EQ(ivierrors::ERR_ATTRIBUTE_NOT_WRITABLE, thrownBy([&] { w->deleteAttribute(IVI_ATTR_SIMULATE); }));
}

TEST_F(Engine, AccessOfTheWrongTypeFailsWithTheTypeError) {
    ASSERT_EQ(0, w->addAttributeViInt32(6001, "INT", 1, 0, nullptr, nullptr, nullptr));
    ViReal64 r64 = 0;
    ViAddr a = nullptr;
    // The engine converts nothing. An int32 attribute cannot be read as a real or an address, and
    // cannot be set from a string.
    EXPECT_EQ(ivierrors::ERR_TYPES_DO_NOT_MATCH, thrownBy([&] { w->getAttributeViReal64(nullptr, 6001, 0, &r64); }));
    EXPECT_EQ(ivierrors::ERR_TYPES_DO_NOT_MATCH, thrownBy([&] { w->getAttributeViAddr(nullptr, 6001, 0, &a); }));
    EXPECT_EQ(ivierrors::ERR_TYPES_DO_NOT_MATCH, thrownBy([&] { w->setAttributeViString(nullptr, 6001, 0, "1"); }));
    // With the trailing no-throw flag 1, the status is returned instead of thrown. An unknown id
    // reports ERR_INVALID_ATTRIBUTE, not a type mismatch.
    EXPECT_EQ(ivierrors::ERR_TYPES_DO_NOT_MATCH, w->validateAttribute(6001, IVI_VAL_ADDR, 1));
    EXPECT_EQ(ivierrors::ERR_INVALID_ATTRIBUTE, w->validateAttribute(6999, IVI_VAL_ADDR, 1));
}

TEST_F(Engine, HiddenAttributesRefuseDirectUserAccessOnly) {
    ASSERT_EQ(0, w->addAttributeViAddr(6007, "HIDDEN", nullptr, IVI_VAL_HIDDEN, nullptr, nullptr));
    int anchor = 0;
    ViAddr a = nullptr;
    // Without IVI_VAL_DIRECT_USER_CALL, a hidden attribute is read and written like any other. The
    // flag alone turns on the refusals below, with a separate error for reading and for writing.
    EXPECT_EQ(0, w->setAttributeViAddr(nullptr, 6007, 0, &anchor));
    EXPECT_EQ(0, w->getAttributeViAddr(nullptr, 6007, 0, &a));
    EXPECT_EQ(&anchor, a);
    EXPECT_EQ(ivierrors::ERR_ATTRIBUTE_NOT_READABLE,
              thrownBy([&] { w->getAttributeViAddr(nullptr, 6007, IVI_VAL_DIRECT_USER_CALL, &a); }));
    EXPECT_EQ(ivierrors::ERR_ATTRIBUTE_NOT_WRITABLE,
              thrownBy([&] { w->setAttributeViAddr(nullptr, 6007, IVI_VAL_DIRECT_USER_CALL, nullptr); }));
    // Flags changed later are reported and applied.
    ASSERT_EQ(0, w->setAttributeFlags(6007, 0));
    EXPECT_EQ(0, w->getAttributeViAddr(nullptr, 6007, IVI_VAL_DIRECT_USER_CALL, &a));
}

TEST_F(Engine, ASessionLockTakenTwiceBlocksAnotherThreadUntilReleasedTwice) {
    ViBoolean held = VI_FALSE;
    // The first lock reports through held that the lock is held. A second lock on the same thread
    // passes nullptr and succeeds, raising the depth (lockState().first) to 2.
    ASSERT_EQ(0, w->lockSession(&held));
    EXPECT_EQ(VI_TRUE, held);
    ASSERT_EQ(0, w->lockSession(nullptr));
    EXPECT_EQ(2, engine->lockState(vi).first);

    std::atomic<bool> acquired{false};
    // A second wrapper over the same handle, on another thread, must block inside lockSession
    // until both locks above are released.
    std::thread other([&] {
        krivi::IviWrapper mine(vi);
        mine.lockSession(nullptr);
        acquired = true;
        mine.unlockSession(nullptr);
    });
    // Spins until the engine's second lock figure reaches 1. The check of acquired that follows
    // relies on the other thread being inside lockSession by then.
    while (engine->lockState(vi).second != 1) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(acquired);
    // Another thread cannot release what it does not hold.
    std::thread([&] {
        // With the no-throw flag, unlocking from a thread that does not hold the lock returns
        // ERR_NOT_LOCK_OWNER and leaves the depth unchanged.
        EXPECT_EQ(ivierrors::ERR_NOT_LOCK_OWNER, krivi::IviWrapper(vi).unlockSession(nullptr, 1));
    }).join();

    // held becomes VI_FALSE after one release even though the depth is still 1. The flag does not
    // follow the depth, and the other thread still waits.
    ASSERT_EQ(0, w->unlockSession(&held));
    EXPECT_EQ(VI_FALSE, held);
    EXPECT_EQ(1, engine->lockState(vi).first);
    EXPECT_EQ(1, engine->lockState(vi).second);
    EXPECT_FALSE(acquired);

    // The second release drops the depth to 0 and wakes the other thread. After the join, that
    // thread has locked and unlocked, so the depth is 0 again.
    ASSERT_EQ(0, w->unlockSession(nullptr));
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(0, engine->lockState(vi).first);
}

TEST_F(Engine, ChannelNamesAreCoercedAndFoundByPosition) {
    // The spaces around the commas are dropped, and each name keeps its spelling. The second and
    // third arguments are left as VI_FALSE and nullptr.
    ASSERT_EQ(0, w->buildChannelTable("Out1, Out2,out3", VI_FALSE, nullptr));
    ViInt32 count = 0;
    ASSERT_EQ(0, w->getAttributeViInt32(nullptr, IVI_ATTR_CHANNEL_COUNT, 0, &count));
    EXPECT_EQ(3, count);

    const struct {
        const char* given;
        const char* coerced;
        ViInt32 index;
    } cases[] = {{"Out1", "Out1", 1}, {"OUT2", "Out2", 2}, {" out3 ", "out3", 3}, {"Out3", "out3", 3}};
    for (const auto& c : cases) {
        ViConstString coerced = nullptr;
        ViInt32 index = 0;
        ASSERT_EQ(0, w->coerceChannelName(c.given, &coerced)) << c.given;
        EXPECT_STREQ(c.coerced, coerced) << c.given;
        ASSERT_EQ(0, w->getChannelIndex(c.given, &index));
        EXPECT_EQ(c.index, index) << c.given;
    }
    ViConstString name = nullptr;
    ASSERT_EQ(0, w->getNthChannelString(2, &name));
    EXPECT_STREQ("Out2", name);
    name = "untouched";
    // Position 4 is past the three channels. With the no-throw flag, the call returns nonzero and
    // sets the output to nullptr, not leaving it untouched.
    EXPECT_NE(0, w->getNthChannelString(4, &name, 1));
    EXPECT_EQ(nullptr, name);

    ViConstString coerced = nullptr;
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, thrownBy([&] { w->coerceChannelName("Out9", &coerced); }));
    // An empty name gets its own error, distinct from an unknown name. Adding "OUT1" counts as a
    // duplicate because comparison ignores case.
    EXPECT_EQ(ivierrors::ERR_CHANNEL_NAME_REQUIRED, thrownBy([&] { w->coerceChannelName("", &coerced); }));
    EXPECT_EQ(ivierrors::ERR_DUPLICATE_CHANNEL_STRING, thrownBy([&] { w->addToChannelTable("OUT1"); }));
    EXPECT_EQ(ivierrors::ERR_BAD_CHANNEL_NAME, thrownBy([&] { w->buildChannelTable("a,,b", VI_FALSE, nullptr); }));
    // The table that was not replaced stays.
    ASSERT_EQ(0, w->getNthChannelString(3, &name));
    EXPECT_STREQ("out3", name);
}

TEST_F(Engine, RepeatedCapabilityNamesAreCoercedAndFoundByPosition) {
    // Names "0" to "3" sit at positions 1 to 4, so position i holds the text of i-1, and "3" is
    // found at index 4.
    ASSERT_EQ(0, w->buildRepCapTable("qvtavrelRemoteDeviceChannel", "0,1,2,3"));
    for (ViInt32 i = 1; i <= 4; ++i) {
        ViConstString name = nullptr;
        ASSERT_EQ(0, w->getNthRepCapName("qvtavrelRemoteDeviceChannel", i, &name));
        EXPECT_EQ(std::to_string(i - 1), name);
    }
    ViConstString name = "untouched";
    EXPECT_NE(0, w->getNthRepCapName("qvtavrelRemoteDeviceChannel", 5, &name, 1));
    EXPECT_EQ(nullptr, name);

    ViConstString coerced = nullptr;
    // Coercion strips the leading space. An unknown name in a known table and an unknown table
    // give two different errors.
    ASSERT_EQ(0, w->coerceRepCapName("qvtavrelRemoteDeviceChannel", " 2", &coerced));
    EXPECT_STREQ("2", coerced);
    ViInt32 index = 0;
    ASSERT_EQ(0, w->getRepCapIndex("qvtavrelRemoteDeviceChannel", "3", &index));
    EXPECT_EQ(4, index);
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_REPCAP_NAME,
              thrownBy([&] { w->coerceRepCapName("qvtavrelRemoteDeviceChannel", "7", &coerced); }));
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_REPCAP_TABLE, thrownBy([&] { w->coerceRepCapName("Other", "1", &coerced); }));

    // An empty list builds an empty table.
    ASSERT_EQ(0, w->buildRepCapTable("Empty", ""));
    EXPECT_NE(0, w->getNthRepCapName("Empty", 1, &name, 1));

    // Attributes repeated over the table keep one value per instance.
    ASSERT_EQ(0, w->addRepeatedAttributeViInt32("qvtavrelRemoteDeviceChannel", 6100, "LEVEL", 0, 0, nullptr, nullptr,
                                                nullptr));
    ASSERT_EQ(0, w->setAttributeViInt32("1", 6100, 0, 11));
    ViInt32 v1 = 0;
    ViInt32 v2 = -1;
    ASSERT_EQ(0, w->getAttributeViInt32("1", 6100, 0, &v1));
    ASSERT_EQ(0, w->getAttributeViInt32("2", 6100, 0, &v2));
    EXPECT_EQ(11, v1);
    EXPECT_EQ(0, v2);
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_REPCAP_NAME, thrownBy([&] { w->getAttributeViInt32("9", 6100, 0, &v1); }));
    ViConstString cap = nullptr;
    // The attribute reports the name of the table it repeats over.
    ASSERT_EQ(0, w->getAttributeRepCapName(6100, &cap));
    EXPECT_STREQ("qvtavrelRemoteDeviceChannel", cap);
}

TEST_F(Engine, ErrorInformationIsKeptPerSessionAndTheFirstErrorStays) {
    ViSession second = qvtest::openEngineSession();
    krivi::IviWrapper w2(second);
    // A positive status is a warning; negative statuses are errors.
    const ViStatus warning = static_cast<ViStatus>(0x3FFA0001u);
    const ViStatus first = ivierrors::ERR_INSTR_SPECIFIC;
    const ViStatus later = ivierrors::ERR_INVALID_VALUE;

    // Recorded in this order with overwrite VI_FALSE: the warning, then an error that replaces it,
    // then a second error that is dropped. w2's session records separately.
    ASSERT_EQ(0, w->setErrorInfo(VI_FALSE, warning, 0, "a warning"));
    ASSERT_EQ(0, w->setErrorInfo(VI_FALSE, first, 17, "first"));   // an error replaces a warning
    ASSERT_EQ(0, w->setErrorInfo(VI_FALSE, later, 18, "later"));    // but not another error
    ASSERT_EQ(0, w2.setErrorInfo(VI_FALSE, later, 0, "other session"));

    ViStatus primary = 0;
    ViStatus secondary = 0;
    char text[256];
    ASSERT_EQ(0, w->getErrorInfo(&primary, &secondary, text));
    EXPECT_EQ(first, primary);
    EXPECT_EQ(17, secondary);
    EXPECT_STREQ("first", text);
    // The same information is the session's error attributes.
    ViInt32 attr = 0;
    ASSERT_EQ(0, w->getAttributeViInt32(nullptr, IVI_ATTR_PRIMARY_ERROR, 0, &attr));
    EXPECT_EQ(first, attr);
    ASSERT_EQ(0, w->getAttributeViInt32(nullptr, IVI_ATTR_SECONDARY_ERROR, 0, &attr));
    EXPECT_EQ(17, attr);
    EXPECT_EQ("first", stringAttribute(IVI_ATTR_ERROR_ELABORATION));

    ASSERT_EQ(0, w2.getErrorInfo(&primary, &secondary, text));
    EXPECT_EQ(later, primary);
    EXPECT_STREQ("other session", text);

    // Overwrite replaces; clearing empties; handle 0 keeps its own (per thread).
    ASSERT_EQ(0, w->setErrorInfo(VI_TRUE, later, 0, "replaced"));
    ASSERT_EQ(0, w->getErrorInfo(&primary, &secondary, text));
    EXPECT_EQ(later, primary);
    ASSERT_EQ(0, w->clearErrorInfo());
    ASSERT_EQ(0, w->getErrorInfo(&primary, &secondary, text));
    EXPECT_EQ(0, primary);
    EXPECT_STREQ("", text);
    krivi::IviWrapper none(0);
    // Handle 0 has its own error information, readable through the same attribute. A fresh thread
    // sees primary 0 on handle 0, so this record belongs to the thread that set it. w2's record is
    // untouched by all of this.
    ASSERT_EQ(0, none.setErrorInfo(VI_FALSE, first, 0, "thread"));
    ASSERT_EQ(0, none.getAttributeViInt32(nullptr, IVI_ATTR_PRIMARY_ERROR, 0, &attr));
    EXPECT_EQ(first, attr);
    std::thread([] {
        ViStatus p = -1;
        EXPECT_EQ(0, Ivi_GetErrorInfo(0, &p, nullptr, nullptr));
        EXPECT_EQ(0, p);
    }).join();
    ASSERT_EQ(0, w2.getErrorInfo(&primary, &secondary, text));
    EXPECT_EQ(later, primary);
}

TEST_F(Engine, MessagesParameterErrorsAndUnsupportedFunctions) {
    char text[256];
    // A known code gets its message text. An unknown code, with the no-throw flag, returns
    // ERR_UNKNOWN_STATUS_CODE.
    ASSERT_EQ(0, w->getErrorMessage(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, text));
    EXPECT_STREQ("Unknown channel name.", text);
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_STATUS_CODE, w->getErrorMessage(-12345, text, 1));
    // A parameter position maps to ERR_PARAMETER1 plus position minus one, so 3 gives +2. Position
    // 9 is out of range and gives ERR_INVALID_PARAMETER.
    EXPECT_EQ(ivierrors::ERR_PARAMETER1 + 2, w->paramPositionError(3, 1));
    EXPECT_EQ(ivierrors::ERR_INVALID_PARAMETER, w->paramPositionError(9, 1));
    ViInt32 count = 0;
    EXPECT_EQ(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, thrownBy([&] { w->viWrite("*RST", 4, &count); }));
    EXPECT_EQ(ivierrors::ERR_FUNCTION_NOT_SUPPORTED, thrownBy([&] { w->classDriverNew("IviDCPwr", "x", "", nullptr); }));
}

TEST_F(Engine, LogicalNamesResolveThroughTheTableBelowTheRoot) {
    // The file is written before the lookup, and the comment line in it is skipped.
    qvtest::writeFile(qvtest::logicalNamesFile(),
                      "# logical names of this machine\n"
                      "[MySupply]\n"
                      "Resource=PXI1Slot2\n"
                      "Options=Simulate=1, Cache=0, DriverSetup=Model:4163\n");
    krivi::IviWrapper none(0);
    char resource[256] = {};
    char options[256] = {};
    ViBoolean logical = VI_FALSE;
    // "mysupply" matches the [MySupply] section regardless of case. The caller's Cache=1 replaces
    // the file's Cache=0 in its place, and the other options keep their order.
    ASSERT_EQ(0, none.getInfoFromResourceName("mysupply", "Cache=1", resource, options, &logical));
    EXPECT_EQ(VI_TRUE, logical);
    EXPECT_STREQ("PXI1Slot2", resource);
    EXPECT_STREQ("Simulate=1, Cache=1, DriverSetup=Model:4163", options);

    // A name with no entry passes through unchanged and is not marked logical; the options are
    // used as given.
    ASSERT_EQ(0, none.getInfoFromResourceName("PXI1Slot3", "Simulate=1", resource, options, &logical));
    EXPECT_EQ(VI_FALSE, logical);
    EXPECT_STREQ("PXI1Slot3", resource);
    EXPECT_STREQ("Simulate=1", options);

    // The engine fills buffers of 256 bytes at most.
    const std::string longName(400, 'n');
    // A 400-character name comes back as 255 characters plus the terminator in the 256-byte
    // buffer.
    ASSERT_EQ(0, none.getInfoFromResourceName(longName.c_str(), "", resource, options, &logical));
    EXPECT_EQ(255u, std::strlen(resource));
}

// A driver keeps its state in engine attributes with callbacks that call back into the engine.
struct Instrument {
    // level holds the last scaled value written. reads counts read callbacks, so the test can tell
    // cache hits from reads. Only DriverCallbacksRunAroundTheCache touches them, so they start at
    // 0 there.
    static ViInt32 level;
    static int reads;
    // Reads the scale attribute 6201 through the engine while the engine is running this callback
    // on the same session. A negative value returns the error for parameter 5. level is assigned
    // before the channel check, so a channel other than ch1 still changes level and then returns
    // ERR_INVALID_VALUE.
    static ViStatus write(ViSession vi, ViSession, ViConstString channel, ViAttr, ViInt32 value) {
        // A callback may use the engine on its own session (the session lock is recursive).
        ViInt32 scale = 0;
        const ViStatus r = Ivi_GetAttributeViInt32(vi, nullptr, 6201, 0, &scale);
        if (r != 0) {
            return r;
        }
        if (value < 0) {
            return Ivi_ParamPositionError(5);
        }
        level = value * scale;
        return channel != nullptr && std::strcmp(channel, "ch1") == 0 ? 0 : ivierrors::ERR_INVALID_VALUE;
    }
    // Returns level as stored, already scaled, and counts the call.
    static ViStatus read(ViSession, ViSession, ViConstString, ViAttr, ViInt32* value) {
        ++reads;
        *value = level;
        return 0;
    }
};
ViInt32 Instrument::level = 0;
int Instrument::reads = 0;

TEST_F(Engine, DriverCallbacksRunAroundTheCache) {
    ASSERT_EQ(0, w->buildChannelTable("ch1", VI_FALSE, nullptr));
    ASSERT_EQ(0, w->addAttributeViInt32(6201, "SCALE", 10, 0, nullptr, nullptr, nullptr));
    // Multi-channel, with the read and write callbacks above.
    ASSERT_EQ(0, w->addAttributeViInt32(6200, "LEVEL", 0, IVI_VAL_MULTI_CHANNEL, Instrument::read, Instrument::write,
                                        nullptr));
    ASSERT_EQ(0, w->addAttributeInvalidation(6201, 6200, VI_FALSE));  // a global attribute: every channel

    // "CH1" is coerced to "ch1" before the write callback sees it, so the callback returns 0. With
    // scale 10, the value 4 stores level 40.
    ASSERT_EQ(0, w->setAttributeViInt32("CH1", 6200, 0, 4));
    EXPECT_EQ(40, Instrument::level);
    // The callback's parameter-5 error reaches the caller as ERR_PARAMETER1 + 4. level is
    // unchanged because the check comes before the assignment, and the cached value stays 4, as
    // the read below shows.
    EXPECT_EQ(ivierrors::ERR_PARAMETER1 + 4, thrownBy([&] { w->setAttributeViInt32("ch1", 6200, 0, -1); }));
    EXPECT_EQ(40, Instrument::level);

    ViInt32 value = 0;
    // The value comes from the cache, which holds the value set (4), not the level the callback
    // stored (40).
    ASSERT_EQ(0, w->getAttributeViInt32("", 6200, 0, &value));  // the only channel
    EXPECT_EQ(4, value);                                       // cached: no read
    EXPECT_EQ(0, Instrument::reads);
    // Setting the scale invalidates the cached level without calling the write callback. The next
    // read therefore calls the read callback once and returns 99.
    ASSERT_EQ(0, w->setAttributeViInt32(nullptr, 6201, 0, 3));  // invalidates the level
    Instrument::level = 99;
    ASSERT_EQ(0, w->getAttributeViInt32("ch1", 6200, 0, &value));
    EXPECT_EQ(99, value);
    EXPECT_EQ(1, Instrument::reads);
    // 6201 is not multi-channel, so any channel name is refused.
    EXPECT_EQ(ivierrors::ERR_CHANNEL_NAME_NOT_ALLOWED, thrownBy([&] { w->getAttributeViInt32("ch1", 6201, 0, &value); }));
}

}  // namespace
