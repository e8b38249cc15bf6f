// The session server: the test process owns a simulated driver session and publishes it with
// qvTavrelRemote_AllocateServer; requests reach it over its pipe from connections of this process
// and of helper processes, through the generated concurrent client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/ivi.h"
#include "platform/win32/layer/kernel.h"
#include "qvKRRemoteCommon/thrifting/server/ClientRegistrar.h"
#include "qvKRRemoteCommon/thrifting/server/ServerManager.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "qvtavrelRemote/server/APIServer.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelRemote/driver_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"
#include "tests/support/qvprocess.h"
#include "tests/support/within.h"
#include "tests/transport/server/client_connection.h"

extern "C" {
ViStatus qvTavrelRemote_AllocateServer(ViConstString resourceName, ViSession vi);
ViStatus qvTavrelRemote_FreeServer(ViSession vi);
ViStatus qvTavrelRemote_RevokeControl(ViSession vi, ViBoolean* clientWasRevoked, ViInt32* hostSessionState,
                                      ViBoolean* hostSessionStateValid);
}

namespace {

using namespace qvTavrelThriftInterface;
using qvtest::ClientConnection;

// Status codes the replies and entry points are expected to carry; each check below compares a
// reply's code with one of these names.
constexpr ViStatus kNotRegistered = static_cast<ViStatus>(0xBFFA1190u);
constexpr ViStatus kRefused = static_cast<ViStatus>(0xBFFA4003u);
constexpr ViStatus kNameTaken = static_cast<ViStatus>(0xBFFA9178u);
constexpr ViStatus kInvalidValue = static_cast<ViStatus>(0xBFFA0010u);
constexpr ViStatus kNullPointer = static_cast<ViStatus>(0xBFFA0058u);
constexpr ViStatus kPipeNotCreated = static_cast<ViStatus>(0xBFFA9156u);
constexpr ViStatus kTransportUnknown = static_cast<ViStatus>(0xBFFA9155u);
constexpr ViStatus kMemoryFull = -52000;
constexpr ViStatus kSoftwareFault = -52003;

// Declared as the fixture's first member, so it is constructed before driver_ and engine_, because
// members are built in declaration order; the driver and error files are then in place before
// either control object exists.
struct Installed {
    Installed() {
        qvtest::installDriver();
        qvtest::installErrorFiles();
    }
};

using qvtest::threadCount;

// The thread count once it has stayed the same for 100 ms (at most about 2 s).
int settledThreadCount() {
    int last = threadCount();
    int same = 0;
    // Polls every 25 ms and stops after four equal reads in a row or 80 polls; any change resets
    // `same`. Example: reads of 10, 11, 11, 11, 11 reset at 11 and then count to four, returning
    // 11.
    for (int i = 0; i < 80 && same < 4; ++i) {
        ::usleep(25000);
        const int now = threadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Whether the thread count comes back to `count` or below within the guard: a thread that has
// been joined may still be listed for a moment, a thread left behind never goes.
bool threadCountComesBackTo(int count) {
    // Uses `<=` so that a count below the baseline still passes, for example when a helper thread
    // counted in the baseline has ended since.
    return qvtest::eventually([count] { return threadCount() <= count; });
}

// Each test starts with a simulated session on channels "0,1" served under a fresh name. TearDown
// frees it and expects 0 even when the test already freed it, because freeing a session with no
// server returns 0.
class SessionServer : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT failure here returns from SetUp, so the test body never runs against a zero
        // session.
        vi_ = driver_.open("0,1");
        ASSERT_NE(0u, vi_);
        // A fresh name for each test, so that no earlier server or helper process already holds
        // the pipe.
        resource_ = qvtest::uniqueName("Dev");
        ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
        // The pipe name the clients connect to and register with; it is built from the prefix, the
        // resource and the channel list, and it must match the name the server derives.
        pipe_ = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, resource_, "0,1");
    }
    void TearDown() override { EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi_)); }

    // A registered client of the session at `level`.
    int32_t client(ClientConnection& c, int32_t level, int32_t pid = static_cast<int32_t>(::getpid())) {
        // The pid defaults to this process, so every registration of the fixture belongs to one
        // process unless a test passes another.
        return clientOf(pipe_, c, level, pid);
    }
    // A registered client, at `level`, of the session served under `pipe`.
    int32_t clientOf(const std::string& pipe, ClientConnection& c, int32_t level,
                     int32_t pid = static_cast<int32_t>(::getpid())) {
        // Two round trips: register by pipe name and pid, then raise the privilege. Failures are
        // EXPECTs, so the id from a failed reply is still returned and the test goes on to show
        // the later effect.
        RetRegisterClientSession reply;
        c.client->registerClientSession(reply, pipe, pid);
        EXPECT_EQ(0, reply.status.code) << reply.status.localizedTextDescription;
        RetStatus status;
        c.client->requestPrivilege(status, reply.clientID, level);
        EXPECT_EQ(0, status.code) << status.localizedTextDescription;
        return reply.clientID;
    }

    // A default Nulls struct flags no argument as null; the whole RetStatus comes back so callers
    // can check both the code and the text.
    RetStatus configure(ClientConnection& c, int32_t id, const char* channel, double level) {
        RetStatus reply;
        Nulls_qvTavrel_ConfigureVoltageLevel nulls;
        c.client->configureVoltageLevel(reply, nulls, id, channel, level);
        return reply;
    }

    Installed installed_;
    qvtest::DriverControl driver_;
    qvtest::EngineControl engine_;
    ViSession vi_ = 0;
    std::string resource_;
    std::string pipe_;
};

// --- Clients in other processes --------------------------------------------------------------

