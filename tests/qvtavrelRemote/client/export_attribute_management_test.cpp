// The client exports of attribute management (configuration import and export, attribute flags,
// saving and restoring, interchange warnings and coercion records), end to end against the served
// simulated driver (see export_group.h for how the driver's calls are observed).
#include "tests/qvtavrelRemote/client/export_group.h"

#include "krivi/iviwrapper/ivi.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// Each test gets a fresh served session from ExportGroup's SetUp, opened on channels "0,1" in
// simulation with the driver's call log already emptied, so the first driverCalls() of a test
// shows only that test's own calls.
class AttributeManagementExports : public qvtest::ExportGroup {
protected:
    // The whole configuration the driver exports now, as text.
    std::string exportedConfiguration() {
        // The 'x' fill marks any bytes the export leaves unwritten, and the text returned is
        // everything up to the first NUL the export writes.
        std::vector<ViChar> buffer(4096, 'x');
        EXPECT_EQ(0, qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, 4096, buffer.data()));
        return std::string(buffer.data());
    }
};

// These are attribute identifiers as they appear in the exported configuration. Each line of that
// text holds a channel, an identifier and a value: after channel 0's voltage level is set to 1.25,
// the text holds "0 1150001 1.25".
const ViAttr kVoltageLevel = 1150001;
const ViAttr kCurrentLimit = 1150002;
const ViStatus kUnknownChannel = ivierrors::ERR_UNKNOWN_CHANNEL_NAME;
const ViStatus kInvalidValue = ivierrors::ERR_INVALID_VALUE;
// A negative import size sent together with a configuration is expected to fail with this status,
// and the test compares it only against the value given here.
const ViStatus kMemoryFull = static_cast<ViStatus>(0xBFFA9400u);

// A 100-byte configuration that sets channel 0's voltage level, followed by bytes that would set
// channel 1's if they travelled.
std::string hundredBytesThenMore() {
    // This line is 14 bytes long. Padding it with spaces to exactly 100 bytes makes the second
    // line start at offset 100, so a size-100 import can only set channel 1 if bytes beyond the
    // size travel.
    std::string text = "0 1150001 2.5\n";
    text.resize(100, ' ');
    return text + "1 1150001 7.5\n";
}

