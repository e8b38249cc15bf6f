// The client exports of calibration (self-calibration, the external calibration's password and
// records, the user-defined information, temperatures), end to end against the served simulated
// driver (see export_group.h for how the driver's calls are observed).
#include "tests/qvtavrelRemote/client/export_group.h"

#include "krivi/iviwrapper/ivi.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// The fixture adds nothing. Its SetUp opens the served session, and driverCalls and runGroup come
// from ExportGroup.
class CalibrationExports : public qvtest::ExportGroup {};

const ViStatus kUnknownChannel = ivierrors::ERR_UNKNOWN_CHANNEL_NAME;
// Reading the user-defined information makes two driver calls: a query of the largest size, then
// the read itself.
const char* const kInfoCalls =
    "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr);qvTavrel_GetCalUserDefinedInfo(vi=S, info=ptr)";

// Each row not marked Privilege::read, which covers the setters, self-calibration and the password
// change, must be refused at level 1 without a driver call.
TEST_F(CalibrationExports, ReachTheirDriverFunctions) {
    const std::vector<ExportCall> table = {
        {"self-calibrate", [](ViSession vi) { return qvTavrelRemote_CalSelfCalibrate(vi, "1"); },
         "qvTavrel_CalSelfCalibrate(vi=S, channelName=\"1\")", 0},
        {"self-calibrate, null channel", [](ViSession vi) { return qvTavrelRemote_CalSelfCalibrate(vi, nullptr); },
         "qvTavrel_CalSelfCalibrate(vi=S, channelName=NULL)", 0},
        {"self-calibrate a channel the driver does not know",
         [](ViSession vi) { return qvTavrelRemote_CalSelfCalibrate(vi, "7"); },
         "qvTavrel_CalSelfCalibrate(vi=S, channelName=\"7\")", kUnknownChannel},
        {"change password", [](ViSession vi) { return qvTavrelRemote_ChangeExtCalPassword(vi, "old", "new"); },
         "qvTavrel_ChangeExtCalPassword(vi=S, oldPassword=\"old\", newPassword=\"new\")", 0},
        {"change password, null old one",
         [](ViSession vi) { return qvTavrelRemote_ChangeExtCalPassword(vi, nullptr, "fresh"); },
         "qvTavrel_ChangeExtCalPassword(vi=S, oldPassword=NULL, newPassword=\"fresh\")", 0},
        {"change password, empty old and null new one",
         [](ViSession vi) { return qvTavrelRemote_ChangeExtCalPassword(vi, "", nullptr); },
         "qvTavrel_ChangeExtCalPassword(vi=S, oldPassword=\"\", newPassword=NULL)", 0},
        {"set empty information", [](ViSession vi) { return qvTavrelRemote_SetCalUserDefinedInfo(vi, ""); },
         "qvTavrel_SetCalUserDefinedInfo(vi=S, info=\"\")", 0},
        {"set null information", [](ViSession vi) { return qvTavrelRemote_SetCalUserDefinedInfo(vi, nullptr); },
         "qvTavrel_SetCalUserDefinedInfo(vi=S, info=NULL)", ivierrors::ERR_NULL_POINTER},
        {"set information abc", [](ViSession vi) { return qvTavrelRemote_SetCalUserDefinedInfo(vi, "abc"); },
         "qvTavrel_SetCalUserDefinedInfo(vi=S, info=\"abc\")", 0},
        {"write default calibration values", [](ViSession vi) { return qvTavrelRemote_WriteDefaultCalValues(vi); },
         "qvTavrel_WriteDefaultCalValues(vi=S)", 0},
        {"information's largest size",
         [](ViSession vi) {
             // The output starts at -1, so the check proves the simulated driver's answer of 64
             // was written.
             ViInt32 size = -1;
             const ViStatus st = qvTavrelRemote_GetCalUserDefinedInfoMaxSize(vi, &size);
             EXPECT_EQ(64, size);
             return st;
         },
         "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr)", 0, Privilege::read},
        {"information's largest size, null output",
         [](ViSession vi) { return qvTavrelRemote_GetCalUserDefinedInfoMaxSize(vi, nullptr); },
         "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=NULL)", 0, Privilege::read},
        {"information abc: its three characters and a NUL",
         [](ViSession vi) {
             // Eight bytes are available, but only "abc" and its NUL come back, and the last four
             // bytes keep 'x'. This row relies on the earlier "set information abc" row in the
             // same table.
             ViChar info[8];
             std::memset(info, 'x', sizeof info);
             const ViStatus st = qvTavrelRemote_GetCalUserDefinedInfo(vi, info);
             EXPECT_EQ(std::string("abc\0xxxx", 8), std::string(info, sizeof info));
             return st;
         },
         kInfoCalls, 0, Privilege::read},
        {"information, null buffer", [](ViSession vi) { return qvTavrelRemote_GetCalUserDefinedInfo(vi, nullptr); },
         "qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr);qvTavrel_GetCalUserDefinedInfo(vi=S, info=NULL)",
         0, Privilege::read},
        {"external calibration's date",
         [](ViSession vi) {
             // All five outputs start at -1, and each one is replaced by the simulated driver's
             // value for the external calibration.
             ViInt32 d[5] = {-1, -1, -1, -1, -1};
             const ViStatus st = qvTavrelRemote_GetExtCalLastDateAndTime(vi, &d[0], &d[1], &d[2], &d[3], &d[4]);
             EXPECT_EQ(std::vector<ViInt32>({2025, 6, 17, 8, 42}), std::vector<ViInt32>(d, d + 5));
             return st;
         },
         "qvTavrel_GetExtCalLastDateAndTime(vi=S, year=ptr, month=ptr, day=ptr, hour=ptr, minute=ptr)", 0,
         Privilege::read},
        {"external calibration's temperature",
         [](ViSession vi) {
             // 23.25, 31.5 and 27.75 are exactly representable in binary floating point, so these
             // temperatures can be compared with EXPECT_EQ.
             ViReal64 t = -1;
             const ViStatus st = qvTavrelRemote_GetExtCalLastTemp(vi, &t);
             EXPECT_EQ(23.25, t);
             return st;
         },
         "qvTavrel_GetExtCalLastTemp(vi=S, temperature=ptr)", 0, Privilege::read},
        {"recommended interval",
         [](ViSession vi) {
             ViInt32 months = -1;
             const ViStatus st = qvTavrelRemote_GetExtCalRecommendedInterval(vi, &months);
             EXPECT_EQ(18, months);
             return st;
         },
         "qvTavrel_GetExtCalRecommendedInterval(vi=S, months=ptr)", 0, Privilege::read},
        {"self-calibration's date, only year and minute",
         [](ViSession vi) {
             // Month, day and hour are passed as null, and the driver's log shows NULL for each of
             // them. Year and minute are still written, while d[1] to d[3] keep -1.
             ViInt32 d[5] = {-1, -1, -1, -1, -1};
             const ViStatus st = qvTavrelRemote_GetSelfCalLastDateAndTime(vi, &d[0], nullptr, nullptr, nullptr, &d[4]);
             EXPECT_EQ(std::vector<ViInt32>({2026, -1, -1, -1, 5}), std::vector<ViInt32>(d, d + 5));
             return st;
         },
         "qvTavrel_GetSelfCalLastDateAndTime(vi=S, year=ptr, month=NULL, day=NULL, hour=NULL, minute=ptr)", 0,
         Privilege::read},
        {"self-calibration's date, whole",
         [](ViSession vi) {
             // The same query with every output given fills all five values.
             ViInt32 d[5] = {-1, -1, -1, -1, -1};
             const ViStatus st = qvTavrelRemote_GetSelfCalLastDateAndTime(vi, &d[0], &d[1], &d[2], &d[3], &d[4]);
             EXPECT_EQ(std::vector<ViInt32>({2026, 11, 23, 14, 5}), std::vector<ViInt32>(d, d + 5));
             return st;
         },
         "qvTavrel_GetSelfCalLastDateAndTime(vi=S, year=ptr, month=ptr, day=ptr, hour=ptr, minute=ptr)", 0,
         Privilege::read},
        {"self-calibration's temperature",
         [](ViSession vi) {
             ViReal64 t = -1;
             const ViStatus st = qvTavrelRemote_GetSelfCalLastTemp(vi, &t);
             EXPECT_EQ(31.5, t);
             return st;
         },
         "qvTavrel_GetSelfCalLastTemp(vi=S, temperature=ptr)", 0, Privilege::read},
        {"current temperature",
         [](ViSession vi) {
             ViReal64 t = -1;
             const ViStatus st = qvTavrelRemote_ReadCurrentTemperature(vi, &t);
             EXPECT_EQ(27.75, t);
             return st;
         },
         "qvTavrel_ReadCurrentTemperature(vi=S, temperature=ptr)", 0, Privilege::read},
        {"current temperature, null output",
         [](ViSession vi) { return qvTavrelRemote_ReadCurrentTemperature(vi, nullptr); },
         "qvTavrel_ReadCurrentTemperature(vi=S, temperature=NULL)", 0, Privilege::read},
    };
    // The table is played at control and then at level 1.
    runGroup(table);
}

