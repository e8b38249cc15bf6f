// The client connection, the export frame and the session utility exports against a scripted
// owner process (tests/qvtavrelRemote/client/helpers/scripted_owner.cpp): what reaches the
// server, what the caller gets back, and what stays in the session's error information.
#include "include/qvtavrelRemote.h"

#include "krivi/iviwrapper/IviWrapper.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvtavrelRemote/client/Client.h"
#include "qvtavrelRemote/client/ExportFrame.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/errorfiles.h"
#include "tests/support/qvprocess.h"
#include "tests/support/qvtest.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

namespace {

using qvtavrelremote::Client;
using qvtest::HelperProcess;

// 0xBFFA1190 is the same value as the decimal -1074130544, so an owner reply of that code comes
// back as kInvalidSession.
constexpr ViStatus kInvalidSession = static_cast<ViStatus>(0xBFFA1190u);
// The decimal -1074118653 in the scripted replies below equals this value.
constexpr ViStatus kPrivilegeRefused = static_cast<ViStatus>(0xBFFA4003u);
// Equals the decimal 1073364993 that the scripted owner is told to reply with; being positive, it
// is a warning rather than an error.
constexpr ViStatus kWarning = 0x3FFA4001;
// What every call gets once the connection has broken and the first call has reported the
// transport's own code.
constexpr ViStatus kNotOpen = static_cast<ViStatus>(0xBFFA9156u);
// Returned instead of the server's code when storing error information fails, and for an argument
// combination the client refuses before sending.
constexpr ViStatus kSoftwareFaultMapped = static_cast<ViStatus>(0xBFFA9403u);

// Reads the session's stored error in two calls: size 0 with a null buffer returns the size needed
// including the terminator (11 for a ten-character text), then a buffer of that size is filled and
// the call returns 0.
std::string errorText(ViSession vi, ViStatus* code = nullptr) {
    ViStatus stored = 0;
    const ViInt32 size = qvTavrelRemote_GetError(vi, &stored, 0, nullptr);
    // At least one byte, so a non-positive size still leaves an empty, terminated text.
    std::vector<char> text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi, &stored, static_cast<ViInt32>(text.size()), text.data()));
    if (code != nullptr) {
        *code = stored;
    }
    return text.data();
}

// A local client session: an engine session of the library's driver prefix, no channels.
class LocalSessionTest : public ::testing::Test {
protected:
    // Each test gets a fresh engine session and the error explanation files before anything talks
    // to it.
    void SetUp() override {
        qvtest::installStandin("qvivi");
        qvtest::installErrorFiles();
        vi = qvtest::openEngineSession();
        ASSERT_NE(0u, vi);
    }
    void TearDown() override { Ivi_Dispose(vi); }
    ViSession vi = 0;
};

