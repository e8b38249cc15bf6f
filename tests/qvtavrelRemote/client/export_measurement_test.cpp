// The client exports of the measurement group, end to end (see export_group.h for how the
// driver's calls are observed and host_array_group.h for the host arrays): multi-channel
// measurements, their host-environment variants, the fetch with its own time-out, the single
// measurement and the current ranges.
#include "tests/qvtavrelRemote/client/host_array_group.h"

#include "qvtavrelRemote/client/HostArrays.h"

#include <boost/numeric/conversion/bounds.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvtest::ExportCall;
using qvtest::Privilege;

// This fixture extends the host-array group with a helper that puts both channels at known levels.
// That way measurement rows can expect fixed volts and amps.
class MeasurementExports : public qvtest::HostArrayGroup {
protected:
    // Channel 0 at 1.5 V and channel 1 at 2.5 V, both enabled, into the default 1000-ohm loads
    // with the default 10 mA current limit.
    void configureLevels() {
        // Both channels are enabled through one multi-channel name. An ASSERT_EQ failure leaves
        // only this helper, not the calling test, so a setup failure also shows up in the later
        // measurement checks.
        ASSERT_EQ(0, qvTavrelRemote_ConfigureOutputEnabled(vi_, "0,1", 1));
        // 1.5 V into the 1000-ohm load draws 1.5 mA, under the 10 mA limit, so channel 0 measures
        // 1.5 V and 0.0015 A.
        ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "0", 1.5));
        // 2.5 V into 1000 ohm draws 2.5 mA, also under the limit, so channel 1 measures 2.5 V and
        // 0.0025 A. These are the numbers the measurement rows expect.
        ASSERT_EQ(0, qvTavrelRemote_ConfigureVoltageLevel(vi_, "1", 2.5));
        // The setup calls are read out and dropped, so each test's later driverCalls check sees
        // only the calls the test itself made.
        driverCalls();
    }
};

// The value written into the caller's arrays before a call. An element still holding -7 afterwards
// was not written, which is how the rows show exactly how many elements a reply filled.
constexpr double kUnset = -7.0;
// The expected statuses are written as unsigned hex literals and cast to the signed ViStatus, so
// they compare equal to the negative values the exports return.
constexpr ViStatus kMemoryFull = static_cast<ViStatus>(0xBFFA9400u);
constexpr ViStatus kSoftwareFault = static_cast<ViStatus>(0xBFFA9403u);
constexpr ViStatus kNullPointer = static_cast<ViStatus>(0xBFFA0058u);
constexpr ViStatus kReadTimedOut = static_cast<ViStatus>(0xBFFA9157u);
constexpr ViStatus kNotOpen = static_cast<ViStatus>(0xBFFA9156u);
constexpr ViStatus kNotSupported = static_cast<ViStatus>(0xBFFA0011u);
constexpr ViStatus kSingleChannelOnly = static_cast<ViStatus>(0xBFFA4086u);
constexpr ViStatus kDriverFailure = static_cast<ViStatus>(0xBFFA4321u);

// This builds the expected text of the channel-count call that precedes the multi-channel exports,
// ending in the ";" separator so a row can prefix it to its main call. For example, counted("0,1")
// yields the ParseChannelCount text with channelsString="0,1". Fetch and single-measure rows do
// not use it.
std::string counted(const char* channels) {
    return std::string("qvTavrel_ParseChannelCount(vi=S, channelsString=\"") + channels +
           "\", numberOfChannels=ptr);";
}