TEST_F(CalibrationExports, EmptyInformationIsASingleNul) {
    // Nothing has set the information in this fresh session, so a single NUL is written and the
    // other three bytes keep 'x'.
    ViChar info[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0, qvTavrelRemote_GetCalUserDefinedInfo(vi_, info));
    EXPECT_EQ(std::string("\0xxx", 4), std::string(info, 4));
    EXPECT_EQ(kInfoCalls, driverCalls());
}

TEST_F(CalibrationExports, AFailedInformationReadStillWritesItsEmptyText) {
    ASSERT_EQ(0, qvTavrelRemote_SetCalUserDefinedInfo(vi_, "abc"));
    // The owner is made to fail the read after "abc" was set. The client still writes the empty
    // text, one NUL, and returns the forced status.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_GetCalUserDefinedInfo " + std::to_string(kUnknownChannel)));
    ViChar info[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kUnknownChannel, qvTavrelRemote_GetCalUserDefinedInfo(vi_, info));
    EXPECT_EQ(std::string("\0xxx", 4), std::string(info, 4));

    // A failed size query ends the call before the read.
    driverCalls();
    // When the size query itself fails, the export stops there: the log shows no read call.
    ASSERT_EQ("ok",
              owner_->ask("force qvTavrel_GetCalUserDefinedInfoMaxSize " + std::to_string(kUnknownChannel)));
    EXPECT_EQ(kUnknownChannel, qvTavrelRemote_GetCalUserDefinedInfo(vi_, info));
    EXPECT_EQ("qvTavrel_GetCalUserDefinedInfoMaxSize(vi=S, infoSize=ptr)", driverCalls());
}

TEST_F(CalibrationExports, NothingIsWrittenWithoutAReply) {
    // The session is closed here, and vi_ is reset to 0 so that TearDown does not close it a
    // second time.
    ASSERT_EQ(0, qvTavrelRemote_close(vi_));
    const ViSession closed = vi_;
    vi_ = 0;
    ViChar info[4] = {'x', 'x', 'x', 'x'};
    ViReal64 temperature = -1;
    // Both calls on the closed session fail with a negative status. The buffer keeps its 'x' and
    // the temperature keeps -1, because no reply came to copy from.
    EXPECT_GT(0, qvTavrelRemote_GetCalUserDefinedInfo(closed, info));
    EXPECT_GT(0, qvTavrelRemote_GetSelfCalLastTemp(closed, &temperature));
    EXPECT_EQ(std::string(4, 'x'), std::string(info, 4));
    EXPECT_EQ(-1, temperature);
}

}  // namespace