TEST_F(SessionServer, ClientProcessesRegisterTakeControlConfigureAndMeasure) {
    // Each helper answers one text line per command. "register" answers "<status> <id>", so the
    // first two characters are checked for "0 " and the rest is the id; for example "0 17" gives
    // "17".
    qvtest::HelperProcess a("qvtest_session_client", {});
    qvtest::HelperProcess b("qvtest_session_client", {});
    ASSERT_EQ("ok", a.ask("connect " + pipe_));
    ASSERT_EQ("ok", b.ask("connect " + pipe_));
    const std::string ra = a.ask("register " + pipe_);
    const std::string rb = b.ask("register " + pipe_);
    ASSERT_EQ("0 ", ra.substr(0, 2)) << ra;
    ASSERT_EQ("0 ", rb.substr(0, 2)) << rb;
    const std::string ida = ra.substr(2);
    const std::string idb = rb.substr(2);
    EXPECT_EQ("0", a.ask("privilege " + ida + " 3"));
    EXPECT_EQ("0", a.ask("configure " + ida + " 0 1.5"));
    EXPECT_EQ("0 1.5", a.ask("measure " + ida + " 0"));
    // The other process at read level sees the voltage and cannot change it.
    EXPECT_EQ("0", b.ask("privilege " + idb + " 1"));
    // The helper prints codes as signed decimals, so the expected text is built with
    // std::to_string.
    EXPECT_EQ(std::to_string(kRefused), b.ask("configure " + idb + " 0 2.5"));
    EXPECT_EQ(std::to_string(kRefused) + " 0", b.ask("measure " + idb + " 0")) << "measure is a control method";
    ViReal64 volts = 0;
    // Reads through the owner's own session, with no server involved, to show that the remote
    // configure changed this very session.
    ASSERT_EQ(0, qvtavreldriver::qvTavrel_Measure(vi_, "0", QVTAVREL_VAL_MEASURE_VOLTAGE, &volts));
    EXPECT_EQ(1.5, volts);
}

// --- The frame ---------------------------------------------------------------------------

TEST_F(SessionServer, AnUnknownClientIsRefusedWithoutLockingTheSession) {
    // The id 4242 was never registered on this server.
    ClientConnection c(pipe_);
    // Snapshot of the engine's lock count; an unknown id must be turned away before the session is
    // locked, so the count must not move.
    const int64_t locks = engine_.calls("Ivi_LockSession");
    const RetStatus reply = configure(c, 4242, "0", 1.0);
    EXPECT_EQ(kNotRegistered, reply.code);
    EXPECT_FALSE(reply.localizedTextDescription.empty());
    EXPECT_EQ(locks, engine_.calls("Ivi_LockSession"));
    EXPECT_EQ(0, driver_.calls("qvTavrel_ConfigureVoltageLevel"));
}

TEST_F(SessionServer, PrivilegeLevelsDecideBetweenReadAndControlMethods) {
    const struct {
        int32_t level;
        bool read;
        bool control;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true}, {5, true, true}, {-1, true, true}};
    ClientConnection c(pipe_);
    for (const auto& k : cases) {
        // Every case registers its own client and unregisters it at the end, so the cases share
        // the connection but no registration state.
        const int32_t id = client(c, k.level);
        const int64_t controlCalls = driver_.calls("qvTavrel_ConfigureVoltageLevel");
        EXPECT_EQ(k.control ? 0 : kRefused, configure(c, id, "0", 1.0).code) << k.level;
        // A refusal must also mean that the driver was never called, so the call counter is
        // compared with its value before the call.
        EXPECT_EQ(controlCalls + (k.control ? 1 : 0), driver_.calls("qvTavrel_ConfigureVoltageLevel")) << k.level;

        Ret_qvTavrel_ParseChannelCount count;
        // A read method. "0,1" parses to 2 channels; a refused call leaves the count at 0.
        c.client->parseChannelCount(count, Nulls_qvTavrel_ParseChannelCount(), id, "0,1");
        EXPECT_EQ(k.read ? 0 : kRefused, count.status.code) << k.level;
        EXPECT_EQ(k.read ? 2 : 0, count.numberOfChannels) << k.level;

        RetStatus gone;
        c.client->unregisterClientSession(gone, id);
        EXPECT_EQ(0, gone.code);
    }
}