// A local client session whose client is connected to a scripted owner serving
// "QV-TAVREL_18.2_Dev()".
class ClientFrameTest : public LocalSessionTest {
protected:
    // The owner must confirm it serves before any connect, since connect fails at once when nobody
    // serves the name (see AnotherNameFailsAtOnceAsNotOpen).
    void SetUp() override {
        LocalSessionTest::SetUp();
        ASSERT_EQ("ok", owner.ask("serve " + serverName));
    }
    // Only a client that connect registered is taken back from the manager, which hands over
    // ownership, and deleted before the session is disposed.
    void TearDown() override {
        if (connected) {
            delete nQVKRRemote100::ClientManager::instance().removeClient(vi);
        }
        LocalSessionTest::TearDown();
    }
    // The manager owns the client only once addClient returns; if it throws, the client is deleted
    // here and the exception passes on to the test, and connected stays false so TearDown removes
    // nothing.
    void connect() {
        auto* client = new Client();
        try {
            nQVKRRemote100::ClientManager::instance().addClient(vi, "Dev", client);
        } catch (...) {
            delete client;
            throw;
        }
        connected = true;
    }
    // Assumes the manager holds a Client for this session, which connect ensures.
    Client& client() { return static_cast<Client&>(*nQVKRRemote100::ClientManager::instance().getClient(vi)); }
    // The owner's answer starts with a three-character prefix before the calls it received; an
    // answer no longer than that means an empty log.
    std::string log() {
        const std::string answer = owner.ask("log");
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    const std::string serverName = "QV-TAVREL_18.2_Dev()";
    HelperProcess owner{"scripted_owner", {}};
    bool connected = false;
};

// Connecting pings, then registers with the server name and this process's id; the owner hands out
// client id 7, which appears in every later call, and a ping leaves the read time-out at 60000.
TEST_F(ClientFrameTest, ConnectPingsAndRegistersUnderTheServerNameThenLeavesTheReadTimeOutAt60s) {
    connect();
    EXPECT_EQ("pingServer();registerClientSession(\"" + serverName + "\"," + std::to_string(getpid()) + ")", log());
    EXPECT_EQ(7, client().getClientId());
    EXPECT_EQ(vi, client().getSession());
    EXPECT_EQ("Dev", client().getName());
    EXPECT_EQ(60000, client().readTimeout());
    EXPECT_EQ(0, qvTavrelRemote_PingServer(vi));
    EXPECT_EQ(60000, client().readTimeout());
}

// The owner refuses registration with kPrivilegeRefused's code; connect throws that code with the
// server's text, and the session ends up with no client.
TEST_F(ClientFrameTest, ARefusedRegistrationThrowsTheServersCodeAndText) {
    ASSERT_EQ("ok", owner.ask("reply registerClientSession -1074118653 five clients already"));
    try {
        connect();
        FAIL() << "connect succeeded";
    } catch (const nQVKRRemote100::HostErrorException& e) {
        EXPECT_EQ(kPrivilegeRefused, e.code());
        EXPECT_STREQ("five clients already", e.text().c_str());
    }
    EXPECT_EQ(nullptr, nQVKRRemote100::ClientManager::instance().findClient(vi));
}

// "a\b" still gets the local pipe prefix, while a name whose part after the prefix starts with two
// backslashes is used as given.
TEST(ClientPipePath, BackslashesInTheNameDecideThePrefix) {
    EXPECT_EQ("\\\\.\\pipe\\QV-TAVREL_18.2_Dev1(0,1)", Client::pipePath("QV-TAVREL_18.2_Dev1(0,1)"));
    EXPECT_EQ("\\\\.\\pipe\\QV-TAVREL_18.2_a\\b()", Client::pipePath("QV-TAVREL_18.2_a\\b()"));
    EXPECT_EQ("QV-TAVREL_18.2_\\\\host\\Dev()", Client::pipePath("QV-TAVREL_18.2_\\\\host\\Dev()"));
}

// Nobody serves "Other", so addClient throws NOT_OPEN; the client that never registered can still
// be disconnected with code 0 before it is deleted.
TEST_F(ClientFrameTest, AnotherNameFailsAtOnceAsNotOpen) {
    auto* client = new Client();
    try {
        nQVKRRemote100::ClientManager::instance().addClient(vi, "Other", client);
        FAIL() << "connected to a name nobody serves";
    } catch (const apache::thrift::transport::TTransportException& e) {
        EXPECT_EQ(apache::thrift::transport::TTransportException::NOT_OPEN, e.getType());
    }
    qverr::Status status;
    client->disconnect(status);
    EXPECT_EQ(0, status.code());
    delete client;
}

// The server runs as another user and admits everyone; the connection fails, the Thrift exception
// maps to 0xBFFA915C, and no client is registered.
TEST_F(LocalSessionTest, AServerOfAnotherUserThatAdmitsEveryoneIsNotTrusted) {
    QVTEST_NEEDS_OTHER_USERS();
    HelperProcess stranger("transport_peer", {}, qvtest::kOtherUidA);
    ASSERT_EQ("ok", stranger.ask("serve QV-TAVREL_18.2_Dev() everyone"));
    auto* client = new Client();
    ViStatus code = 0;
    try {
        nQVKRRemote100::ClientManager::instance().addClient(vi, "Dev", client);
    } catch (const apache::thrift::TException& e) {
        code = nQVKRRemote100::RemoteErrorConverter::mapThriftException(e);
    }
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA915Cu), code);
    EXPECT_EQ(nullptr, nQVKRRemote100::ClientManager::instance().findClient(vi));
    delete client;
}