// The caller's arrays of one call, three elements each, set to kUnset before the call.
struct Arrays {
    // There is room for three elements per list, while the channel strings name at most two
    // channels. The third element therefore stays at its sentinel, which shows nothing is written
    // past the channel count.
    double volts[3], amps[3];
    // The flags use 0x7777 as their sentinel so it cannot be mistaken for a written 0 or 1.
    ViBoolean compliance[3];
    ViInt64 changes[3];
    ViInt32 functions[3];
    // This receives the fetch's actual count and starts at -7, so a written 0 is visible.
    ViInt32 actualCount;
    // This receives the single measurement and starts at kUnset, so a written 0.0 is visible.
    ViReal64 measurement;
    // Each row calls this inside its own call lambda, so the check that follows sees only what
    // that call wrote.
    void reset() {
        for (int k = 0; k < 3; ++k) {
            volts[k] = amps[k] = kUnset;
            compliance[k] = 0x7777;
            changes[k] = -7;
            functions[k] = -7;
        }
        actualCount = -7;
        measurement = kUnset;
    }
    // These copy all three elements, sentinel slot included, into vectors so one EXPECT_EQ
    // compares a whole list.
    std::vector<double> v() const { return {volts[0], volts[1], volts[2]}; }
    std::vector<double> i() const { return {amps[0], amps[1], amps[2]}; }
    std::vector<ViBoolean> c() const { return {compliance[0], compliance[1], compliance[2]}; }
};

using Doubles = std::vector<double>;
using Flags = std::vector<ViBoolean>;

// What a list looks like after a call that wrote none of it: a refused call, a null list or a
// count that allows no elements.
const std::vector<double> kUnsetArray = {kUnset, kUnset, kUnset};