TEST_F(SessionServer, NullFlagsTextsCountsAndSizesReachTheDriverAsTheFrameSays) {
    ClientConnection c(pipe_);
    const int32_t id = client(c, 3);
    const std::string vi = std::to_string(vi_);
    // Logging renders each driver call with its arguments. Clearing the log leaves only the calls
    // made from here on, which the exact comparison below depends on.
    driver_.logCalls(true);
    driver_.clearCallLog();

    // A flagged text is a null pointer whatever it holds; an unflagged empty text stays a text.
    Nulls_qvTavrel_ConfigureVoltageLevel flagged;
    flagged.channelName = true;
    RetStatus status;
    // "ignored" is sent, but the flag makes the driver receive channelName=NULL.
    c.client->configureVoltageLevel(status, flagged, id, "ignored", 0.5);
    EXPECT_EQ(0, status.code);
    EXPECT_EQ(0, configure(c, id, "", 0.75).code);

    // A list output requested with count 0 is one element; the driver gets the count as sent.
    Ret_qvTavrel_FetchMultiple fetched;
    // Count 0 is passed through to the driver unchanged, while each list in the reply holds one
    // element.
    c.client->fetchMultiple(fetched, Nulls_qvTavrel_FetchMultiple(), id, "0", 1.0, 0);
    EXPECT_EQ(0, fetched.status.code);
    EXPECT_EQ(1u, fetched.voltageMeasurements.size());
    EXPECT_EQ(1u, fetched.inCompliance.size());
    // The whole log is compared exactly, so both the order of the three calls and the rendering of
    // vi as a decimal count.
    EXPECT_EQ("qvTavrel_ConfigureVoltageLevel(vi=" + vi + ", channelName=NULL, level=0.5)\n"
              "qvTavrel_ConfigureVoltageLevel(vi=" + vi + ", channelName=\"\", level=0.75)\n"
              "qvTavrel_FetchMultiple(vi=" + vi + ", channelName=\"0\", timeout=1, count=0, voltageMeasurements=ptr, "
              "currentMeasurements=ptr, inCompliance=ptr, actualCount=ptr)\n",
              driver_.callLog());

    // Size 0 asks for the size: the driver's answer, even an error, goes into its own field.
    Ret_qvTavrel_GetAttributeViString text;
    // With size 0 the driver is asked for the needed size. The model text "TAVREL-4163" has 11
    // characters plus its terminator, which gives 12.
    c.client->getAttributeViString(text, Nulls_qvTavrel_GetAttributeViString(), id, "",
                                   QVTAVREL_ATTR_INSTRUMENT_MODEL, 0);
    EXPECT_EQ(0, text.status.code);
    EXPECT_EQ(12, text.returnSizeOnNullArray);
    EXPECT_EQ(1u, text.value.size());
    // An attribute id the driver does not know: the driver's error shows up as a negative size,
    // while the call's own status stays 0.
    c.client->getAttributeViString(text, Nulls_qvTavrel_GetAttributeViString(), id, "", 4711, 0);
    EXPECT_EQ(0, text.status.code);
    EXPECT_LT(text.returnSizeOnNullArray, 0);
    c.client->getAttributeViString(text, Nulls_qvTavrel_GetAttributeViString(), id, "",
                                   QVTAVREL_ATTR_INSTRUMENT_MODEL, 32);
    EXPECT_EQ(0, text.status.code);
    EXPECT_EQ(0, text.returnSizeOnNullArray);
    // The reply buffer keeps the requested 32 bytes. The text is read up to its first NUL, and the
    // size field is 0 because a buffer was supplied.
    ASSERT_EQ(32u, text.value.size());
    EXPECT_EQ("TAVREL-4163", std::string(reinterpret_cast<const char*>(text.value.data())));

    // A negative buffer size and a reply beyond the frame limit are refused before the driver.
    const int64_t before = driver_.calls("qvTavrel_GetAttributeViString");
    c.client->getAttributeViString(text, Nulls_qvTavrel_GetAttributeViString(), id, "",
                                   QVTAVREL_ATTR_INSTRUMENT_MODEL, -1);
    EXPECT_EQ(kInvalidValue, text.status.code);
    EXPECT_TRUE(text.value.empty());
    EXPECT_EQ(before, driver_.calls("qvTavrel_GetAttributeViString"));
    Ret_qvTavrel_ReadFlashEEPROMBlock flash;
    c.client->readFlashEEPROMBlock(flash, Nulls_qvTavrel_ReadFlashEEPROMBlock(), id, 0, -2);
    EXPECT_EQ(kInvalidValue, flash.status.code);
    // The largest int32 size is beyond the frame limit and fails with kMemoryFull before any
    // driver call; a size of -2 fails as an invalid value instead.
    c.client->readFlashEEPROMBlock(flash, Nulls_qvTavrel_ReadFlashEEPROMBlock(), id, 0, 0x7FFFFFFF);
    EXPECT_EQ(kMemoryFull, flash.status.code);
    EXPECT_TRUE(flash.data.empty());
    Ret_qvTavrel_FetchMultiple many;
    c.client->fetchMultiple(many, Nulls_qvTavrel_FetchMultiple(), id, "0", 1.0, 0x7FFFFFFF);
    EXPECT_EQ(kMemoryFull, many.status.code);
    // No flash read reached the driver. The single FetchMultiple call is the count-0 call above,
    // because the huge count was refused first.
    EXPECT_EQ(0, driver_.calls("qvTavrel_ReadFlashEEPROMBlock"));
    EXPECT_EQ(1, driver_.calls("qvTavrel_FetchMultiple"));
}

TEST_F(SessionServer, FixedBuffersKeepTheirSizeAndFlaggedOutputsReachTheDriverAsNull) {
    ClientConnection c(pipe_);
    // A read-level client: revision_query is a read method, and lockSession below is expected to
    // be refused at this level.
    const int32_t id = client(c, 1);
    Ret_qvTavrel_revision_query revisions;
    c.client->revision_query(revisions, Nulls_qvTavrel_revision_query(), id);
    EXPECT_EQ(0, revisions.status.code);
    // Both revision outputs arrive as fixed 512-byte buffers; the firmware text is read up to its
    // first NUL.
    ASSERT_EQ(512u, revisions.instrumentDriverRevision.size());
    ASSERT_EQ(512u, revisions.firmwareRevision.size());
    EXPECT_EQ("TAVREL-4163 simulated firmware 1.0",
              std::string(reinterpret_cast<const char*>(revisions.firmwareRevision.data())));

    driver_.logCalls(true);
    driver_.clearCallLog();
    Nulls_qvTavrel_revision_query both;
    // Both outputs are flagged, so the driver gets NULL for each. The reply still carries 512-byte
    // buffers, but they are zero-filled and start with 0.
    both.instrumentDriverRevision = true;
    both.firmwareRevision = true;
    c.client->revision_query(revisions, both, id);
    EXPECT_EQ(0, revisions.status.code);
    EXPECT_EQ(512u, revisions.firmwareRevision.size());
    EXPECT_EQ(0, revisions.firmwareRevision[0]);
    EXPECT_EQ("qvTavrel_revision_query(vi=" + std::to_string(vi_) +
                  ", instrumentDriverRevision=NULL, firmwareRevision=NULL)\n",
              driver_.callLog());

    // The lock pair written by hand runs the frame's checks before the driver.
    Ret_qvTavrel_LockSession lock;
    c.client->lockSession(lock, Nulls_qvTavrel_LockSession(), id);
    EXPECT_EQ(kRefused, lock.status.code) << "a control method at read level";
    EXPECT_EQ(0, driver_.calls("qvTavrel_LockSession"));
    // A second client on the same connection, at control level, for the lock pair.
    const int32_t controller = client(c, 3);
    c.client->lockSession(lock, Nulls_qvTavrel_LockSession(), controller);
    EXPECT_EQ(0, lock.status.code);
    // The lock pair reports through callerHasLock: true after the lock and false after the unlock.
    EXPECT_EQ(VI_TRUE, lock.callerHasLock);
    Ret_qvTavrel_UnlockSession unlock;
    c.client->unlockSession(unlock, Nulls_qvTavrel_UnlockSession(), controller);
    EXPECT_EQ(0, unlock.status.code);
    EXPECT_EQ(VI_FALSE, unlock.callerHasLock);
}