// Without connect the call fails before anything is sent: the owner's log stays empty while the
// session stores kInvalidSession and a non-empty text.
TEST_F(ClientFrameTest, ASessionWithoutAClientFailsWithInvalidSessionAndSendsNothing) {
    EXPECT_EQ(kInvalidSession, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
    ViStatus code = 0;
    EXPECT_NE("", errorText(vi, &code));
    EXPECT_EQ(kInvalidSession, code);
    EXPECT_EQ("", log());
}

// Each logged call starts with one flag per pointer argument, 1 for null, then client id 7: a null
// channel travels as "" with flag 1, an enabled value of 0xFFFF arrives as -1, and
// requestPrivilege has no pointer and so no flags.
TEST_F(ClientFrameTest, InputsTravelWithTheClientIdAndTheNullFlags) {
    connect();
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.5));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, nullptr, -2.25));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureOutputEnabled(vi, "1", 0xFFFF));
    EXPECT_EQ(0, qvTavrelRemote_RequestPrivilege(vi, -5));
    EXPECT_EQ("pingServer();registerClientSession(\"" + serverName + "\"," + std::to_string(getpid()) +
                  ");configureVoltageLevel(0,7,\"0\",1.5);configureVoltageLevel(1,7,\"\",-2.25)"
                  ";configureOutputEnabled(0,7,\"1\",-1);requestPrivilege(7,-5)",
              log());
}

// A warning reply is returned as the call's result and stored; the next successful call returns 0
// but leaves the stored warning untouched.
TEST_F(ClientFrameTest, AWarningIsReturnedOnceAndItsErrorInformationSurvivesTheNextSuccess) {
    connect();
    ASSERT_EQ("ok", owner.ask("reply configureVoltageLevel 1073364993 a warning text"));
    EXPECT_EQ(kWarning, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
    ViStatus code = 0;
    EXPECT_EQ("a warning text", errorText(vi, &code));
    EXPECT_EQ(kWarning, code);
    ASSERT_EQ("ok", owner.ask("reply configureVoltageLevel 0"));
    EXPECT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
    EXPECT_EQ("a warning text", errorText(vi, &code));
    EXPECT_EQ(kWarning, code);
}

// An error reply still copies the outputs, so measured holds 2.5, and it stores the server's text
// under its code.
TEST_F(ClientFrameTest, AnErrorReplyCopiesTheOutputsAndStoresTheServersText) {
    connect();
    ASSERT_EQ("ok", owner.ask("measurement 2.5"));
    ASSERT_EQ("ok", owner.ask("reply measure -1074118653 not enough privilege"));
    ViReal64 measured = 0;
    EXPECT_EQ(kPrivilegeRefused, qvTavrelRemote_Measure(vi, "0", 0, &measured));
    EXPECT_EQ(2.5, measured);
    ViStatus code = 0;
    EXPECT_EQ("not enough privilege", errorText(vi, &code));
    EXPECT_EQ(kPrivilegeRefused, code);
    // A null output travels as its flag and is not written.
    ASSERT_EQ("ok", owner.ask("reply measure 0"));
    // With a null output the flags read 01 (channel given, output null), and nothing is written.
    EXPECT_EQ(0, qvTavrelRemote_Measure(vi, "0", 1, nullptr));
    EXPECT_NE(std::string::npos, log().find("measure(01,7,\"0\",1)"));
}

// The server refuses and the engine then fails to store the error, so the call returns the mapped
// software fault instead of the server's code.
TEST_F(ClientFrameTest, ARefusedErrorStoreGivesTheSoftwareFaultMapped) {
    connect();
    ASSERT_EQ("ok", owner.ask("reply configureVoltageLevel -1074118653 refused"));
    qvtest::EngineControl engine;
    engine.force("Ivi_SetErrorInfo", static_cast<ViStatus>(0xBFFA0011u));
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA9403u), qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
}