// Each row gives an export call, the driver call the owner must log for it, the expected status
// and the privilege it needs. runGroup plays the table once holding control and again at level 1,
// where each row not marked Privilege::read must be refused without reaching the driver. The
// "import size 0" row shows the driver receiving NULL although the caller passed text, because a
// size of 0 sends no bytes.
TEST_F(AttributeManagementExports, ReachTheirDriverFunctions) {
    const std::vector<ExportCall> table = {
        {"import 100 bytes",
         [](ViSession vi) {
             // The text is local to the lambda, so it stays alive for the whole import call.
             const std::string text = hundredBytesThenMore();
             return qvTavrelRemote_ImportAttributeConfigurationBuffer(vi, 100, text.data());
         },
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=100, configuration=ptr)", 0},
        {"import a null configuration of size 100",
         [](ViSession vi) { return qvTavrelRemote_ImportAttributeConfigurationBuffer(vi, 100, nullptr); },
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=100, configuration=NULL)",
         ivierrors::ERR_INVALID_PARAMETER},
        {"import size 0",
         [](ViSession vi) { return qvTavrelRemote_ImportAttributeConfigurationBuffer(vi, 0, "0 1150001 9\n"); },
         "qvTavrel_ImportAttributeConfigurationBuffer(vi=S, size=0, configuration=NULL)", 0},
        {"was set by user",
         [](ViSession vi) {
             // The output is pre-filled with a nonzero pattern, so the check below proves the
             // reply wrote 0 rather than leaving the variable alone.
             ViBoolean was = 0x5A5A;
             const ViStatus st = qvTavrelRemote_AttributeWasSetByUser(vi, "1", kCurrentLimit, &was);
             EXPECT_EQ(0, was);
             return st;
         },
         "qvTavrel_AttributeWasSetByUser(vi=S, channelName=\"1\", attributeId=1150002, wasSetByUser=ptr)", 0,
         Privilege::read},
        {"was set by user, null channel and output",
         [](ViSession vi) { return qvTavrelRemote_AttributeWasSetByUser(vi, nullptr, -7, nullptr); },
         "qvTavrel_AttributeWasSetByUser(vi=S, channelName=NULL, attributeId=-7, wasSetByUser=NULL)", 0,
         Privilege::read},
        {"was set by user, empty channel",
         [](ViSession vi) {
             // Only the status and the driver call are checked here: an empty channel reaches the
             // driver as "" and succeeds.
             ViBoolean was = 0xFFFF;
             return qvTavrelRemote_AttributeWasSetByUser(vi, "", kVoltageLevel, &was);
         },
         "qvTavrel_AttributeWasSetByUser(vi=S, channelName=\"\", attributeId=1150001, wasSetByUser=ptr)", 0,
         Privilege::read},
        {"was set by user on a channel the driver does not know: the output still comes back",
         [](ViSession vi) {
             // The driver fails with kUnknownChannel, yet the client still copies the reply's
             // output back. The pattern becomes 0, which the next check relies on.
             ViBoolean was = 0x5A5A;
             const ViStatus st = qvTavrelRemote_AttributeWasSetByUser(vi, "7", kVoltageLevel, &was);
             EXPECT_EQ(0, was);
             return st;
         },
         "qvTavrel_AttributeWasSetByUser(vi=S, channelName=\"7\", attributeId=1150001, wasSetByUser=ptr)",
         kUnknownChannel, Privilege::read},
        {"attribute flags",
         [](ViSession vi) {
             // Both outputs start as patterns, so each of them is shown to be overwritten by the
             // driver's 0.
             ViInt32 flags = 0x5A5A5A5A;
             ViBoolean supported = 0x5A5A;
             const ViStatus st = qvTavrelRemote_GetAttributeFlags(vi, kVoltageLevel, &flags, &supported);
             EXPECT_EQ(0, flags);
             EXPECT_EQ(0, supported);
             return st;
         },
         "qvTavrel_GetAttributeFlags(vi=S, attributeId=1150001, attributeFlags=ptr, attributeSupported=ptr)", 0,
         Privilege::read},
        {"attribute flags, null supported",
         [](ViSession vi) {
             ViInt32 flags = 0x5A5A5A5A;
             // With the second output null, the call still succeeds and still fills flags, while
             // the driver's log shows NULL for the omitted output.
             const ViStatus st = qvTavrelRemote_GetAttributeFlags(vi, 1150002, &flags, nullptr);
             EXPECT_EQ(0, flags);
             return st;
         },
         "qvTavrel_GetAttributeFlags(vi=S, attributeId=1150002, attributeFlags=ptr, attributeSupported=NULL)", 0,
         Privilege::read},
        {"attribute flags, null flags",
         [](ViSession vi) {
             ViBoolean supported = 0x5A5A;
             // Attribute 3 is not one of the constants above, yet the call returns status 0 and
             // writes 0 to the supported flag.
             const ViStatus st = qvTavrelRemote_GetAttributeFlags(vi, 3, nullptr, &supported);
             EXPECT_EQ(0, supported);
             return st;
         },
         "qvTavrel_GetAttributeFlags(vi=S, attributeId=3, attributeFlags=NULL, attributeSupported=ptr)", 0,
         Privilege::read},
        {"clear interchange warnings", [](ViSession vi) { return qvTavrelRemote_ClearInterchangeWarnings(vi); },
         "qvTavrel_ClearInterchangeWarnings(vi=S)", 0},
        {"next interchange warning, size query (none queued: the empty text needs 1)",
         [](ViSession vi) { return qvTavrelRemote_GetNextInterchangeWarning(vi, 0, nullptr); },
         "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=0, warnString=NULL)", 1, Privilege::read},
        {"next interchange warning into 16 bytes",
         [](ViSession vi) {
             // With no warning queued, all 16 bytes come back as zeros: the empty text's NUL plus
             // the reply's padding, with no 'x' left over.
             ViChar text[16];
             std::memset(text, 'x', sizeof text);
             const ViStatus st = qvTavrelRemote_GetNextInterchangeWarning(vi, 16, text);
             EXPECT_EQ(std::string(16, '\0'), std::string(text, sizeof text));
             return st;
         },
         "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=16, warnString=ptr)", 0, Privilege::read},
        {"restore attributes", [](ViSession vi) { return qvTavrelRemote_RestoreAttributes(vi); },
         "qvTavrel_RestoreAttributes(vi=S)", 0},
        {"next coercion record",
         [](ViSession vi) {
             // The record's content is not checked. This row checks only that the size 8 and a
             // non-null pointer reach the driver.
             ViChar record[8];
             return qvTavrelRemote_GetNextCoercionRecord(vi, 8, record);
         },
         "qvTavrel_GetNextCoercionRecord(vi=S, bufferSize=8, record=ptr)", 0, Privilege::read},
        {"next coercion record, null buffer of size 10",
         [](ViSession vi) { return qvTavrelRemote_GetNextCoercionRecord(vi, 10, nullptr); },
         "qvTavrel_GetNextCoercionRecord(vi=S, bufferSize=10, record=NULL)", 0, Privilege::read},
        {"save attributes", [](ViSession vi) { return qvTavrelRemote_SaveAttributes(vi); },
         "qvTavrel_SaveAttributes(vi=S)", 0, Privilege::read},
        {"import file",
         [](ViSession vi) { return qvTavrelRemote_ImportAttributeConfigurationFile(vi, "C:\\cfg\\bench.cfg"); },
         "qvTavrel_ImportAttributeConfigurationFile(vi=S, filePath=\"C:\\cfg\\bench.cfg\")", 0},
        {"import file, null path",
         [](ViSession vi) { return qvTavrelRemote_ImportAttributeConfigurationFile(vi, nullptr); },
         "qvTavrel_ImportAttributeConfigurationFile(vi=S, filePath=NULL)", 0},
        {"invalidate all attributes", [](ViSession vi) { return qvTavrelRemote_InvalidateAllAttributes(vi); },
         "qvTavrel_InvalidateAllAttributes(vi=S)", 0},
        {"reset interchange check", [](ViSession vi) { return qvTavrelRemote_ResetInterchangeCheck(vi); },
         "qvTavrel_ResetInterchangeCheck(vi=S)", 0},
        {"export file", [](ViSession vi) { return qvTavrelRemote_ExportAttributeConfigurationFile(vi, "out.cfg"); },
         "qvTavrel_ExportAttributeConfigurationFile(vi=S, filePath=\"out.cfg\")", 0, Privilege::read},
        {"export file, empty path",
         [](ViSession vi) { return qvTavrelRemote_ExportAttributeConfigurationFile(vi, ""); },
         "qvTavrel_ExportAttributeConfigurationFile(vi=S, filePath=\"\")", 0, Privilege::read},
        {"export file, null path",
         [](ViSession vi) { return qvTavrelRemote_ExportAttributeConfigurationFile(vi, nullptr); },
         "qvTavrel_ExportAttributeConfigurationFile(vi=S, filePath=NULL)", 0, Privilege::read},
        {"export buffer of 4096 bytes: written whole",
         [](ViSession vi) {
             // The buffer is larger than the configuration, so the checks below show the text
             // starts with channel 0's voltage-level line and every byte from its NUL to byte 4096
             // is zero.
             std::vector<ViChar> buffer(4096, 'x');
             const ViStatus st = qvTavrelRemote_ExportAttributeConfigurationBuffer(vi, 4096, buffer.data());
             const std::string text(buffer.data());
             EXPECT_EQ(0u, text.rfind("0 1150001 ", 0)) << text;
             EXPECT_EQ(std::string(4096 - text.size(), '\0'), std::string(buffer.begin() + text.size(), buffer.end()));
             return st;
         },
         "qvTavrel_ExportAttributeConfigurationBuffer(vi=S, size=4096, configuration=ptr)", 0, Privilege::read},
        {"export buffer, null buffer of size 10",
         [](ViSession vi) { return qvTavrelRemote_ExportAttributeConfigurationBuffer(vi, 10, nullptr); },
         "qvTavrel_ExportAttributeConfigurationBuffer(vi=S, size=10, configuration=NULL)", 0, Privilege::read},
    };
    // The table is played at control and then at level 1.
    runGroup(table);
}