TEST_F(SessionServer, TheOwnersPendingErrorSurvivesRemoteCalls) {
    // The owner's pending error is set before any remote call. A succeeding and a failing remote
    // call must both leave it exactly as the owner set it.
    ASSERT_EQ(0, Ivi_SetErrorInfo(vi_, VI_TRUE, static_cast<ViStatus>(0xBFFA4321u), 7, "the owner's error"));
    ClientConnection c(pipe_);
    const int32_t id = client(c, 3);
    EXPECT_EQ(0, configure(c, id, "0", 1.0).code);
    // Channel "9" is not among the session's channels "0,1". The reply's text quotes the bad name,
    // even though the owner's stored error stays untouched.
    const RetStatus failed = configure(c, id, "9", 1.0);
    EXPECT_EQ(ivierrors::ERR_UNKNOWN_CHANNEL_NAME, failed.code);
    EXPECT_NE(std::string::npos, failed.localizedTextDescription.find("\"9\"")) << failed.localizedTextDescription;

    ViStatus primary = 0;
    ViStatus secondary = 0;
    char text[IVI_MAX_MESSAGE_BUF_SIZE] = {};
    ASSERT_EQ(0, Ivi_GetErrorInfo(vi_, &primary, &secondary, text));
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA4321u), primary);
    EXPECT_EQ(7, secondary);
    EXPECT_STREQ("the owner's error", text);
}

TEST_F(SessionServer, ALockWarningStaysUnlessTheDriverFails) {
    ClientConnection c(pipe_);
    const int32_t id = client(c, 3);
    constexpr ViStatus kLockWarning = qvtavrelerrors::WARNING_VALUE_COERCED;
    constexpr ViStatus kDriverWarning = qvtavrelerrors::WARNING_CALIBRATION_OUT_OF_DATE;
    constexpr ViStatus kDriverError = qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL;

    // The lock is forced to a warning before the first and second calls but not before the third.
    // The expected codes show the rules: a lock warning outranks a driver warning, a driver error
    // outranks a lock warning, and without a lock warning the driver's warning comes through.
    engine_.force("Ivi_LockSession", kLockWarning);
    driver_.force("qvTavrel_ConfigureVoltageLevel", kDriverWarning);
    const RetStatus warned = configure(c, id, "0", 1.0);
    EXPECT_EQ(kLockWarning, warned.code);
    EXPECT_NE(std::string::npos, warned.localizedTextDescription.find("coerced")) << warned.localizedTextDescription;

    engine_.force("Ivi_LockSession", kLockWarning);
    driver_.force("qvTavrel_ConfigureVoltageLevel", kDriverError);
    EXPECT_EQ(kDriverError, configure(c, id, "0", 1.0).code);

    driver_.force("qvTavrel_ConfigureVoltageLevel", kDriverWarning);
    EXPECT_EQ(kDriverWarning, configure(c, id, "0", 1.0).code);
}

// --- Registration and privileges -------------------------------------------------------------

TEST_F(SessionServer, ASixthClientTakesOverTheRecordOfItsOwnOrOfAnEndedProcess) {
    qvtest::HelperProcess live("transport_peer", {});
    // This helper is waited on until it exits, so its pid names a process that has ended.
    qvtest::HelperProcess ended("transport_peer", {});
    const int32_t endedPid = ended.pid();
    ASSERT_EQ(0, ended.wait());
    const int32_t self = static_cast<int32_t>(::getpid());
    const int32_t other = static_cast<int32_t>(live.pid());

    ClientConnection c(pipe_);
    RetRegisterClientSession reply;
    int32_t ids[5];
    // Five records: one for this process, three for the live helper and one for the ended one. The
    // three registrations of `other` all get new records and take none over, so a pid takes over
    // its own record only once no slot is free.
    const int32_t pids[5] = {self, other, other, other, endedPid};
    for (int i = 0; i < 5; ++i) {
        c.client->registerClientSession(reply, pipe_, pids[i]);
        ASSERT_EQ(0, reply.status.code);
        EXPECT_EQ(0, reply.stolenClientID);
        ids[i] = reply.clientID;
    }
    // A live process without a record is refused while the other five live.
    qvtest::HelperProcess newcomer("transport_peer", {});
    // All five slots are full and the newcomer has no record, so it takes over the record of the
    // ended process.
    c.client->registerClientSession(reply, pipe_, static_cast<int32_t>(newcomer.pid()));
    EXPECT_EQ(0, reply.status.code) << "the ended process's record is taken over";
    EXPECT_EQ(ids[4], reply.stolenClientID);
    // The newcomer now owns a record, so its second registration takes that record over and gets a
    // nonzero stolen id.
    c.client->registerClientSession(reply, pipe_, static_cast<int32_t>(newcomer.pid()));
    EXPECT_EQ(0, reply.status.code) << "a process with a record takes over its own";
    EXPECT_NE(0, reply.stolenClientID);
    qvtest::HelperProcess stranger("transport_peer", {});
    // Every record now belongs to a live process and the stranger owns none, so it is refused.
    c.client->registerClientSession(reply, pipe_, static_cast<int32_t>(stranger.pid()));
    EXPECT_EQ(kRefused, reply.status.code);
    c.client->registerClientSession(reply, pipe_, self);
    EXPECT_EQ(0, reply.status.code);
    EXPECT_EQ(ids[0], reply.stolenClientID);
}