// Eight threads measure at once through one session while the owner delays each reply; every
// thread must get its own reply of 4 and a success code.
TEST_F(ClientFrameTest, SeveralThreadsCallThroughOneSession) {
    connect();
    ASSERT_EQ("ok", owner.ask("delay measure 50"));
    ASSERT_EQ("ok", owner.ask("measurement 4"));
    std::vector<std::thread> threads;
    std::vector<ViStatus> results(8, -1);
    std::vector<ViReal64> values(8, 0);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = qvTavrelRemote_Measure(vi, "0", 0, &values[i]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(0, results[i]) << i;
        EXPECT_EQ(4.0, values[i]) << i;
    }
}

// Two hundred pings interleave with two hundred measurements whose replies are delayed; each must
// succeed with its own value, and the read time-out ends at 60000.
TEST_F(ClientFrameTest, PingsOfOneThreadSetTheReadTimeOutWhileAnotherThreadWaitsForItsReply) {
    connect();
    ASSERT_EQ("ok", owner.ask("delay measure 2"));
    ASSERT_EQ("ok", owner.ask("measurement 4"));
    // The read time-out is one value of the connection: a ping sets it while the measuring thread
    // reads its replies on the same pipe.
    constexpr int kCalls = 200;
    std::vector<ViStatus> pings(kCalls, -1), measures(kCalls, -1);
    std::thread pinging([&] {
        for (int i = 0; i < kCalls; ++i) {
            pings[i] = qvTavrelRemote_PingServer(vi);
        }
    });
    for (int i = 0; i < kCalls; ++i) {
        ViReal64 value = 0;
        measures[i] = qvTavrelRemote_Measure(vi, "0", 0, &value);
        EXPECT_EQ(4.0, value) << i;
    }
    pinging.join();
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(0, pings[i]) << i;
        EXPECT_EQ(0, measures[i]) << i;
    }
    EXPECT_EQ(60000, client().readTimeout());
}

// After the owner dies, the first call reports a transport code in the range 0xBFFA914E to
// 0xBFFA915C; every call after that, pings included, returns kNotOpen.
TEST_F(ClientFrameTest, AKilledOwnerGivesTheTransportsCodeThenNotOpenUntilClosed) {
    connect();
    owner.kill();
    owner.wait();
    const ViStatus first = qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0);
    EXPECT_LE(static_cast<ViStatus>(0xBFFA914Eu), first);
    EXPECT_GE(static_cast<ViStatus>(0xBFFA915Cu), first);
    EXPECT_EQ(kNotOpen, qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.0));
    EXPECT_EQ(kNotOpen, qvTavrelRemote_PingServer(vi));
}

// The owner rejects unregistration with kInvalidSession's code; disconnect merges it into the
// status, whose text names the "ret.code" field, and the log shows the call still reached the
// owner.
TEST_F(ClientFrameTest, DisconnectUnregistersAndMergesTheServersCode) {
    connect();
    ASSERT_EQ("ok", owner.ask("reply unregisterClientSession -1074130544 unknown client"));
    // removeClient returns ownership, so connected is cleared to keep TearDown from removing and
    // deleting the client a second time.
    Client* client = static_cast<Client*>(nQVKRRemote100::ClientManager::instance().removeClient(vi));
    connected = false;
    qverr::Status status;
    client->disconnect(status);
    EXPECT_EQ(kInvalidSession, status.code());
    EXPECT_NE(std::string::npos, std::string(status.text()).find("\"ret.code\""));
    delete client;
    EXPECT_NE(std::string::npos, log().find("unregisterClientSession(7)"));
}

