// Channel strings and channel tables over tables built through the stand-in engine: the
// grammar, the channel list, mask and single channel of a string, the session's channel table
// and the repeated-capability table with its names.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "qvkord/ChannelParser.h"
#include "qvtavrelSharedSource/channelParser/ChannelParser.h"
#include "qvtavrelSharedSource/channelParser/IviCapInfo.h"
#include "qvtavrelSharedSource/channelTableCreator/ChannelTableCreator.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "tests/krivi/engine_control.h"
#include "tests/support/qvjson.h"
#include "tests/qvtavrelSharedSource/thrown.h"

namespace {

using qvtavrelremote::nQVVESK100::tIviCapInfo;
using qvtavrelsharedsource::ChannelParser;
using qvtavrelsharedsource::ChannelTableCreator;
using qvtavrelsharedsource::RepeatedCapabilityTableCreator;
using Channels = std::vector<std::uint16_t>;
using qvtest::Thrown;
using qvtest::thrownBy;

// The repeated-capability name every table in this file is built under; nthNames and the engine
// lookups use the same name, so the engine's names can be compared with the table's.
constexpr const char* kCapability = "qvtavrelRemoteDeviceChannel";
constexpr std::int32_t kBadName = ivierrors::ERR_BAD_CHANNEL_NAME;
constexpr std::int32_t kUnknown = ivierrors::ERR_UNKNOWN_CHANNEL_NAME;
constexpr std::int32_t kDuplicate = ivierrors::ERR_DUPLICATE_CHANNEL_STRING;

// Asks the engine for names 1 through count, one call each; a failed call or a null name is
// skipped rather than ending the loop, so a missing name shortens the result instead of cutting it
// off.
std::vector<std::string> nthNames(ViSession vi, const char* capability, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        ViConstString name = nullptr;
        if (Ivi_GetNthRepCapName(vi, capability, i, &name) == 0 && name != nullptr) {
            names.emplace_back(name);
        }
    }
    return names;
}

// An engine session with the device's repeated-capability table of `channels` names, made as a
// session open makes it.
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installStandin("qvivi");
        vi = qvtest::openEngineSession();
        ASSERT_NE(0u, vi);
        wrapper = std::make_unique<krivi::IviWrapper>(vi);
        engine = std::make_unique<qvtest::EngineControl>();
    }

    // Each call builds a fresh table under kCapability; the unique_ptr takes the pointer
    // createTable returns, so the caller owns it.
    std::unique_ptr<tIviCapInfo> makeTable(std::uint64_t count) {
        return std::unique_ptr<tIviCapInfo>(RepeatedCapabilityTableCreator(*wrapper).createTable(kCapability, count));
    }

    // A parser over a fresh table of `count` names with the channel table 0 .. count-1.
    ChannelParser& parserFor(std::uint64_t count) {
        // The table is replaced before the parser that is built over it.
        table = makeTable(count);
        // Name index i maps to channel number i, so for count 4 the names "0".."3" give channels
        // 0..3.
        Channels numbers;
        for (std::uint16_t i = 0; i < count; ++i) {
            numbers.push_back(i);
        }
        parser = std::make_unique<ChannelParser>(numbers, *table);
        return *parser;
    }

    Channels indices(const char* text, bool allowEmpty = false) {
        // Seeded with 99 so the tests can tell whether getChannelIndices clears the list;
        // indices("", false) returning {} shows the seed is dropped.
        Channels list{99};
        parser->getChannelIndices(text, allowEmpty, list);
        return list;
    }

    ViSession vi = 0;
    std::unique_ptr<krivi::IviWrapper> wrapper;
    std::unique_ptr<qvtest::EngineControl> engine;
    std::unique_ptr<tIviCapInfo> table;
    std::unique_ptr<ChannelParser> parser;
};

// --- Grammar ---------------------------------------------------------------------------------

struct GrammarCase {
    // The channel string to parse.
    const char* text;
    // The expected list, checked only when code is 0.
    Channels channels;     // when it parses
    // The code the parse is expected to throw, or 0 when it should succeed.
    std::int32_t code;     // when it fails
    // The text the failure is expected to report, which may be just part of the string, e.g. "7"
    // for "0-7".
    const char* offending;
};

class Grammar : public Device, public ::testing::WithParamInterface<GrammarCase> {};