TEST_F(SessionServer, TheDeviceStateIsReadOnceAndHandedToTheOwnerOnce) {
    // The simulated device state that the server reads once and caches.
    driver_.setDeviceSessionState(vi_, -77);
    ClientConnection c(pipe_);
    client(c, 3);
    client(c, 2);
    // Two privilege requests from two clients read the device state only once.
    EXPECT_EQ(1, driver_.calls("qvTavrel_GetDeviceSessionState"));

    // Kept over Free and Allocate.
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
    ClientConnection again(pipe_);
    const int32_t level2 = client(again, 2);
    EXPECT_EQ(1, driver_.calls("qvTavrel_GetDeviceSessionState"));

    // Sentinels 7 and 5 show whether RevokeControl writes each output at all.
    ViBoolean revoked = 7;
    ViInt32 state = 5;
    ViBoolean valid = 7;
    // A client holds control at level 2, so it is revoked and the cached state -77 is handed over
    // with valid set.
    ASSERT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
    EXPECT_EQ(VI_TRUE, revoked);
    EXPECT_EQ(VI_TRUE, valid);
    EXPECT_EQ(-77, state);
    EXPECT_EQ(kRefused, configure(again, level2, "0", 1.0).code) << "lowered to read";

    state = 5;
    // Nothing is left to revoke and the state was already handed over, so valid is false and the
    // state output is left at its sentinel.
    ASSERT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
    EXPECT_EQ(VI_FALSE, revoked);
    EXPECT_EQ(VI_FALSE, valid);
    EXPECT_EQ(5, state);

    // The next privilege request asks the driver again.
    client(again, 1);
    // Once handed out, the state is not cached any more, so the next privilege request reads the
    // driver again.
    EXPECT_EQ(2, driver_.calls("qvTavrel_GetDeviceSessionState"));

    EXPECT_EQ(kNullPointer, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, nullptr));
}

// Results written by the callback; the sentinels 1 and 7 show which fields were never written.
struct Inside {
    ViSession vi = 0;
    ViStatus revoke = 1;
    ViBoolean revoked = 7;
    ViBoolean valid = 7;
    ViStatus freed = 1;
};

// Runs `inside` inside the driver call of client `id`'s commit, on the thread serving it. The
// commit's reply code, or 1 when the connection ended before the reply.
ViStatus duringCommit(const qvtest::DriverControl& driver, ClientConnection& c, int32_t id,
                      std::function<void()> inside) {
    // A captureless lambda converts to a plain function pointer. The std::function is passed in
    // through the void pointer and called back from the driver. That pointer refers to the local
    // `inside`, so the callback is removed before this function returns.
    driver.setCallback(
        "qvTavrel_Commit", [](ViSession, const char*, void* p) { (*static_cast<std::function<void()>*>(p))(); },
        &inside);
    // Stays 1 if commit throws because the connection closed before the reply came.
    ViStatus code = 1;
    try {
        RetStatus reply;
        c.client->commit(reply, id);
        code = reply.code;
    } catch (const apache::thrift::TException&) {
    }
    // Runs after the exception was caught too, so no later commit calls into a std::function that
    // no longer exists.
    driver.setCallback("qvTavrel_Commit", nullptr, nullptr);
    return code;
}

// What `inside` did inside the driver call of a client's commit, on the pool thread serving it.
Inside commitCalling(const qvtest::DriverControl& driver, ClientConnection& c, int32_t id, ViSession vi,
                     void (*inside)(Inside&)) {
    Inside seen;
    seen.vi = vi;
    // A plain function pointer cannot capture, so results pass through `seen`, which the wrapping
    // lambda captures by reference. The commit itself must succeed.
    EXPECT_EQ(0, duringCommit(driver, c, id, [&] { inside(seen); }));
    return seen;
}

TEST_F(SessionServer, RevokeControlInsideAClientsDriverCallRevokesNothing) {
    ClientConnection c(pipe_);
    const int32_t id = client(c, 2);
    // RevokeControl runs on the pool thread that is serving this control-level client's call.
    const Inside inside = commitCalling(driver_, c, id, vi_, [](Inside& in) {
        ViInt32 state = 0;
        in.revoke = qvTavrelRemote_RevokeControl(in.vi, &in.revoked, &state, &in.valid);
    });
    EXPECT_EQ(0, inside.revoke);
    EXPECT_EQ(VI_FALSE, inside.revoked);
    EXPECT_EQ(VI_FALSE, inside.valid) << "the state stays for the owner";
    EXPECT_EQ(0, configure(c, id, "0", 1.0).code) << "still in control";

    ViBoolean revoked = 0;
    ViInt32 state = 0;
    ViBoolean valid = 0;
    // Afterwards the owner's own thread does revoke the same client and is handed the state.
    ASSERT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
    EXPECT_EQ(VI_TRUE, revoked);
    EXPECT_EQ(VI_TRUE, valid);
}

// The ways a client departs while its own driver call runs.
enum class Departure { kUnregisters, kRecordTakenOver, kServerFreed };

class DepartingCaller : public SessionServer, public ::testing::WithParamInterface<Departure> {};