// Each row carries a privilege and a check that is told whether the call was refused. Control rows
// expect empty results when refused. Read rows, such as the cache reads, ignore the flag and
// always expect the served values.
TEST_F(MeasurementExports, EachExportReachesItsDriverFunctionAndLevelOneIsRefusedTheControlOnes) {
    configureLevels();
    Arrays a;
    // A ten-element handle must shrink to the reply's two values. Its block size then tells
    // whether the block itself was resized.
    unsigned char** hv = doubleArray({9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    // A one-element handle must grow to two values.
    unsigned char** hi = doubleArray({9});
    // A handle of 16-bit flags with a 4-byte header; three elements make a 10-byte block.
    unsigned char** hc = hostArray<ViBoolean>({9, 9, 9}, 4);
    // A two-element handle must grow to the seven current ranges.
    unsigned char** ranges = doubleArray({9, 9});
    // A refused call's reply carries empty lists, so nothing is copied and every element, the
    // third included, stays at kUnset.
    const auto plain = [&](bool refused, std::vector<double> v, std::vector<double> i) {
        EXPECT_EQ(refused ? kUnsetArray : v, a.v());
        EXPECT_EQ(refused ? kUnsetArray : i, a.i());
    };
    const std::vector<ExportCall> table = {
        {"measure multiple",
         [&](ViSession vi) { a.reset(); return qvTavrelRemote_MeasureMultiple(vi, "0,1", a.volts, a.amps); },
         (counted("0,1") + "qvTavrel_MeasureMultiple(vi=S, channelName=\"0,1\", voltageMeasurements=ptr, "
                           "currentMeasurements=ptr)"),
         0, Privilege::control, [&](bool refused) { plain(refused, {1.5, 2.5, kUnset}, {0.0015, 0.0025, kUnset}); }},
        {"measure multiple, null channel (all channels), null currents",
         [&](ViSession vi) { a.reset(); return qvTavrelRemote_MeasureMultiple(vi, nullptr, a.volts, nullptr); },
         (counted("") + "qvTavrel_MeasureMultiple(vi=S, channelName=NULL, voltageMeasurements=ptr, "
                        "currentMeasurements=NULL)"),
         0, Privilege::control, [&](bool refused) { plain(refused, {1.5, 2.5, kUnset}, kUnsetArray); }},
        {"measure multiple with compliance from the instrument",
         [&](ViSession vi) {
             a.reset();
             // retrieveFromCache=0 reads from the instrument and the row needs control. The rows
             // with 2 and 0xFFFF read the cache and need only read privilege.
             return qvTavrelRemote_MeasureMultipleWithCompliance(vi, "1", a.volts, a.amps, a.compliance, 0);
         },
         (counted("1") + "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"1\", voltageMeasurements=ptr, "
                         "currentMeasurements=ptr, inCompliance=ptr, retrieveFromCache=0)"),
         0, Privilege::control,
         [&](bool refused) {
             plain(refused, {2.5, kUnset, kUnset}, {0.0025, kUnset, kUnset});
             // Channel 1 draws 2.5 mA against the 10 mA limit, so its flag is 0. Only one flag is
             // written because the name lists one channel.
             EXPECT_EQ((refused ? Flags{0x7777, 0x7777, 0x7777} : Flags{0, 0x7777, 0x7777}), a.c());
         }},
        {"measure multiple with compliance from the cache (2), empty channel",
         [&](ViSession vi) {
             a.reset();
             return qvTavrelRemote_MeasureMultipleWithCompliance(vi, "", a.volts, nullptr, a.compliance, 2);
         },
         (counted("") + "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"\", voltageMeasurements=ptr, "
                        "currentMeasurements=NULL, inCompliance=ptr, retrieveFromCache=2)"),
         0, Privilege::read,
         [&](bool) {
             // The empty name counts as all channels: the count call receives "", and both
             // channels' voltages come back in the first two elements.
             plain(false, {1.5, 2.5, kUnset}, kUnsetArray);
             // Two flags are written, matching the two counted channels; the third keeps 0x7777.
             EXPECT_EQ((std::vector<ViBoolean>{0, 0, 0x7777}), a.c());
         }},
        {"measure multiple with compliance from the cache (0xFFFF), null outputs",
         [&](ViSession vi) {
             a.reset();
             // With null voltages and flags, only channel 0's 0.0015 A is written, to the first
             // current element.
             return qvTavrelRemote_MeasureMultipleWithCompliance(vi, "0", nullptr, a.amps, nullptr, 0xFFFF);
         },
         (counted("0") + "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"0\", voltageMeasurements=NULL, "
                         "currentMeasurements=ptr, inCompliance=NULL, retrieveFromCache=65535)"),
         0, Privilege::read, [&](bool) { plain(false, kUnsetArray, {0.0015, kUnset, kUnset}); }},
        {"host-environment measure multiple into a 10-element and a 1-element handle",
         [&](ViSession vi) { return GV_qvTavrelRemote_MeasureMultiple(vi, "0,1", hv, hi); },
         (counted("0,1") + "qvTavrel_MeasureMultiple(vi=S, channelName=\"0,1\", voltageMeasurements=ptr, "
                           "currentMeasurements=ptr)"),
         0, Privilege::control,
         [&](bool refused) {
             // A refused call's reply has empty lists: the handles become empty arrays.
             EXPECT_EQ((refused ? Doubles{} : Doubles{1.5, 2.5}), doublesOf(hv));
             // The current handle grew from one element to two.
             EXPECT_EQ((refused ? Doubles{} : Doubles{0.0015, 0.0025}), doublesOf(hi));
             // 24 is an 8-byte header plus two 8-byte doubles. A refused call leaves 8, so the
             // ten-element block was shrunk to an empty array, not merely given a count of 0.
             EXPECT_EQ(refused ? 8u : 24u, blockSize(hv));
         }},
        {"host-environment measure multiple with compliance from the cache, null channel and null flags",
         [&](ViSession vi) { return GV_qvTavrelRemote_MeasureMultipleWithCompliance(vi, nullptr, hv, hi, nullptr, 2); },
         (counted("") + "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=NULL, voltageMeasurements=ptr, "
                        "currentMeasurements=ptr, inCompliance=NULL, retrieveFromCache=2)"),
         0, Privilege::read,
         [&](bool) {
             // Both handles are sized to the reply's two values, whatever they held before.
             EXPECT_EQ((std::vector<double>{1.5, 2.5}), doublesOf(hv));
             EXPECT_EQ((std::vector<double>{0.0015, 0.0025}), doublesOf(hi));
         }},
        {"host-environment measure multiple with compliance from the instrument, only the flags",
         [&](ViSession vi) { return GV_qvTavrelRemote_MeasureMultipleWithCompliance(vi, "1", nullptr, nullptr, hc, 0); },
         (counted("1") + "qvTavrel_MeasureMultipleWithCompliance(vi=S, channelName=\"1\", voltageMeasurements=NULL, "
                         "currentMeasurements=NULL, inCompliance=ptr, retrieveFromCache=0)"),
         0, Privilege::control,
         [&](bool refused) {
             // Channel 1 is within its limit, so the single flag is 0. Elements are read with the
             // 4-byte header size the handle was made with.
             EXPECT_EQ((refused ? Flags{} : Flags{0}), elementsOf<ViBoolean>(hc, 4));
             // 6 is the 4-byte header plus one 2-byte flag. A refused call leaves the header
             // alone, 4 bytes.
             EXPECT_EQ(refused ? 4u : 6u, blockSize(hc));
         }},
        {"last retrieved measurement with a reserved byte",
         [&](ViSession vi) {
             a.reset();
             // The caller's reserved byte is not forwarded: the expected driver text shows
             // reserved=NULL.
             ViChar reserved = 7;
             return qvTavrelRemote_GetLastRetrievedMeasurement(vi, "0,1", a.volts, a.amps, a.compliance, a.changes,
                                                               a.functions, &reserved);
         },
         (counted("0,1") + "qvTavrel_GetLastRetrievedMeasurement(vi=S, channelName=\"0,1\", voltageMeasurements=ptr, "
                           "currentMeasurements=ptr, inCompliance=ptr, changeCounter=ptr, outputFunction=ptr, "
                           "reserved=NULL)"),
         0, Privilege::read,
         [&](bool) {
             // The driver writes nothing here: the caller receives the reply's zeros, two per list.
             plain(false, {0, 0, kUnset}, {0, 0, kUnset});
             // Two flags are written, matching the two counted channels.
             EXPECT_EQ((std::vector<ViBoolean>{0, 0, 0x7777}), a.c());
             // Only two change counters are written; the third keeps -7.
             EXPECT_EQ(-7, a.changes[2]);
             // The written change counters carry the reply's 0.
             EXPECT_EQ(0, a.changes[1]);
             // Only two output functions are written; the third keeps -7.
             EXPECT_EQ(-7, a.functions[2]);
             // The written output functions carry the reply's 0.
             EXPECT_EQ(0, a.functions[1]);
         }},
        {"last retrieved measurement, all null",
         [&](ViSession vi) {
             // All outputs are null, so the row has no check: only the call text and the status 0
             // are compared.
             return qvTavrelRemote_GetLastRetrievedMeasurement(vi, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr);
         },
         (counted("") + "qvTavrel_GetLastRetrievedMeasurement(vi=S, channelName=NULL, voltageMeasurements=NULL, "
                        "currentMeasurements=NULL, inCompliance=NULL, changeCounter=NULL, outputFunction=NULL, "
                        "reserved=NULL)"),
         0, Privilege::read},
        {"fetch multiple of 2",
         [&](ViSession vi) {
             a.reset();
             // The fetch sends no channel-count call first, as its expected text shows. The
             // caller's count of 2 bounds the copy, so two elements per list are written.
             return qvTavrelRemote_FetchMultiple(vi, "0", 0.25, 2, a.volts, a.amps, a.compliance, &a.actualCount);
         },
         "qvTavrel_FetchMultiple(vi=S, channelName=\"0\", timeout=0.25, count=2, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, actualCount=ptr)",
         0, Privilege::control,
         [&](bool refused) {
             plain(refused, {0, 0, kUnset}, {0, 0, kUnset});
             // The actual count is copied from the reply even when the call is refused, unlike the
             // lists, which stay unset.
             EXPECT_EQ(0, a.actualCount);  // the reply's, also when refused
         }},
        {"fetch multiple of 0 with a time-out beyond 32-bit milliseconds, null channel and outputs",
         [&](ViSession vi) {
             a.reset();
             // 1e10 seconds is far beyond 2^31 milliseconds, yet the expected text shows the
             // time-out reaching the driver as 10000000000, unchanged.
             return qvTavrelRemote_FetchMultiple(vi, nullptr, 1e10, 0, a.volts, nullptr, nullptr, &a.actualCount);
         },
         "qvTavrel_FetchMultiple(vi=S, channelName=NULL, timeout=10000000000, count=0, voltageMeasurements=ptr, "
         "currentMeasurements=NULL, inCompliance=NULL, actualCount=ptr)",
         0, Privilege::control,
         [&](bool) {
             // The reply's lists hold one element; a count of 0 writes none of it.
             plain(false, kUnsetArray, kUnsetArray);
             EXPECT_EQ(0, a.actualCount);  // the reply's, also when refused
         }},
        {"fetch multiple of -5, empty channel",
         [&](ViSession vi) {
             a.reset();
             // With a count of -5, nothing is copied, and a null actual-count pointer is accepted.
             return qvTavrelRemote_FetchMultiple(vi, "", -1.0, -5, a.volts, a.amps, a.compliance, nullptr);
         },
         "qvTavrel_FetchMultiple(vi=S, channelName=\"\", timeout=-1, count=-5, voltageMeasurements=ptr, "
         "currentMeasurements=ptr, inCompliance=ptr, actualCount=NULL)",
         0, Privilege::control, [&](bool) { plain(false, kUnsetArray, kUnsetArray); }},
        {"measure the voltage",
         [&](ViSession vi) { a.reset(); return qvTavrelRemote_Measure(vi, "1", 1, &a.measurement); },
         "qvTavrel_Measure(vi=S, channelName=\"1\", measurementType=1, measurement=ptr)", 0, Privilege::control,
         // A refused call's reply carries 0, which the caller receives.
         [&](bool refused) { EXPECT_EQ(refused ? 0.0 : 2.5, a.measurement); }},
        {"measure the current, null output",
         [&](ViSession vi) { return qvTavrelRemote_Measure(vi, "0", 0, nullptr); },
         "qvTavrel_Measure(vi=S, channelName=\"0\", measurementType=0, measurement=NULL)", 0, Privilege::control},
        {"measure on two channels, which the driver refuses",
         [&](ViSession vi) { a.reset(); return qvTavrelRemote_Measure(vi, nullptr, 0, &a.measurement); },
         "qvTavrel_Measure(vi=S, channelName=NULL, measurementType=0, measurement=ptr)", kSingleChannelOnly, Privilege::control,
         [&](bool) { EXPECT_EQ(0.0, a.measurement); }},
        {"current ranges",
         [&](ViSession vi) { return qvTavrelRemote_DiscoverCurrentRanges(vi, "0", ranges); },
         "qvTavrel_DiscoverCurrentRanges(vi=S, channelName=\"0\", currentRanges=ptr)", 0, Privilege::read,
         [&](bool) {
             // Seven decade steps from 1e-6 to 1.0. The handle grew from two elements.
             EXPECT_EQ((std::vector<double>{1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0}), doublesOf(ranges));
             // 64 bytes: the 8-byte header plus seven 8-byte doubles.
             EXPECT_EQ(8u + 7 * 8, blockSize(ranges));
         }},
        {"current ranges, null channel and null handle",
         [&](ViSession vi) { return qvTavrelRemote_DiscoverCurrentRanges(vi, nullptr, nullptr); },
         "qvTavrel_DiscoverCurrentRanges(vi=S, channelName=NULL, currentRanges=NULL)", kSingleChannelOnly, Privilege::read},
    };
    // The measurement rows go to the host-array runner, which also handles rows that carry a
    // privilege and a check.
    runHostArrayGroup(table);
}

TEST_F(MeasurementExports, LevelsOnSeveralChannelsAreMeasuredBackAndALoadBeyondTheLimitIsInCompliance) {
    configureLevels();
    // Channel 1 gets a 100-ohm load. At 2.5 V that needs 25 mA, so the 10 mA limit clamps the
    // current and the voltage falls to 10 mA × 100 ohm = 1.0 V.
    ASSERT_EQ("ok", owner_->ask("load 1 100"));  // 2.5 V would need 25 mA: the 10 mA limit holds
    Arrays a;
    a.reset();
    // retrieveFromCache=0 reads the instrument, so the new load is seen.
    EXPECT_EQ(0, qvTavrelRemote_MeasureMultipleWithCompliance(vi_, "0,1", a.volts, a.amps, a.compliance, 0));
    EXPECT_EQ((std::vector<double>{1.5, 1.0, kUnset}), a.v());
    EXPECT_EQ((std::vector<double>{0.0015, 0.01, kUnset}), a.i());
    // Only channel 1, clamped at its limit, is flagged as in compliance.
    EXPECT_EQ((std::vector<ViBoolean>{0, 1, 0x7777}), a.c());

    // The host-environment variant measures the same, the channels in the string's order.
    unsigned char** hv = doubleArray({});
    // Both handles start empty and must grow to two elements.
    unsigned char** hi = doubleArray({});
    // The flag handle starts empty, with the same 4-byte header as the others.
    unsigned char** hc = hostArray<ViBoolean>({}, 4);
    // The reversed name "1,0" yields channel 1's values first.
    EXPECT_EQ(0, GV_qvTavrelRemote_MeasureMultipleWithCompliance(vi_, "1,0", hv, hi, hc, 0));
    EXPECT_EQ((std::vector<double>{1.0, 1.5}), doublesOf(hv));
    EXPECT_EQ((std::vector<double>{0.01, 0.0015}), doublesOf(hi));
    EXPECT_EQ((std::vector<ViBoolean>{1, 0}), elementsOf<ViBoolean>(hc, 4));

    // Raising channel 1's limit to 0.5 A lets its 25 mA through, so it reaches 2.5 V and leaves
    // compliance.
    ASSERT_EQ(0, qvTavrelRemote_ConfigureCurrentLimit(vi_, "1", 0, 0.5));
    a.reset();
    EXPECT_EQ(0, qvTavrelRemote_MeasureMultipleWithCompliance(vi_, "1", a.volts, a.amps, a.compliance, 0));
    EXPECT_EQ((std::vector<double>{2.5, kUnset, kUnset}), a.v());
    EXPECT_EQ((std::vector<double>{0.025, kUnset, kUnset}), a.i());
    EXPECT_EQ((std::vector<ViBoolean>{0, 0x7777, 0x7777}), a.c());
}

TEST_F(MeasurementExports, AnErrorReplyWithFullListsStillFillsTheCallersArrays) {
    // The driver is forced to fail without writing, so every value below comes from the reply's
    // own lists.
    configureLevels();
    Arrays a;
    a.reset();
    // This forces a failure on the plain multi-channel measurement; the force is cleared after one
    // call.
    ASSERT_EQ("ok", owner_->ask("force qvTavrel_MeasureMultiple " + std::to_string(kDriverFailure)));
    EXPECT_EQ(kDriverFailure, qvTavrelRemote_MeasureMultiple(vi_, "0,1", a.volts, a.amps));
    // The reply still carries two zeros per list, and they are copied although the status is a
    // failure. The third element keeps kUnset.
    EXPECT_EQ((std::vector<double>{0, 0, kUnset}), a.v());
    EXPECT_EQ((std::vector<double>{0, 0, kUnset}), a.i());

    // Five-element handles must shrink to the reply's two zeros.
    unsigned char** hv = doubleArray({9, 9, 9, 9, 9});
    unsigned char** hc = hostArray<ViBoolean>({9, 9, 9, 9, 9}, 4);
    ASSERT_EQ("ok",
              owner_->ask("force qvTavrel_MeasureMultipleWithCompliance " + std::to_string(kDriverFailure)));
    // The currents are null, so only voltages and flags are written.
    EXPECT_EQ(kDriverFailure, GV_qvTavrelRemote_MeasureMultipleWithCompliance(vi_, "0,1", hv, nullptr, hc, 0));
    EXPECT_EQ((std::vector<double>{0, 0}), doublesOf(hv));
    EXPECT_EQ((std::vector<ViBoolean>{0, 0}), elementsOf<ViBoolean>(hc, 4));
    // 8 is the 4-byte header plus two 2-byte flags, so the flag block was shrunk to two elements.
    EXPECT_EQ(8u, blockSize(hc));
}

TEST_F(MeasurementExports, AHandleTheHostRunTimeCannotGrowReceivesNothing) {
    configureLevels();
    unsigned char** hv = doubleArray({9});
    unsigned char** hi = doubleArray({9});
    // The number of live handles is taken before the failure, so the test can check afterwards
    // that no handle was leaked or freed.
    const int64_t live = liveHandles();
    // The next allocation the host run-time attempts fails. Here that is the growth of the
    // one-element voltage block.
    failAllocations(1);
    EXPECT_EQ(kMemoryFull, GV_qvTavrelRemote_MeasureMultiple(vi_, "0,1", hv, hi));
    // The voltages' block could not grow: it holds the cleared array it had; the currents were not reached.
    EXPECT_EQ(std::vector<double>{}, doublesOf(hv));
    // 16 bytes is still the header plus one double: the block kept its old size while its count
    // was cleared to 0.
    EXPECT_EQ(16u, blockSize(hv));
    // The currents are handled after the voltages, so their handle still holds its 9.
    EXPECT_EQ(std::vector<double>{9}, doublesOf(hi));
    EXPECT_EQ(live, liveHandles());
    // With allocations working again, the same call fills both handles, so the failure left the
    // session usable.
    EXPECT_EQ(0, GV_qvTavrelRemote_MeasureMultiple(vi_, "0,1", hv, hi));
    EXPECT_EQ((std::vector<double>{1.5, 2.5}), doublesOf(hv));
}

TEST_F(MeasurementExports, HandlesWithoutABlockAndNegativeHostElementsAreRefused) {
    // A handle whose block pointer is null. Every export given it must refuse before sending
    // anything.
    unsigned char* noBlock = nullptr;
    unsigned char** hv = doubleArray({9});
    EXPECT_EQ(kNullPointer, GV_qvTavrelRemote_MeasureMultiple(vi_, "0", hv, &noBlock));
    EXPECT_EQ(kNullPointer, GV_qvTavrelRemote_MeasureMultipleWithCompliance(vi_, "0", hv, nullptr, &noBlock, 1));
    EXPECT_EQ(kNullPointer, qvTavrelRemote_DiscoverCurrentRanges(vi_, "0", &noBlock));
    // The refusal did not allocate a block into the empty handle.
    EXPECT_EQ(nullptr, noBlock);
    // The valid voltage handle passed next to the bad one was left untouched.
    EXPECT_EQ(std::vector<double>{9}, doublesOf(hv));
    EXPECT_EQ("", driverCalls());  // nothing was sent

    // A compliance flag with its sign bit set does not fit the host's unsigned 16-bit array.
    unsigned char** hc = hostArray<ViBoolean>({}, 4);
    // A second pointer to the flag handle, passed to the copy as its place.
    unsigned char** place = hc;
    // boost::numeric_cast refuses -1 for an unsigned 16-bit element and throws negative_overflow.
    EXPECT_THROW(qvtavrelremote::copyToGvInt16Array({1, -1, 2}, &place), boost::numeric::negative_overflow);
    // The block was sized for three before the throw. The first flag was written and the rest read
    // 0.
    EXPECT_EQ((std::vector<ViBoolean>{1, 0, 0}), elementsOf<ViBoolean>(hc, 4));
    // 10 is the 4-byte header plus three 2-byte flags.
    EXPECT_EQ(10u, blockSize(hc));
}

TEST_F(MeasurementExports, AFetchWhoseReplyDoesNotComeInTimeEndsTheConnection) {
    // -4.0 s: 1000 ms for the reply, while the driver takes 1500 ms.
    ASSERT_EQ("ok", owner_->ask("delay qvTavrel_FetchMultiple 1500"));
    // Set to -7 so the check can tell whether anything was copied.
    ViInt32 actual = -7;
    EXPECT_EQ(kReadTimedOut, qvTavrelRemote_FetchMultiple(vi_, "0", -4.0, 1, nullptr, nullptr, nullptr, &actual));
    EXPECT_EQ(-7, actual);  // no reply: nothing to copy
    // The connection is unusable: the next fetch fails at its ping and sends no request.
    EXPECT_EQ(kNotOpen, qvTavrelRemote_FetchMultiple(vi_, "0", 1.0, 1, nullptr, nullptr, nullptr, &actual));
    // Only the timed-out fetch reached the driver; the second one never sent its request.
    EXPECT_EQ("qvTavrel_FetchMultiple(vi=S, channelName=\"0\", timeout=-4, count=1, voltageMeasurements=NULL, "
              "currentMeasurements=NULL, inCompliance=NULL, actualCount=ptr)",
              driverCalls());
}

// This client process has no host run-time (the owner has none either): handles cannot be
// resized here, so they are refused before anything is sent instead of ending the process; null
// handles need no run-time.
class MeasurementExportsWithoutHostRunTime : public qvtest::ExportGroup {};

// With no run-time, a non-null handle returns kNotSupported and nothing is sent. Null handles need
// no resizing and are served.
TEST_F(MeasurementExportsWithoutHostRunTime, HandlesAreRefusedAndNullHandlesServed) {
    // Two doubles on the stack stand in for a handle's block. They are never touched because the
    // exports refuse before using them.
    double block[2] = {0, 0};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(block);
    EXPECT_EQ(kNotSupported, GV_qvTavrelRemote_MeasureMultiple(vi_, "0", nullptr, &bytes));
    // The instruction-sequence query, which also fills a handle, is refused the same way.
    EXPECT_EQ(kNotSupported, qvTavrelRemote_GetNextInstructionSequence(vi_, "0", &bytes));
    EXPECT_EQ("", driverCalls());
    // With both handles null, the call is served and reaches the driver after its channel-count
    // call.
    EXPECT_EQ(0, GV_qvTavrelRemote_MeasureMultiple(vi_, "0", nullptr, nullptr));
    EXPECT_EQ(counted("0") + "qvTavrel_MeasureMultiple(vi=S, channelName=\"0\", voltageMeasurements=NULL, "
                             "currentMeasurements=NULL)",
              driverCalls());
}

TEST_F(MeasurementExports, CopyFunctionsMakeAHandleWhereThePlaceHasNone) {
    // A null place: the copy must create a handle for it.
    unsigned char** place = nullptr;
    qvtavrelremote::copyToGvDoubleArray({0.5, -0.25}, &place);
    ASSERT_NE(nullptr, place);
    EXPECT_EQ((std::vector<double>{0.5, -0.25}), doublesOf(place));
    // 24 is the 8-byte header plus two doubles.
    EXPECT_EQ(24u, blockSize(place));
    // The data pointer addresses the first element, 0.5.
    EXPECT_EQ(0.5, *qvtavrelremote::gvDoubleArrayData(&place));
    // Clearing sets the handle's count to 0.
    qvtavrelremote::clearGvDoubleArray(&place);
    EXPECT_EQ(0, countOf(place));
    // Index 1, which held -0.25, now reads 0.0: the clear left the block in place and zeroed its
    // data.
    EXPECT_EQ(0.0, qvtavrelremote::gvDoubleArrayData(&place)[1]);
    // The handle the copy made is disposed through the run-time's GvHandleDispose, looked up by
    // name.
    gvrt<int32_t (*)(GvHandle)>("GvHandleDispose")(place);

    unsigned char** none = nullptr;
    // A null place has no data, and the data query returns null.
    EXPECT_EQ(nullptr, qvtavrelremote::gvInt16ArrayData(&none));
    failAllocations(1);
    // With the only allocation failing, the copy throws.
    EXPECT_ANY_THROW(qvtavrelremote::copyToGvInt32Array({1, 2}, &none));
    // The place is still null afterwards, so no half-made handle is left behind.
    EXPECT_EQ(nullptr, none);
}

}  // namespace