// Each case is parsed over names 0..3 with an empty string not allowed; a success compares the
// list, and a failure compares the code, the constant, the component, the usage and the offending
// text.
TEST_P(Grammar, OverAFourChannelDevice) {
    const GrammarCase& c = GetParam();
    parserFor(4);
    Channels list;
    // The case table's 0 for success is compared with t.code, so a call that throws nothing must
    // leave t.code at 0.
    const Thrown t = thrownBy([&] { parser->getChannelIndices(c.text, false, list); });
    EXPECT_EQ(c.code, t.code) << "'" << c.text << "'";
    if (c.code == 0) {
        EXPECT_EQ(c.channels, list) << "'" << c.text << "'";
        return;
    }
    EXPECT_EQ("status.getCode()", t.errorConstant);
    EXPECT_EQ("qvtavrelRemote", t.component);
    EXPECT_EQ(qverr::kUsageTypeChannelName, t.usage);
    EXPECT_EQ(c.offending, t.value) << "'" << c.text << "'";
}

// Whitespace around items and one trailing comma are accepted, but a leading or empty item is a
// bad name. Ranges use '-' or ':' and run downward when reversed, e.g. "3-1" gives 3,2,1. A bad
// item is reported with its trailing space, e.g. "#2 ". "0,0,#" and "0,0,9" report the later bad
// or unknown name, not the duplicate before it.
INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    ::testing::Values(GrammarCase{"", {}, 0, ""}, GrammarCase{" \t\r\n\v\f", {}, 0, ""},
                      GrammarCase{"0, 2 ,1", {0, 2, 1}, 0, ""}, GrammarCase{"\t3\n,\r0 ", {3, 0}, 0, ""},
                      GrammarCase{"1:3", {1, 2, 3}, 0, ""}, GrammarCase{"1 - 3", {1, 2, 3}, 0, ""},
                      GrammarCase{"3-1", {3, 2, 1}, 0, ""}, GrammarCase{"2-2", {2}, 0, ""},
                      GrammarCase{"0,3:2", {0, 3, 2}, 0, ""}, GrammarCase{"0,", {0}, 0, ""},
                      GrammarCase{" 0 , ", {0}, 0, ""},
                      GrammarCase{",0", {}, kBadName, ""}, GrammarCase{"0,,1", {}, kBadName, ""},
                      GrammarCase{"0 1", {}, kBadName, "0 1"}, GrammarCase{"0-", {}, kBadName, "0-"},
                      GrammarCase{"0 - ,1", {}, kBadName, "0 - "}, GrammarCase{"0/1", {}, kBadName, "0/1"},
                      GrammarCase{"1,#2 ,3", {}, kBadName, "#2 "}, GrammarCase{"0.5", {}, kBadName, "0.5"},
                      GrammarCase{"+1", {}, kBadName, "+1"},
                      GrammarCase{"7", {}, kUnknown, "7"}, GrammarCase{"0-7", {}, kUnknown, "7"},
                      GrammarCase{"0 , x_1", {}, kUnknown, "x_1"}, GrammarCase{"[1]!", {}, kUnknown, "[1]!"},
                      GrammarCase{"0,0", {}, kDuplicate, "0"}, GrammarCase{"0-2,1", {}, kDuplicate, "1"},
                      GrammarCase{"0-3,2", {}, kDuplicate, "2"}, GrammarCase{"1,0,1,0", {}, kDuplicate, "1"},
                      GrammarCase{"0,0,#", {}, kBadName, "#"}, GrammarCase{"0,0,9", {}, kUnknown, "9"}));

// A null string names no channel, yet its mask with empty allowed covers all four: bits 0..3 give
// 0xF.
TEST_F(Device, ANullStringNamesNoChannel) {
    parserFor(4);
    EXPECT_EQ(Channels{}, indices(nullptr));
    EXPECT_EQ(0xFu, parser->getChannelMask(nullptr, true));
}

// --- Lists, masks and the single channel -----------------------------------------------------

TEST_F(Device, AnEmptyStringMeansEveryChannelOnlyWhenAllowed) {
    // A blank string "  " counts as empty. The masks set bit n for channel n: "3,1" gives 0x8|0x2
    // = 0xA, and "2-1" gives 0x4|0x2 = 0x6.
    parserFor(4);
    EXPECT_EQ((Channels{0, 1, 2, 3}), indices("", true));
    EXPECT_EQ(0xFu, parser->getChannelMask("  ", true));
    EXPECT_EQ(Channels{}, indices("", false));
    EXPECT_EQ(0u, parser->getChannelMask("", false));
    EXPECT_EQ((Channels{3, 1}), indices("3,1", true));
    EXPECT_EQ(0xAu, parser->getChannelMask("3,1", false));
    EXPECT_EQ(0x6u, parser->getChannelMask("2-1", true));
}