// Input arrays travel as the first `count` elements of the caller's array, a null array as an
// empty list with its flag and the count as given, a negative count with an array not at all;
// the measurement reader sends the byte at its reserved pointer.
TEST_F(ClientFrameTest, InputArraysAndTheReservedByteTravelAsTheCallerGaveThem) {
    connect();
    // The registration part of the log is captured so the expectation below lists only this test's
    // calls after it.
    const std::string registration = log();
    const ViReal64 values[] = {0.5, 1.5, 2.5, 9};
    const ViReal64 delays[] = {0.25, 0.125, 0.0625, 9};
    // The trailing 9 in each array lies beyond the count given and must never appear in the log.
    const ViInt32 ids[] = {1150001, 1150002, 9};
    ViChar reserved = 7;
    EXPECT_EQ(0, qvTavrelRemote_SetSequence(vi, "0", values, delays, 3));
    EXPECT_EQ(0, qvTavrelRemote_SetSequence(vi, "1", values, nullptr, 3));
    // A count of 0xFFFFFFFF travels as -1 and no array is sent, so all three flags are 1 and both
    // lists are empty.
    EXPECT_EQ(0, qvTavrelRemote_SetSequence(vi, nullptr, nullptr, nullptr, 0xFFFFFFFFu));
    EXPECT_EQ(0, qvTavrelRemote_CreateAdvancedSequence(vi, "seq", 2, ids, 2));
    EXPECT_EQ(0, qvTavrelRemote_CreateAdvancedSequence(vi, nullptr, 4, nullptr, 0xFFFF));
    // A second argument of -1 with a non-null id array is refused with kSoftwareFaultMapped, and
    // nothing reaches the owner; the same -1 with a null array and count 0 is sent.
    EXPECT_EQ(kSoftwareFaultMapped, qvTavrelRemote_CreateAdvancedSequence(vi, "seq", -1, ids, 1));
    EXPECT_EQ(0, qvTavrelRemote_CreateAdvancedSequence(vi, "", -1, nullptr, 0));
    // Six null pointers plus the reserved byte give flags 0111110, and the byte 7 travels as [7];
    // with the reserved pointer null as well, the flags end in 1 and the list is empty.
    EXPECT_EQ(0, qvTavrelRemote_GetLastRetrievedMeasurement(vi, "0", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            &reserved));
    EXPECT_EQ(0, qvTavrelRemote_GetLastRetrievedMeasurement(vi, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr));
    EXPECT_EQ(registration +
                  ";setSequence(000,7,\"0\",[0.5 1.5 2.5],[0.25 0.125 0.0625],3);"
                  "setSequence(001,7,\"1\",[0.5 1.5 2.5],[],3);"
                  "setSequence(111,7,\"\",[],[],-1);"
                  "createAdvancedSequence(00,7,\"seq\",2,[1150001 1150002],2);"
                  "createAdvancedSequence(11,7,\"\",4,[],-1);"
                  "createAdvancedSequence(01,7,\"\",-1,[],0);"
                  "getLastRetrievedMeasurement(0111110,7,\"0\",[7]);"
                  "getLastRetrievedMeasurement(0111111,7,\"\",[])",
              log());
}

// checkReturnStatus returns each code, but only the first warning stays pending; merging it
// replaces a warning outcome (5 becomes 1 with "first") and clears it.
TEST(ClientWarnings, TheFirstWarningStaysAndAnErrorOutcomeIsKept) {
    Client client;
    qvTavrelThriftInterface::RetStatus first, second;
    first.code = 1;
    first.localizedTextDescription = "first";
    second.code = 2;
    second.localizedTextDescription = "second";
    EXPECT_EQ(1, client.checkReturnStatus(first));
    EXPECT_EQ(2, client.checkReturnStatus(second));
    qverr::CodeAndText outcome;
    outcome.set(5, "outcome warning");
    client.mergePendingWarning(outcome);
    EXPECT_EQ(1, outcome.code);
    EXPECT_STREQ("first", outcome.text.c_str());
    // Cleared: an error outcome stays and nothing is pending afterwards.
    EXPECT_EQ(3, client.checkReturnStatus([] {
        qvTavrelThriftInterface::RetStatus s;
        s.code = 3;
        return s;
    }()));
    qverr::CodeAndText error;
    error.set(-9, "error");
    client.mergePendingWarning(error);
    EXPECT_EQ(-9, error.code);
    qverr::CodeAndText none;
    client.mergePendingWarning(none);
    EXPECT_EQ(0, none.code);
}