TEST_P(DepartingCaller, RevokeControlInsideItsCallRevokesNothingAndLeavesTheStateForTheOwner) {
    driver_.setDeviceSessionState(vi_, -77);
    ClientConnection c(pipe_);
    ClientConnection other(pipe_);
    const int32_t id = client(c, 2);  // the device state is cached
    const int32_t self = static_cast<int32_t>(::getpid());
    // Four more records for this pid make five with `id`. The registration inside the call must
    // then take one over, and the expected stolen id shows that it is `id`'s record.
    if (GetParam() == Departure::kRecordTakenOver) {
        for (int i = 0; i < 4; ++i) {
            RetRegisterClientSession reply;
            other.client->registerClientSession(reply, pipe_, self);
            ASSERT_EQ(0, reply.status.code);
        }
    }
    // FreeServer from another owner thread waits for the call; the call goes on once the
    // server's entry is gone.
    std::atomic<bool> inside{false};
    std::thread freeing;
    // The freeing thread spins until the callback signals that it is inside the driver call, so
    // the free always overlaps the call.
    if (GetParam() == Departure::kServerFreed) {
        freeing = std::thread([&] {
            while (!inside) {
                std::this_thread::yield();
            }
            EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi_));
        });
    }
    ViStatus revoke = 1;
    ViBoolean revoked = 7;
    ViInt32 state = 5;
    ViBoolean valid = 7;
    const ViStatus reply = duringCommit(driver_, c, id, [&] {
        switch (GetParam()) {
        case Departure::kUnregisters: {
            RetStatus gone;
            other.client->unregisterClientSession(gone, id);
            EXPECT_EQ(0, gone.code);
            break;
        }
        case Departure::kRecordTakenOver: {
            RetRegisterClientSession taking;
            other.client->registerClientSession(taking, pipe_, self);
            EXPECT_EQ(id, taking.stolenClientID);
            break;
        }
        case Departure::kServerFreed:
            inside = true;
            // Spins until the server's entry is gone, while this call is still running.
            while (nQVKRRemote100::ServerManager::instance().getServerBySession(vi_) != nullptr) {
                std::this_thread::yield();
            }
            break;
        }
        revoke = qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid);
    });
    // In the freed case the reply may be lost with the closed connection, so only the join
    // matters; the other cases must reply 0.
    if (freeing.joinable()) {
        freeing.join();
    } else {
        EXPECT_EQ(0, reply);
    }
    // None of the three departures hands the state out inside the call, and the state output keeps
    // its sentinel.
    EXPECT_EQ(0, revoke);
    EXPECT_EQ(VI_FALSE, revoked);
    EXPECT_EQ(VI_FALSE, valid);
    EXPECT_EQ(5, state);

    // The owner's own thread is handed the state.
    state = 5;
    ASSERT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
    EXPECT_EQ(VI_TRUE, valid);
    EXPECT_EQ(-77, state);
}

std::string departureName(const ::testing::TestParamInfo<Departure>& info) {
    static const char* const names[] = {"Unregisters", "RecordTakenOver", "ServerFreed"};
    // Indexes by the enum's underlying value, so the names must stay in the order of the enum's
    // declaration.
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartingCaller,
                         ::testing::Values(Departure::kUnregisters, Departure::kRecordTakenOver,
                                           Departure::kServerFreed),
                         departureName);

TEST_F(SessionServer, RevokeControlInsideACallWhileAnotherOwnerThreadFreesTheServerNeverHandsTheStateOut) {
    // Each round a level-2 client's driver call revokes, again and again, while another owner
    // thread frees the server under it: whether the call still runs for a client at level 2 or
    // for one that departed with the server, the state stays for the owner.
    driver_.setDeviceSessionState(vi_, -77);
    std::atomic<int> handedOut{0};
    std::atomic<int> revokes{0};
    // Round 0 uses SetUp's server; every later round allocates again because the previous one
    // freed. The loop stops at the first failure so that one fault does not repeat 300 times.
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
        }
        ClientConnection c(pipe_);
        const int32_t id = client(c, 2);  // caches the device state when none is cached
        std::atomic<bool> inside{false};
        std::thread freeing([&] {
            while (!inside) {
                std::this_thread::yield();
            }
            EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi_));
        });
        // The reply is ignored: the free may close the connection before the reply arrives.
        duringCommit(driver_, c, id, [&] {
            inside = true;
            // The 2 s deadline ends a round whose free never lands.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool freed = false;
            while (!freed && std::chrono::steady_clock::now() < deadline) {
                // `freed` is read before the revoke, so the loop's last revoke runs after the
                // entry is gone; earlier revokes run while the client still holds level 2.
                freed = nQVKRRemote100::ServerManager::instance().getServerBySession(vi_) == nullptr;
                ViBoolean revoked = 7;
                ViInt32 state = 5;
                ViBoolean valid = 7;
                EXPECT_EQ(0, qvTavrelRemote_RevokeControl(vi_, &revoked, &state, &valid));
                handedOut += valid != VI_FALSE;
                ++revokes;
            }
        });
        // If the callback never ran, the freeing thread would spin forever and the join would
        // hang.
        inside = true;  // the call may have ended before its driver call
        freeing.join();
    }
    EXPECT_EQ(0, handedOut.load()) << "of " << revokes.load() << " revokes inside the calls";
}

TEST_F(SessionServer, InsideTheCallOfADepartedClientRevokeControlOfAnotherSessionHandsThatSessionsStateOut) {
    // A second session on the same simulated driver, with its own state of -55 besides -77.
    const ViSession second = driver_.open("0,1");
    const std::string secondResource = qvtest::uniqueName("Second");
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(secondResource.c_str(), second));
    const std::string secondPipe =
        qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, secondResource, "0,1");
    driver_.setDeviceSessionState(vi_, -77);
    driver_.setDeviceSessionState(second, -55);
    ClientConnection ofSecond(secondPipe);
    clientOf(secondPipe, ofSecond, 2);  // caches the second session's state

    ClientConnection c(pipe_);
    ClientConnection other(pipe_);
    const int32_t id = client(c, 2);
    ViStatus revoke[2] = {1, 1};
    ViInt32 state[2] = {5, 5};
    ViBoolean valid[2] = {7, 7};
    EXPECT_EQ(0, duringCommit(driver_, c, id, [&] {
                  RetStatus gone;
                  // The client unregisters itself from inside its own call, through another
                  // connection to the same server.
                  other.client->unregisterClientSession(gone, id);
                  EXPECT_EQ(0, gone.code);
                  ViBoolean revoked = 7;
                  revoke[0] = qvTavrelRemote_RevokeControl(vi_, &revoked, &state[0], &valid[0]);
                  revoke[1] = qvTavrelRemote_RevokeControl(second, &revoked, &state[1], &valid[1]);
              }));
    EXPECT_EQ(0, revoke[0]);
    EXPECT_EQ(VI_FALSE, valid[0]) << "the departed client's own session keeps its state";
    EXPECT_EQ(5, state[0]);
    EXPECT_EQ(0, revoke[1]);
    EXPECT_EQ(VI_TRUE, valid[1]) << "the call runs for no client of the second session";
    EXPECT_EQ(-55, state[1]);

    // The second server and session are not covered by the fixture's TearDown.
    EXPECT_EQ(0, qvTavrelRemote_FreeServer(second));
    EXPECT_EQ(0, driver_.close(second));
}