// Only the thrown codes are checked; the list's contents after a failed parse are not relied on.
TEST_F(Device, TheListHoldsNothingUsableAfterAFailure) {
    parserFor(4);
    Channels list{1, 2};
    EXPECT_EQ(kUnknown, thrownBy([&] { parser->getChannelIndices("0,7", true, list); }).code);
    EXPECT_EQ(kDuplicate, thrownBy([&] { parser->getChannelMask("0,0", true); }).code);
}

// Names index the channel table, so "1,2" gives channels 64 and 65. A channel's mask bit is its
// number modulo 64.
TEST_F(Device, MaskBitsOfChannelsFromSixtyFourOnWrapAround) {
    table = makeTable(5);
    ChannelParser wide(Channels{0, 64, 65, 127, 200}, *table);
    EXPECT_EQ((Channels{64, 65}), [&] {
        Channels list;
        wide.getChannelIndices("1,2", false, list);
        return list;
    }());
    EXPECT_EQ(0x3u, wide.getChannelMask("1,2", false));
    EXPECT_EQ(0x1u, wide.getChannelMask("0,1", false));  // 0 and 64 share bit 0
    EXPECT_EQ(0x8000000000000000u | 0x100u, wide.getChannelMask("3,4", false));
    // Bit 0 comes from 0 and 64, bit 1 from 65, bit 63 from 127, and bit 8 from 200 (200 − 192),
    // giving 0x8000000000000103.
    EXPECT_EQ(0x8000000000000103u, wide.getChannelMask("", true));
    EXPECT_EQ(127, wide.getChannelIndex("3"));
}

// A trailing comma still counts as one channel. Two channels, or any range, throw the
// single-channel error; an empty string throws name-required; an unknown name is reported as
// written.
TEST_F(Device, ASingleChannelIsRequiredWhereOneIsAskedFor) {
    parserFor(4);
    EXPECT_EQ(2, parser->getChannelIndex("2"));
    EXPECT_EQ(3, parser->getChannelIndex(" 3 ,"));
    for (const char* several : {"0,1", "0-1", "3:0"}) {
        const Thrown t = thrownBy([&] { parser->getChannelIndex(several); });
        EXPECT_EQ(qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL, t.code) << several;
        EXPECT_EQ("qvtavrelerrors::ERROR_FUNCTION_REQUIRES_SINGLE_CHANNEL", t.errorConstant);
    }
    const Thrown none = thrownBy([&] { parser->getChannelIndex(""); });
    EXPECT_EQ(ivierrors::ERR_CHANNEL_NAME_REQUIRED, none.code);
    EXPECT_EQ("ivierrors::ERR_CHANNEL_NAME_REQUIRED", none.errorConstant);
    const Thrown unknown = thrownBy([&] { parser->getChannelIndex("4"); });
    EXPECT_EQ(kUnknown, unknown.code);
    EXPECT_EQ("4", unknown.value);
}

// With one channel, both an empty string and null select channel 0, unlike the four-channel
// device. The list with empty not allowed is still empty, and "0,0" fails as a duplicate.
TEST_F(Device, AOneChannelDeviceNeedsNoChannelName) {
    parserFor(1);
    EXPECT_EQ(0, parser->getChannelIndex(""));
    EXPECT_EQ(0, parser->getChannelIndex(nullptr));
    EXPECT_EQ(0, parser->getChannelIndex("0"));
    EXPECT_EQ(Channels{0}, indices("", true));
    EXPECT_EQ(Channels{}, indices(""));
    EXPECT_EQ(0x1u, parser->getChannelMask("", true));
    EXPECT_EQ(kUnknown, thrownBy([&] { parser->getChannelIndex("1"); }).code);
    EXPECT_EQ(kDuplicate, thrownBy([&] { parser->getChannelIndex("0,0"); }).code);
}

// --- The repeated-capability table -------------------------------------------------------------

TEST_F(Device, TheTableNamesItsChannelsInDecimal) {
    // Names are decimal without padding and joined by commas; a count of 0 gives the empty string.
    const struct {
        std::uint64_t count;
        const char* names;
    } cases[] = {{0, ""}, {1, "0"}, {12, "0,1,2,3,4,5,6,7,8,9,10,11"}};
    for (const auto& c : cases) {
        auto t = makeTable(c.count);
        EXPECT_STREQ(c.names, t->getNames()) << c.count;
        EXPECT_EQ(static_cast<std::int32_t>(c.count), t->getCount());
        EXPECT_TRUE(t->isValid());
        std::string engineNames;
        // The names read back from the engine must match the table's, so the table reflects what
        // the engine built.
        for (const std::string& n : nthNames(vi, kCapability, static_cast<int>(c.count))) {
            engineNames += (engineNames.empty() ? "" : ",") + n;
        }
        EXPECT_EQ(c.names, engineNames) << c.count;
    }
    // A name index past the end gives "", and an unknown name gives index -1.
    auto twelve = makeTable(12);
    EXPECT_EQ(11, twelve->getIndex("11"));
    EXPECT_STREQ("10", twelve->getName(10));
    EXPECT_STREQ("", twelve->getName(12));
    EXPECT_EQ(-1, twelve->getIndex("12"));
}