TEST_F(AttributeManagementExports, InterchangeWarningAnswersTheSizeItNeeds) {
    // The owner queues the 11-character warning "Interchange". A size query with a 0 size and a
    // null buffer then answers 12, the 11 characters plus a NUL, as a positive result.
    ASSERT_EQ("ok", owner_->ask("warn Interchange"));  // 11 characters
    EXPECT_EQ(12, qvTavrelRemote_GetNextInterchangeWarning(vi_, 0, nullptr));

    // A buffer of size 0 is not written, and the size is not the result.
    ViChar untouched[4] = {'x', 'x', 'x', 'x'};
    // A non-null buffer with size 0 still reaches the driver, as the log below shows. The result
    // is 0 rather than the needed size, and the buffer keeps all four 'x'.
    EXPECT_EQ(0, qvTavrelRemote_GetNextInterchangeWarning(vi_, 0, untouched));
    EXPECT_EQ(std::string(4, 'x'), std::string(untouched, 4));

    // Five bytes: what the driver wrote, and its warning that 12 are needed.
    ViChar shortBuffer[8];
    std::memset(shortBuffer, 'x', sizeof shortBuffer);
    // With size 5, the result is again the warning 12. Only "Inte" and its NUL are written, bytes
    // 5 to 7 keep 'x', and the warning stays queued for the 256-byte read that follows.
    EXPECT_EQ(12, qvTavrelRemote_GetNextInterchangeWarning(vi_, 5, shortBuffer));
    EXPECT_EQ(std::string("Inte\0xxx", 8), std::string(shortBuffer, sizeof shortBuffer));

    // 256 bytes are written whole: the text, its NUL and the reply's zeros.
    std::vector<ViChar> whole(300, 'x');
    // All 256 bytes are written: the 11 characters, then 245 zeros. Bytes 256 to 299 keep 'x',
    // showing nothing is written past the given size.
    EXPECT_EQ(0, qvTavrelRemote_GetNextInterchangeWarning(vi_, 256, whole.data()));
    EXPECT_EQ(std::string("Interchange") + std::string(256 - 11, '\0') + std::string(44, 'x'),
              std::string(whole.begin(), whole.end()));
    // The four reads reach the driver in the order they were made, each with the caller's size and
    // a NULL or ptr matching the buffer passed.
    EXPECT_EQ("qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=0, warnString=NULL);"
              "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=0, warnString=ptr);"
              "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=5, warnString=ptr);"
              "qvTavrel_GetNextInterchangeWarning(vi=S, bufferSize=256, warnString=ptr)",
              driverCalls());

    // The warning was taken; the queue is empty again.
    EXPECT_EQ(1, qvTavrelRemote_GetNextInterchangeWarning(vi_, 0, nullptr));
}