// The time-out is seconds times 1000 plus 5000, except -1, which gives 60000: 10 gives 15000, -4
// gives 1000, 0.0015 gives 5001.5 cut to 5001, and 2147478.647 gives exactly INT32_MAX; one
// millisecond more, NaN or a huge negative value give INT32_MIN.
TEST(ClientCallTimeout, MillisecondsOfTheWaitOfACall) {
    const struct {
        double seconds;
        std::int32_t ms;
    } cases[] = {{-1.0, 60000}, {10.0, 15000}, {0.0, 5000}, {-4.0, 1000}, {-5.0, 0}, {0.0015, 5001},
                 {2147478.647, 2147483647}, {2147478.648, std::numeric_limits<std::int32_t>::min()},
                 {std::nan(""), std::numeric_limits<std::int32_t>::min()}, {-1e12, std::numeric_limits<std::int32_t>::min()}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.ms, qvtavrelremote::callTimeoutMs(c.seconds)) << c.seconds;
    }
}

// The error functions on the local session: no server involved.
class ErrorExportsTest : public LocalSessionTest {
protected:
    // Every error test starts with code -1074118653 and the ten-character text "0123456789" stored
    // on the session.
    void SetUp() override {
        LocalSessionTest::SetUp();
        krivi::IviWrapper wrapper(vi);
        wrapper.setErrorInfo(VI_TRUE, -1074118653, nQVKRRemote100::kFinishedTextCode, "0123456789");
    }
};

// Size 0 with null returns 11 and the code; a positive size with a null buffer fails with
// 0xBFFA0058; size 5 keeps four characters and a terminator and returns 11; size -1 writes
// everything; no read clears, only ClearError does, after which the size is 1 and the code 0.
TEST_F(ErrorExportsTest, GetErrorBufferRulesNeverClear) {
    char buffer[32];
    ViStatus code = 0;
    EXPECT_EQ(11, qvTavrelRemote_GetError(vi, &code, 0, nullptr));
    EXPECT_EQ(-1074118653, code);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA0058u), qvTavrelRemote_GetError(vi, nullptr, 5, nullptr));
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(11, qvTavrelRemote_GetError(vi, nullptr, 5, buffer));
    EXPECT_STREQ("0123", buffer);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi, nullptr, -1, buffer));
    EXPECT_STREQ("0123456789", buffer);
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi, &code, sizeof buffer, buffer));
    EXPECT_STREQ("0123456789", buffer);
    EXPECT_EQ(-1074118653, code);
    EXPECT_EQ(0, qvTavrelRemote_ClearError(vi));
    EXPECT_EQ(1, qvTavrelRemote_GetError(vi, &code, 0, nullptr));
    EXPECT_EQ(0, code);
}

// Code 0 writes an empty string; a known code writes its text within 255 characters with
// message[255] expected to be a terminator; a null buffer fails with 0xBFFA0058.
TEST_F(ErrorExportsTest, ErrorMessageTranslatesOrWritesNothingForZero) {
    char message[256];
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(0, qvTavrelRemote_error_message(vi, 0, message));
    EXPECT_STREQ("", message);
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(0, qvTavrelRemote_error_message(vi, kInvalidSession, message));
    const size_t length = std::strlen(message);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, 255u);
    EXPECT_EQ('\0', message[255]);
    EXPECT_EQ(static_cast<ViStatus>(0xBFFA0058u), qvTavrelRemote_error_message(vi, kInvalidSession, nullptr));
}

TEST_F(ErrorExportsTest, ErrorMessageCutsALongTextTo255Characters) {
    // A code whose description is longer than the message buffer, in an explanation file of its own.
    const ViStatus code = 0x3FFA4F7F;
    std::string description;
    for (int i = 0; description.size() < 300; ++i) {
        description += "part " + std::to_string(i) + " of a long description; ";
    }
    // The description goes in a file of its own under the English folder of the installed error
    // files; the message must be its first 255 characters.
    std::ofstream(qvtest::installErrorFiles() + "/English/long.err")
        << "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<qvdocument>\n<qverror code=\"0x3FFA4F7F\">\n"
        << description << "\n</qverror>\n</qvdocument>\n";
    char message[256];
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(0, qvTavrelRemote_error_message(vi, code, message));
    EXPECT_EQ('\0', message[255]);
    EXPECT_EQ(description.substr(0, 255), std::string(message));
}

}  // namespace