// The one-channel default does not extend to zero channels: an empty string still requires a name.
TEST_F(Device, AnEmptyTableKnowsNoChannel) {
    parserFor(0);
    EXPECT_EQ(Channels{}, indices("", true));
    EXPECT_EQ(kUnknown, thrownBy([&] { indices("0"); }).code);
    EXPECT_EQ(ivierrors::ERR_CHANNEL_NAME_REQUIRED, thrownBy([&] { parser->getChannelIndex(""); }).code);
}

// A failure forced on either engine build call comes back as the thrown code.
TEST_F(Device, EngineFailuresToBuildATableAreThrown) {
    engine->force("Ivi_BuildRepCapTable", ivierrors::ERR_INVALID_VALUE);
    EXPECT_EQ(ivierrors::ERR_INVALID_VALUE, thrownBy([&] { makeTable(4); }).code);
    engine->force("Ivi_BuildChannelTable", ivierrors::ERR_INVALID_VALUE);
    EXPECT_EQ(ivierrors::ERR_INVALID_VALUE,
              thrownBy([&] { ChannelTableCreator(*wrapper).createChannelTable({0, 1}); }).code);
}

// A failed name read leaves the whole table invalid, with count -1 and no names. The parser then
// rejects every name, but the empty-allowed list still comes from the channel numbers 0..3.
TEST_F(Device, ANameTheEngineSkipsLeavesTheTableNotValid) {
    engine->force("Ivi_GetNthRepCapName", ivierrors::ERR_INVALID_VALUE);  // the first name
    ChannelParser& p = parserFor(4);
    EXPECT_FALSE(table->isValid());
    EXPECT_EQ(-1, table->getCount());
    EXPECT_STREQ("", table->getName(0));
    EXPECT_STREQ("", table->getNames());
    // Every name is unknown, rather than "1" taken for channel 0.
    const Thrown t = thrownBy([&] { p.getChannelIndex("1"); });
    EXPECT_EQ(kUnknown, t.code);
    EXPECT_EQ("1", t.value);
    EXPECT_EQ((Channels{0, 1, 2, 3}), indices("", true));
}

// The first name of "1,2" is the one reported. The final unforced call parses again, so each
// forced result lasted only for the parse it refused.
TEST_F(Device, ANameTheEngineRefusesToCoerceIsUnknown) {
    parserFor(4);
    engine->force("Ivi_CoerceRepCapName", ivierrors::ERR_UNKNOWN_REPCAP_NAME);
    const Thrown refused = thrownBy([&] { indices("1,2"); });
    EXPECT_EQ(kUnknown, refused.code);
    EXPECT_EQ("1", refused.value);
    engine->force("Ivi_CoerceRepCapName", 0x3FFA0001);  // a warning refuses it as well
    EXPECT_EQ(kUnknown, thrownBy([&] { indices("2"); }).code);
    EXPECT_EQ((Channels{1, 2}), indices("1,2"));
}

// A table made directly answers -1 and "" until readNames has run and setValid(true) has been
// called; readNames alone is not enough.
TEST_F(Device, ATableNeverMarkedValidKnowsNothing) {
    ASSERT_EQ(0, wrapper->buildRepCapTable(kCapability, "0,1"));
    tIviCapInfo unread(vi, kCapability, 2);
    EXPECT_EQ(-1, unread.getIndex("0"));
    EXPECT_EQ(-1, unread.getCount());
    EXPECT_STREQ("", unread.getName(0));
    EXPECT_STREQ("", unread.getNames());
    qverr::Status status;
    unread.readNames(status);
    EXPECT_EQ(0, status.code());
    EXPECT_EQ(-1, unread.getIndex("0"));  // read, but not marked valid
    unread.setValid(true);
    EXPECT_EQ(1, unread.getIndex("1"));
    EXPECT_STREQ("0,1", unread.getNames());
}