TEST_F(AttributeManagementExports, AFailedSizeQueryIsTheResultWithoutErrorInformation) {
    // The session's error is cleared first, so a code left by setup cannot stand in for one
    // recorded here.
    ASSERT_EQ(0, qvTavrelRemote_ClearError(vi_));
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_GetNextInterchangeWarning " + std::to_string(kInvalidValue)));
    // A failed size query returns the driver's status as its result, and GetError then reports
    // code 0, so the failure is not recorded as the session's error.
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_GetNextInterchangeWarning(vi_, 0, nullptr));
    ViStatus code = -1;
    ViChar description[256];
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi_, &code, sizeof description, description));
    EXPECT_EQ(0, code);
}

TEST_F(AttributeManagementExports, TheOtherBufferGettersReturnTheDriversAnswerToSizeZero) {
    // The configuration's size arrives as a warning, and a buffer of that size takes it whole.
    const ViStatus needed = qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, 0, nullptr);
    // The size query answers with a positive warning. It is greater than 1 because the
    // configuration is not empty, and a buffer of exactly that size receives needed - 1 characters
    // plus the NUL.
    ASSERT_GT(needed, 1);
    std::vector<ViChar> buffer(static_cast<size_t>(needed), 'x');
    EXPECT_EQ(0, qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, needed, buffer.data()));
    EXPECT_EQ(static_cast<size_t>(needed - 1), std::strlen(buffer.data()));
    // One byte short: what fits and the same warning.
    EXPECT_EQ(needed, qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, needed - 1, buffer.data()));

    // A forced answer of 33 is passed through unchanged as the size-zero result.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_GetNextCoercionRecord 33"));
    EXPECT_EQ(33, qvTavrelRemote_GetNextCoercionRecord(vi_, 0, nullptr));
    // This empties the log, so the next check sees only the size-4 read.
    driverCalls();

    // A record is written up to the caller's size, never beyond it.
    ViChar record[10];
    std::memset(record, 'x', sizeof record);
    // With size 4, the driver writes four zeros, an empty record padded to the given size, and
    // bytes 4 to 9 keep 'x'.
    EXPECT_EQ(0, qvTavrelRemote_GetNextCoercionRecord(vi_, 4, record));
    EXPECT_EQ(std::string(4, '\0') + std::string(6, 'x'), std::string(record, sizeof record));
    EXPECT_EQ("qvTavrel_GetNextCoercionRecord(vi=S, bufferSize=4, record=ptr)", driverCalls());
}