// --- Lifecycle ---------------------------------------------------------------------------------

TEST_F(SessionServer, TwoOwnerThreadsFreeingOneServerStopAndDestroyItOnce) {
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // Allocating the same name for the same session returns 0, so round 0 simply gets SetUp's
        // server again.
        ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
        std::atomic<int> ready{0};
        ViStatus freed[2] = {1, 1};
        // Each thread counts itself ready and waits for the other, so the two frees start as close
        // together as possible.
        const auto freeing = [&](int k) {
            ++ready;
            while (ready < 2) {
                std::this_thread::yield();
            }
            freed[k] = qvTavrelRemote_FreeServer(vi_);
        };
        std::thread a(freeing, 0);
        std::thread b(freeing, 1);
        a.join();
        b.join();
        ASSERT_EQ(0, freed[0]);
        ASSERT_EQ(0, freed[1]);
        // Both frees return 0, and afterwards the session has no server.
        ASSERT_EQ(nullptr, nQVKRRemote100::ServerManager::instance().getServerBySession(vi_));
    }
}

TEST_F(SessionServer, ARegistrationRacingFreeServerLeavesNoRecordOfTheSession) {
    // The handler is called directly on these threads, with no pipe or connection in between, so
    // the registrations can race the free as tightly as possible.
    qvtavrelremote::APIServer handler;
    const int32_t self = static_cast<int32_t>(::getpid());
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
        // Two threads register until the name is no longer served.
        std::atomic<int> registrations{0};
        std::vector<int32_t> ids[2];
        ViStatus last[2] = {0, 0};
        const auto registering = [&](int k) {
            for (;;) {
                RetRegisterClientSession reply;
                handler.registerClientSession(reply, pipe_, self);
                if (reply.status.code != 0) {
                    last[k] = reply.status.code;
                    return;
                }
                ids[k].push_back(reply.clientID);
                ++registrations;
            }
        };
        std::thread a(registering, 0);
        std::thread b(registering, 1);
        // The free starts only after at least two registrations went through, so some records
        // exist for it to remove.
        while (registrations < 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi_));
        a.join();
        b.join();
        EXPECT_EQ(kNotRegistered, last[0]);
        EXPECT_EQ(kNotRegistered, last[1]);
        int left = 0;
        for (const auto& of : ids) {
            for (int32_t id : of) {
                // getClientInfo throws qverr::Exception for an id with no record; any id that does
                // not throw counts as a record left behind.
                nQVKRRemote100::ClientRecord record;
                try {
                    nQVKRRemote100::ClientRegistrar::instance().getClientInfo(id, record);
                    ++left;
                } catch (const qverr::Exception&) {
                }
            }
        }
        ASSERT_EQ(0, left) << "records of a freed server";
    }
}

TEST_F(SessionServer, FreeServerFromAPoolThreadIsRefusedAndTheServerServesOn) {
    ClientConnection c(pipe_);
    const int32_t id = client(c, 3);
    const Inside inside =
        commitCalling(driver_, c, id, vi_, [](Inside& in) { in.freed = qvTavrelRemote_FreeServer(in.vi); });
    // FreeServer from the thread serving a call is refused with kSoftwareFault and leaves the
    // server running.
    EXPECT_EQ(kSoftwareFault, inside.freed);
    // The ping and the configure show that the connection and the client's registration both
    // survive the refused free.
    c.client->pingServer();
    EXPECT_EQ(0, configure(c, id, "0", 1.0).code) << "still registered and served";
}

TEST_F(SessionServer, NamesAreComparedWithoutLetterCaseAndServeOneSessionOnly) {
    std::string upper = resource_;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The name in upper case, with the same session, is accepted as the server already there.
    EXPECT_EQ(0, qvTavrelRemote_AllocateServer(upper.c_str(), vi_)) << "the same server";
    const ViSession other = driver_.open("0,1");
    // The same name for another session is taken.
    EXPECT_EQ(kNameTaken, qvTavrelRemote_AllocateServer(upper.c_str(), other));
    EXPECT_EQ(kNullPointer, qvTavrelRemote_AllocateServer(nullptr, vi_));

    std::string lowerPipe = pipe_;
    for (char& ch : lowerPipe) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    ClientConnection c(pipe_);
    RetRegisterClientSession reply;
    // The registration names the pipe in lower case over a connection made with the original name,
    // and it still matches.
    c.client->registerClientSession(reply, lowerPipe, static_cast<int32_t>(::getpid()));
    EXPECT_EQ(0, reply.status.code);
    EXPECT_EQ(0, driver_.close(other));
}

TEST_F(SessionServer, FreeingOneOfTwoNamesUnregistersTheSessionsClientsAndAnOldIdIsUnknownLater) {
    const std::string second = qvtest::uniqueName("Other");
    // A second name for the same session gives one session two servers.
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(second.c_str(), vi_));
    const std::string secondPipe = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, second, "0,1");
    ClientConnection first(pipe_);
    ClientConnection other(secondPipe);
    const int32_t a = client(first, 3);
    RetRegisterClientSession reply;
    other.client->registerClientSession(reply, secondPipe, static_cast<int32_t>(::getpid()));
    // The status of this registration is not checked; only its id is used below.
    const int32_t b = reply.clientID;

    // Freeing the session also unregisters the clients of its second name.
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));  // the server registered first
    RetStatus status;
    other.client->requestPrivilege(status, b, 3);
    EXPECT_EQ(kNotRegistered, status.code) << "the session's clients are gone";

    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
    ClientConnection again(pipe_);
    // The id from before the free stays unknown after the name is allocated again.
    EXPECT_EQ(kNotRegistered, configure(again, a, "0", 1.0).code);
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));  // the second name's server
}

