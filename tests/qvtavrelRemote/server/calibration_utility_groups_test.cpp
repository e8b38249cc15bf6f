// The calibration and utility methods end to end: driver function, argument order, NULL where
// flagged, outputs returned, the privilege class at level 1; the calibration text and the flash
// block sizes.
#include "tests/qvtavrelRemote/server/method_groups.h"

#include "qvtavrelSharedSource/qvtavrelerrors.h"

#include <algorithm>
#include <set>

namespace {

using qvtest::GroupCall;
using qvtest::MethodGroup;

// The signed 32-bit value of 0xBFFA0010, -1074135024, which begins each refused reply here.
const std::string kInvalidValue = std::to_string(static_cast<ViStatus>(0xBFFA0010u));
// A flash read with a negative size stops before the driver, so the reply carries no bytes.
const std::string kInvalidNoData = kInvalidValue + " data=";
// When the driver itself refuses a two-byte read, the reply still carries two bytes, both zero,
// after its code.
const std::string kInvalidTwoBytes = kInvalidValue + " data=0,0";

// The calls run in table order, so the info "abc" stored by method 71 is what method 75 then
// reads.
TEST_F(MethodGroup, CalibrationMethodsCallTheirDriverFunctions) {
    // Flag 0b11000 makes hour and minute NULL, the fourth and fifth pointers, and both come back
    // as 0. Flag 0b00001 does the same for year only. Method 75 makes two driver calls, first the
    // size query and then the text read. With its output flagged, the text read gets NULL and the
    // reply holds "". Flag 0b01 on method 64 makes oldPassword NULL, while the unflagged empty
    // newPassword goes as "".
    const GroupCall table[] = {
        {21, "", 0, "qvTavrel_WriteDefaultCalValues(vi=S)", "0"},
        {46, "", 0, "qvTavrel_GetSelfCalLastTemp(vi=S, temperature=ptr)", "0 temperature=31.5"},
        {46, "", 1, "qvTavrel_GetSelfCalLastTemp(vi=S, temperature=NULL)", "0 temperature=0"},
        {51, "", 0b11000,
         "qvTavrel_GetSelfCalLastDateAndTime(vi=S, year=ptr, month=ptr, day=ptr, hour=NULL, minute=NULL)",
         "0 year=2026 month=11 day=23 hour=0 minute=0"},
        {61, "", 0, "qvTavrel_ReadCurrentTemperature(vi=S, temperature=ptr)", "0 temperature=27.75"},
        {64, "t:oldPassword=old t:newPassword=", 0b01,
         "qvTavrel_ChangeExtCalPassword(vi=S, oldPassword=NULL, newPassword=\"\")", "0"},
        {64, "t:oldPassword=old t:newPassword=new", 0,
         "qvTavrel_ChangeExtCalPassword(vi=S, oldPassword=\"old\", newPassword=\"new\")", "0"},
        {65, "", 0, "qvTavrel_GetExtCalLastTemp(vi=S, temperature=ptr)", "0 temperature=23.25"},
        {71, "t:info=abc", 0, "qvTavrel_SetCalUserDefinedInfo(vi=S, info=\"abc\")", "0"},
        {75, "", 0,
         "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr)\nqvTavrel_GetCalUserDefinedInfo(vi=S, info=ptr)",
         "0 info=\"abc\""},
        {75, "", 1,
         "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr)\nqvTavrel_GetCalUserDefinedInfo(vi=S, info=NULL)",
         "0 info=\"\""},
        {76, "", 0b00001,
         "qvTavrel_GetExtCalLastDateAndTime(vi=S, year=NULL, month=ptr, day=ptr, hour=ptr, minute=ptr)",
         "0 year=0 month=6 day=17 hour=8 minute=42"},
        {78, "", 0, "qvTavrel_GetExtCalRecommendedInterval(vi=S, months=ptr)", "0 months=18"},
        {80, "", 0, "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr)", "0 infoSize=64"},
        {80, "", 1, "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=NULL)", "0 infoSize=0"},
        {119, "t:channelName=1", 0, "qvTavrel_CalSelfCalibrate(vi=S, channelName=\"1\")", "0"},
        {119, "t:channelName=1", 1, "qvTavrel_CalSelfCalibrate(vi=S, channelName=NULL)", "0"},
    };
    // Only the read-only numbers (temperatures, dates, interval, info and its size) are in the
    // level-1 class. The writes, the password change and self calibration stay control methods.
    runTable(table, [](const GroupCall& c) { return std::set<int>{46, 51, 61, 65, 75, 76, 78, 80}.count(c.number) == 1; });
}

// The control client stores the text and the reader client fetches it, so each read goes through
// the size query and then the text read.
TEST_F(MethodGroup, TheCalibrationTextIsReadWithTheSizeTheDriverReports) {
    // Storing an empty text first makes the plain read return "" with status 0.
    EXPECT_EQ("0", call(control_, 71, 0, "t:info="));
    EXPECT_EQ("0 info=\"\"", call(reader_, 75, 0, ""));
    // The second driver call fails: its error comes back, with no text.
    driver_.force("qvTavrel_GetCalUserDefinedInfo", qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL);
    // force makes only the text read fail. The reply's code is that driver error, and no text is
    // returned.
    EXPECT_EQ(std::to_string(qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL) + " info=\"\"", call(reader_, 75, 0, ""));
    // A failing size query ends the request before the text is read.
    const int64_t reads = driver_.calls("qvTavrel_GetCalUserDefinedInfo");
    // The read count was taken before this force, so the later check can show that the text read
    // never ran.
    driver_.force("qvTavrel_GetCalUserDefinedInfoMaxSize", qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER);
    EXPECT_EQ(std::to_string(qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER) + " info=\"\"", call(reader_, 75, 0, ""));
    // The count is unchanged, so a failing size query stops the request before the second driver
    // call.
    EXPECT_EQ(reads, driver_.calls("qvTavrel_GetCalUserDefinedInfo"));
    EXPECT_EQ("0", call(control_, 71, 0, "t:info=xyz"));
    // This read succeeds, so neither forced code is still in effect after the call it failed.
    EXPECT_EQ("0 info=\"xyz\"", call(reader_, 75, 0, ""));
}

// Register values and offsets travel as 16-bit patterns. Flash list lengths are checked against
// the size field.
TEST_F(MethodGroup, UtilityMethodsCallTheirDriverFunctions) {
    // Register offset -1, value -1 and size -1 reach the driver as 65535. Writing 1,2,-1 at
    // address 100 and then reading 5 bytes there gives 1,2,-1,-1,-1. A list flagged NULL goes with
    // the size received (0) even though it holds an item. A size larger than the list, a negative
    // size and an empty list are each refused before the driver. Size 268435456 on a read never
    // reaches the driver and returns -52000. Read size 0 reports a single 0, and size 2 flagged
    // NULL returns 0,0.
    const GroupCall table[] = {
        {14, "n:registerSize=2 n:offset=-1 n:value=-1", 0,
         "qvTavrel_WriteRegister(vi=S, registerSize=2, offset=65535, value=65535)", "0"},
        {45, "n:registerSize=2 n:offset=16", 0, "qvTavrel_ReadRegister(vi=S, registerSize=2, offset=16, value=ptr)",
         "0 value=0"},
        {45, "n:registerSize=-1 n:offset=16", 1,
         "qvTavrel_ReadRegister(vi=S, registerSize=65535, offset=16, value=NULL)", "0 value=0"},
        {52, "n:address=100", 0, "qvTavrel_EraseFlashEEPROMSector(vi=S, address=100)", "0"},
        {49, "n:address=100 n:size=3 l:data=1,2,-1", 0,
         "qvTavrel_WriteFlashEEPROMBlock(vi=S, address=100, size=3, data=ptr)", "0"},
        // A flagged list goes as NULL with the count received.
        {49, "n:address=200 n:size=0 l:data=5", 1, "qvTavrel_WriteFlashEEPROMBlock(vi=S, address=200, size=0, data=NULL)",
         "0"},
        // Counts the list cannot back and negative counts never reach the driver.
        {49, "n:address=100 n:size=4 l:data=1,2,3", 0, "", kInvalidValue.c_str()},
        {49, "n:address=100 n:size=-1 l:data=1,2,3", 0, "", kInvalidValue.c_str()},
        {49, "n:address=100 n:size=1 l:data=", 0, "", kInvalidValue.c_str()},
        {53, "n:address=100 n:size=5", 0, "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=100, size=5, data=ptr)",
         "0 data=1,2,-1,-1,-1"},
        {53, "n:address=100 n:size=0", 0, "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=100, size=0, data=ptr)",
         "0 data=0"},
        {53, "n:address=100 n:size=2", 1, "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=100, size=2, data=NULL)",
         "0 data=0,0"},
        {53, "n:address=100 n:size=-2", 0, "", kInvalidNoData.c_str()},
        {53, "n:address=-1 n:size=2", 0, "qvTavrel_ReadFlashEEPROMBlock(vi=S, address=-1, size=2, data=ptr)",
         kInvalidTwoBytes.c_str()},
        {53, "n:address=0 n:size=268435456", 0, "", "-52000 data="},
        {57, "", 0, "qvTavrel_self_test(vi=S, testResult=ptr, testMessage=ptr)",
         "~0 testResult=0 testMessage=83,101,108,102,32,116,101,115,116,32,112,97,115,115,101,100,0,0,"},
        {57, "", 0b11, "qvTavrel_self_test(vi=S, testResult=NULL, testMessage=NULL)", "~0 testResult=0 testMessage=0,0,"},
        {79, "", 0, "qvTavrel_reset(vi=S)", "0"},
        {35, "", 0, "qvTavrel_ResetDevice(vi=S)", "0"},
        {111, "", 0, "qvTavrel_ResetWithDefaults(vi=S)", "0"},
        {95, "", 0, "qvTavrel_revision_query(vi=S, instrumentDriverRevision=ptr, firmwareRevision=ptr)",
         "~0 instrumentDriverRevision=113,118,84,97,118,114,101,108,32,"},
        {95, "", 0b11, "qvTavrel_revision_query(vi=S, instrumentDriverRevision=NULL, firmwareRevision=NULL)",
         "~0 instrumentDriverRevision=0,0,0,"},
        {110, "t:channelName=0", 0, "qvTavrel_ResetOutputProtection(vi=S, channelName=\"0\")", "0"},
        {110, "t:channelName=0", 1, "qvTavrel_ResetOutputProtection(vi=S, channelName=NULL)", "0"},
    };
    // Only the register read, the flash read and the revision query are open at level 1. The self
    // test, the resets and all writes are not.
    runTable(table, [](const GroupCall& c) { return c.number == 45 || c.number == 53 || c.number == 95; });
}

// The comma counts give each fixed buffer's full length in the reply, even when the outputs are
// flagged NULL.
TEST_F(MethodGroup, FixedBuffersTravelWhole) {
    const std::string self = call(control_, 57, 0, "");
    // The test message is one comma-separated list, so 255 commas plus one means 256 bytes.
    EXPECT_EQ(256u, std::count(self.begin(), self.end(), ',') + 1u) << self;
    const std::string revision = call(reader_, 95, 0b11, "");
    // The two revision lists each add one more item than commas. 1022 commas plus 2 means 1024
    // items, which is 512 bytes for each buffer even though both outputs were flagged NULL.
    EXPECT_EQ(2 * 512u, std::count(revision.begin(), revision.end(), ',') + 2u) << revision;
}

}  // namespace