TEST_F(AttributeManagementExports, ANegativeBufferSizeIsRefusedByTheServerAndNothingIsWritten) {
    // These are three getters with negative sizes: -1, -5, and the smallest 32-bit value.
    const std::vector<std::pair<const char*, std::function<ViStatus(ViSession, ViChar*)>>> getters = {
        {"interchange warning",
         [](ViSession vi, ViChar* b) { return qvTavrelRemote_GetNextInterchangeWarning(vi, -1, b); }},
        {"coercion record", [](ViSession vi, ViChar* b) { return qvTavrelRemote_GetNextCoercionRecord(vi, -5, b); }},
        {"configuration",
         [](ViSession vi, ViChar* b) {
             // The value is written as -2147483647 - 1 because the literal 2147483648 does not fit
             // in an int.
             return qvTavrelRemote_ExportAttributeConfigurationBuffer(vi, -2147483647 - 1, b);
         }},
    };
    for (const auto& g : getters) {
        SCOPED_TRACE(g.first);
        ViChar buffer[4] = {'x', 'x', 'x', 'x'};
        // The server refuses every case with kInvalidValue, whether a buffer or null is given. The
        // buffer keeps its 'x', and the empty log shows the driver was never called.
        EXPECT_EQ(kInvalidValue, g.second(vi_, buffer));
        EXPECT_EQ(std::string(4, 'x'), std::string(buffer, 4));
        EXPECT_EQ(kInvalidValue, g.second(vi_, nullptr));
        EXPECT_EQ("", driverCalls());
    }
}

TEST_F(AttributeManagementExports, AnImportSendsExactlySizeBytesOrNothing) {
    // 100 bytes travel; what follows them in the caller's memory does not.
    const std::string text = hundredBytesThenMore();
    // Only 100 bytes are sent. The export that follows shows channel 0 at 2.5 while channel 1
    // stays at 0, which proves the bytes after offset 100 did not travel.
    EXPECT_EQ(0, qvTavrelRemote_ImportAttributeConfigurationBuffer(vi_, 100, text.data()));
    const std::string configuration = exportedConfiguration();
    EXPECT_NE(std::string::npos, configuration.find("0 1150001 2.5\n")) << configuration;
    EXPECT_NE(std::string::npos, configuration.find("1 1150001 0\n")) << configuration;
    // This empties the log, so the final check covers only the two negative-size imports.
    driverCalls();

    // A negative size with a configuration fails before anything is sent.
    EXPECT_EQ(kMemoryFull, qvTavrelRemote_ImportAttributeConfigurationBuffer(vi_, -1, text.data()));
    // The code starts at 0, so reading kMemoryFull afterwards proves this failure was recorded as
    // the session's error, unlike the failed size query above.
    ViStatus code = 0;
    ViChar description[256];
    EXPECT_EQ(0, qvTavrelRemote_GetError(vi_, &code, sizeof description, description));
    EXPECT_EQ(kMemoryFull, code);
    // Without one the size travels as given, and the server refuses it.
    EXPECT_EQ(kInvalidValue, qvTavrelRemote_ImportAttributeConfigurationBuffer(vi_, -1, nullptr));
    // Neither negative-size import reached the driver.
    EXPECT_EQ("", driverCalls());
}

TEST_F(AttributeManagementExports, AnExportedConfigurationImportedAgainRestoresTheSettings) {
    ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "0", 1.25));
    ASSERT_EQ(0, qvTavrelRemote_ConfigureCurrentLimit(vi_, "1", 0, 0.5));
    // The buffer is sized by the size query's warning, which counts the NUL, so the exported text
    // fits exactly.
    const ViStatus needed = qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, 0, nullptr);
    ASSERT_GT(needed, 0);
    std::vector<ViChar> saved(static_cast<size_t>(needed));
    ASSERT_EQ(0, qvTavrelRemote_ExportAttributeConfigurationBuffer(vi_, needed, saved.data()));
    const std::string before(saved.data());

    // The channel list "0,1" changes both channels. The check on the next line ensures the export
    // really differs, so that restoring it has something to prove.
    ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "0,1", 4.5));
    ASSERT_EQ(0, qvTavrelRemote_ConfigureCurrentLimit(vi_, "0,1", 0, 0.125));
    ASSERT_NE(before, exportedConfiguration());

    // The saved text is imported with its full needed size, NUL included. The configuration
    // exported afterwards must equal the one saved and contain both settings made at the start.
    EXPECT_EQ(0, qvTavrelRemote_ImportAttributeConfigurationBuffer(vi_, needed, saved.data()));
    EXPECT_EQ(before, exportedConfiguration());
    EXPECT_NE(std::string::npos, before.find("0 1150001 1.25\n")) << before;
    EXPECT_NE(std::string::npos, before.find("1 1150002 0.5\n")) << before;
}

}  // namespace