TEST_F(SessionServer, AServerWhoseStopFailsIsStoppedWhenItGoesAndLeavesNoThreadOrPipe) {
    {
        ClientConnection c(pipe_);
        client(c, 3);  // what the process keeps for its client connections is started
    }
    ASSERT_EQ(0, qvTavrelRemote_FreeServer(vi_));
    const int threads = settledThreadCount();

    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
    ClientConnection c(pipe_);
    const int32_t id = client(c, 3);
    // The stop cannot tell the server's threads to end: its wake-ups of them fail.
    const ViStatus freed = qvtest::withinGuard([this] {
        // The hook makes SetEvent fail with ERROR_ACCESS_DENIED on this thread only; it is turned
        // off again before returning so later code on this thread is unaffected.
        qvplatform::testhooks::failSetEventOnThisThread(2, ERROR_ACCESS_DENIED);
        const ViStatus code = qvTavrelRemote_FreeServer(vi_);
        qvplatform::testhooks::failSetEventOnThisThread(0);
        return code;
    });
    // The free reports the stop's failure but still removes the server's entry.
    EXPECT_EQ(kTransportUnknown, freed) << "the stop's failure";
    EXPECT_EQ(nullptr, nQVKRRemote100::ServerManager::instance().getServerBySession(vi_));

    EXPECT_TRUE(threadCountComesBackTo(threads)) << "a pool thread of the freed server is left: " << threadCount()
                                                 << " threads against " << threads;
    EXPECT_THROW(c.client->pingServer(), apache::thrift::TException) << "the connection was closed";
    EXPECT_THROW(ClientConnection connecting(pipe_), apache::thrift::TException) << "the pipe is gone";

    // The name serves again, for new clients only.
    ASSERT_EQ(0, qvTavrelRemote_AllocateServer(resource_.c_str(), vi_));
    ClientConnection again(pipe_);
    // The name serves again after the failed stop, but the old id is unknown there.
    EXPECT_EQ(kNotRegistered, configure(again, id, "0", 1.0).code);
}

TEST(SessionServerStart, APipeThatCannotBeCreatedLeavesNoThread) {
    Installed installed;
    qvtest::DriverControl driver;
    // No fixture here: this test sets up its own session on channel "0" and its own pipe name.
    const ViSession vi = driver.open("0");
    const std::string resource = qvtest::uniqueName("Taken");
    const std::string pipe = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, resource, "0");
    qvtest::HelperProcess holder("transport_peer", {});
    // The helper holds the pipe under the same user, so this process cannot create it.
    ASSERT_EQ("ok", holder.ask("serve " + pipe + " sameuser"));

    // The first refused allocation may start what the process keeps for every pipe (the
    // platform's reactor) and short-lived helpers that end on their own; the count of threads
    // once those have settled must come back after a second refused allocation. A thread the
    // server left behind would never end.
    EXPECT_EQ(kPipeNotCreated, qvTavrelRemote_AllocateServer(resource.c_str(), vi));
    const int threads = settledThreadCount();
    EXPECT_EQ(kPipeNotCreated, qvTavrelRemote_AllocateServer(resource.c_str(), vi));
    EXPECT_TRUE(threadCountComesBackTo(threads)) << threadCount() << " threads against " << threads;
    // Both refused allocations left nothing registered, so the free returns 0.
    EXPECT_EQ(0, qvTavrelRemote_FreeServer(vi)) << "nothing was registered";
}

TEST(SessionServerStart, ANameThatAnotherOwnerProcessServesIsRefusedAsAPipeThatCannotBeCreated) {
    Installed installed;
    qvtest::HelperProcess other("served_driver", {});  // serves "SimDev1" on "0,1"
    ASSERT_EQ("ready", other.readLine());
    qvtest::DriverControl driver;
    const ViSession vi = driver.open("0,1");
    ASSERT_NE(0u, vi);

    // The name is served by another process, and the refusal leaves no server entry here.
    EXPECT_EQ(kPipeNotCreated, qvTavrelRemote_AllocateServer("SimDev1", vi));
    EXPECT_EQ(nullptr, nQVKRRemote100::ServerManager::instance().getServerBySession(vi));

    // The other owner serves on: a call of a client of its name reaches its driver, not this one's.
    const std::string pipe = qvtavrelremote::makeServerName(qvtavrelremote::kServerNamePrefix, "SimDev1", "0,1");
    {
        ClientConnection c(pipe);
        RetRegisterClientSession reply;
        c.client->registerClientSession(reply, pipe, static_cast<int32_t>(::getpid()));
        ASSERT_EQ(0, reply.status.code) << reply.status.localizedTextDescription;
        RetStatus status;
        c.client->requestPrivilege(status, reply.clientID, 3);
        ASSERT_EQ(0, status.code) << status.localizedTextDescription;
        Nulls_qvTavrel_ConfigureVoltageLevel nulls;
        c.client->configureVoltageLevel(status, nulls, reply.clientID, "0", 1.25);
        EXPECT_EQ(0, status.code) << status.localizedTextDescription;
    }
    const std::string log = other.ask("log");
    // The helper's log renders its own session as "S"; the call must appear there and not in this
    // process's driver.
    EXPECT_NE(std::string::npos, log.find("qvTavrel_ConfigureVoltageLevel(vi=S, channelName=\"0\", level=1.25)"))
        << log;
    EXPECT_EQ(0, driver.calls("qvTavrel_ConfigureVoltageLevel"));

    EXPECT_EQ(0, driver.close(vi));
    // The helper must exit with status 0.
    EXPECT_EQ(0, other.wait());
}

}  // namespace