// For "CHANNEL" the names come from the session's channel table: the count of repeated-capability
// name reads stays the same, and lookup ignores case, so "OUT_B" gives 1.
TEST_F(Device, TheChannelCapabilityReadsTheSessionsChannelTable) {
    ASSERT_EQ(0, wrapper->buildChannelTable("Out_A,out_b,OUT_C", VI_FALSE, nullptr));
    const char* capability = "CHANNEL";
    const std::int64_t repCapReads = engine->calls("Ivi_GetNthRepCapName");
    tIviCapInfo channels(vi, capability, 3);
    qverr::Status status;
    channels.readNames(status);
    channels.setValid(status.code() == 0);
    EXPECT_STREQ("Out_A,out_b,OUT_C", channels.getNames());
    EXPECT_EQ(1, channels.getIndex("OUT_B"));
    EXPECT_EQ(repCapReads, engine->calls("Ivi_GetNthRepCapName"));

    qvkord::ChannelParser grammar(&channels);
    // Only the sum of the first and last indices (0 + 2) is checked, so the test does not depend
    // on which end comes first.
    grammar.parse("out_a - out_c", status);
    ASSERT_EQ(0, status.code());
    ASSERT_EQ(3u, grammar.indices().size());
    EXPECT_EQ(2u, grammar.indices()[0] + grammar.indices()[2]);
    // A repeat is reported by the table's spelling of the name.
    grammar.parse("out_c,Out_B,OUT_b", status);
    EXPECT_EQ(kDuplicate, status.code());
    EXPECT_STREQ("out_b", grammar.offendingText().c_str());
    EXPECT_EQ("ivierrors::ERR_DUPLICATE_CHANNEL_STRING", qvtest::jsonMember(status.text(), "error_constant"));
}

// A parse given a status that already holds an error leaves the old code and the offending "7" in
// place; a fresh status parses and clears the offending text.
TEST_F(Device, AParseGivenAnErrorChangesNothing) {
    table = makeTable(4);
    qvkord::ChannelParser grammar(table.get());
    qverr::Status status;
    grammar.parse("7", status);
    ASSERT_EQ(kUnknown, status.code());
    grammar.parse("0,1", status);
    EXPECT_EQ(kUnknown, status.code());
    EXPECT_STREQ("7", grammar.offendingText().c_str());
    qverr::Status fresh;
    grammar.parse("0,1", fresh);
    EXPECT_EQ(0, fresh.code());
    EXPECT_STREQ("", grammar.offendingText().c_str());
    EXPECT_EQ(2u, grammar.indices().size());
}

// --- The session's channel table -------------------------------------------------------------

std::vector<std::string> channelTableOf(ViSession vi) {
    std::vector<std::string> names;
    for (int i = 1;; ++i) {
        ViConstString name = nullptr;
        if (Ivi_GetNthChannelString(vi, i, &name) != 0 || name == nullptr) {
            return names;
        }
        names.emplace_back(name);
    }
}

// The table holds the channel numbers as decimal names. Any list not in non-decreasing order is
// refused before the engine is called, which the unchanged build count shows, and the earlier
// table stays as it was.
TEST_F(Device, TheChannelTableIsBuiltInAscendingOrderOnly) {
    ChannelTableCreator creator(*wrapper);
    creator.createChannelTable({1, 3, 12});
    EXPECT_EQ((std::vector<std::string>{"1", "3", "12"}), channelTableOf(vi));

    parserFor(4);
    const std::int64_t builds = engine->calls("Ivi_BuildChannelTable");
    for (const char* text : {"3,1", "3-1", "0,2,1"}) {
        Channels list;
        parser->getChannelIndices(text, false, list);
        const Thrown t = thrownBy([&] { creator.createChannelTable(list); });
        EXPECT_EQ(qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER, t.code) << text;
        EXPECT_EQ("qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER", t.errorConstant);
    }
    EXPECT_EQ(builds, engine->calls("Ivi_BuildChannelTable"));  // refused before the engine
    EXPECT_EQ((std::vector<std::string>{"1", "3", "12"}), channelTableOf(vi));

    // Equal neighbours pass the order check; this engine then refuses the repeat itself.
    EXPECT_EQ(ivierrors::ERR_DUPLICATE_CHANNEL_STRING, thrownBy([&] { creator.createChannelTable({0, 2, 2}); }).code);
    // {0,2,2} passes the order check, so the engine is called once and refuses the repeat itself.
    EXPECT_EQ(builds + 1, engine->calls("Ivi_BuildChannelTable"));

    // An empty list leaves the session with no channel names.
    creator.createChannelTable({});
    EXPECT_EQ(std::vector<std::string>{}, channelTableOf(vi));
}

}  // namespace
