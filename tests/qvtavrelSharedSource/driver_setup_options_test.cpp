// The product's DriverSetup options: every tag read with its type, the value tables of
// CoolingMode and PXIPowerCapabilities, failures thrown with the generic parser's status, and the
// language entry of the option string.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvtavrelSharedSource/tavreldriversetupparser/TavrelxDriverSetupParser.h"
#include "tests/qvtavrelSharedSource/thrown.h"

namespace {

using qvtavrelsharedsource::TavrelxDriverSetupParser;
// Every parse failure in these tests carries this one code; the usage item text is what tells the
// failures apart.
constexpr std::int32_t kBadOptionValue = ivierrors::ERR_BAD_OPTION_VALUE;

using qvtest::Thrown;
using qvtest::thrownBy;

TEST(DriverSetupOptions, EveryTagIsReadWithItsType) {
    TavrelxDriverSetupParser p;
    // Spaces around a tag or its value, as in " BoardType : PXIe ", are expected to be trimmed
    // away, and VI_TRUE is accepted as a boolean.
    p.parse("Model:4163; BoardType : PXIe ;DebugSession:VI_TRUE;AutoCloseBehavior:AnyProcess;Priority:-5;"
            "Token0:0;Token1:4294967295;Token2:7;ExtendedMaximumCurrentRange:false;CoolingMode:38;"
            "PXIPowerCapabilities:0;SenseLeadErrorDetectionEnabled:1");
    EXPECT_TRUE(p.isParsed());
    EXPECT_EQ("4163", p.getModel());
    EXPECT_EQ("PXIe", p.getBoardType());
    EXPECT_EQ(true, p.getDebugSession());
    // AutoCloseBehavior is read by name into an integer: AnyProcess gives 2 here, and Never gives
    // 0 in the failed-read test further down.
    EXPECT_EQ(2, p.getAutoCloseBehavior());
    EXPECT_EQ(-5, p.getPriority());
    EXPECT_EQ(0u, p.getToken0());
    // Token1 takes the full unsigned 32-bit range, 4294967295 being its largest value; a negative
    // token such as Token3:-1 is refused further down.
    EXPECT_EQ(4294967295u, p.getToken1());
    EXPECT_EQ(7u, p.getToken2());
    EXPECT_EQ(std::nullopt, p.getToken3());  // not given
    EXPECT_EQ(false, p.getExtendedMaximumCurrentRange());
    // CoolingMode is not stored as written: the 38 in the text comes back through its value table
    // as 256.
    EXPECT_EQ(256, p.getCoolingMode());
    EXPECT_EQ(0, p.getPXIPowerCapabilities());
    EXPECT_EQ(true, p.getSenseLeadErrorDetectionEnabled());
    // The count of 4 does not depend on how many tokens the text gives; index 3 is within it but
    // was never given, so getToken(3) yields nullopt instead of throwing.
    EXPECT_EQ(4, p.getTokenCount());
    EXPECT_EQ(7u, p.getToken(2));
    EXPECT_EQ(std::nullopt, p.getToken(3));
}

// isParsed separates "never parsed" from "parsed with nothing in it": whitespace-only text still
// counts as a parse, yet every getter stays nullopt.
TEST(DriverSetupOptions, AnEmptyTextGivesNoValues) {
    TavrelxDriverSetupParser p;
    EXPECT_FALSE(p.isParsed());
    EXPECT_EQ(std::nullopt, p.getModel());
    p.parse("  ");
    EXPECT_TRUE(p.isParsed());
    EXPECT_EQ(std::nullopt, p.getModel());
    EXPECT_EQ(std::nullopt, p.getBoardType());
    EXPECT_EQ(std::nullopt, p.getDebugSession());
    EXPECT_EQ(std::nullopt, p.getAutoCloseBehavior());
    EXPECT_EQ(std::nullopt, p.getPriority());
    EXPECT_EQ(std::nullopt, p.getToken0());
    EXPECT_EQ(std::nullopt, p.getCoolingMode());
    EXPECT_EQ(std::nullopt, p.getPXIPowerCapabilities());
    EXPECT_EQ(std::nullopt, p.getSenseLeadErrorDetectionEnabled());
    EXPECT_EQ(std::nullopt, p.getToken(0));
}

// One row of the table test: option text, the CoolingMode and PXIPowerCapabilities expected after
// a successful parse, the expected status code (0 for success) and the expected usage item, which
// is empty when nothing is thrown.
struct ValueCase {
    const char* setup;
    std::optional<std::int32_t> coolingMode;
    std::optional<std::int32_t> pxiPower;
    std::int32_t code;
    const char* item;
};

class ValueTables : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTables, KeepTheirCodesOrNameThePossibleValues) {
    const ValueCase& c = GetParam();
    TavrelxDriverSetupParser p;
    // thrownBy runs the parse and captures any thrown status; when nothing is thrown the code is
    // 0, which is what the success rows expect.
    const Thrown t = thrownBy([&] { p.parse(c.setup); });
    EXPECT_EQ(c.code, t.code) << c.setup;
    EXPECT_EQ(c.item, t.item()) << c.setup;
    // A parse that throws must leave isParsed false, so this check ties the flag to the code
    // column.
    EXPECT_EQ(c.code == 0, p.isParsed());
    if (c.code == 0) {
        EXPECT_EQ(c.coolingMode, p.getCoolingMode()) << c.setup;
        EXPECT_EQ(c.pxiPower, p.getPXIPowerCapabilities()) << c.setup;
    } else {
        EXPECT_EQ("ivierrors::ERR_BAD_OPTION_VALUE", t.errorConstant);
    }
}

// Accepted inputs are 38 giving 256 and 58 giving 512, where a leading zero as in 058 still
// matches 58, and for PXIPowerCapabilities 0 giving 0 and 3 giving 1; a mapped output such as 256
// is refused as input, and a non-integer fails before the table is consulted.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueTables,
    ::testing::Values(ValueCase{"CoolingMode:38", 256, std::nullopt, 0, ""},
                      ValueCase{"CoolingMode:058", 512, std::nullopt, 0, ""},
                      ValueCase{"CoolingMode:40", std::nullopt, std::nullopt, kBadOptionValue,
                                "kUsageTypePossibleValues/38, 58"},
                      ValueCase{"CoolingMode:256", std::nullopt, std::nullopt, kBadOptionValue,
                                "kUsageTypePossibleValues/38, 58"},
                      ValueCase{"CoolingMode:x", std::nullopt, std::nullopt, kBadOptionValue, "kVeskNotInteger/x"},
                      ValueCase{"PXIPowerCapabilities:0", std::nullopt, 0, 0, ""},
                      ValueCase{"PXIPowerCapabilities:3", std::nullopt, 1, 0, ""},
                      ValueCase{"PXIPowerCapabilities:1", std::nullopt, std::nullopt, kBadOptionValue,
                                "kUsageTypePossibleValues/0, 3"},
                      ValueCase{"PXIPowerCapabilities:-3", std::nullopt, std::nullopt, kBadOptionValue,
                                "kUsageTypePossibleValues/0, 3"}));

// Each case gets a fresh parser, so a repeated tag is only detected within one text and never
// across cases.
TEST(DriverSetupOptions, FailuresOfTheGenericParserAreThrownUnchanged) {
    const struct {
        const char* setup;
        std::int32_t code;
        const char* item;
    } cases[] = {{"Model:A;Model:B", kBadOptionValue, "kVeskRepeatedTag/Model"},
                 {"Language:fr;Model:A", kBadOptionValue, "kVeskInvalidTag/Language"},
                 {"DebugSession:maybe", kBadOptionValue, "kVeskNotBoolean/maybe"},
                 {"Priority:2147483648", kBadOptionValue, "kVeskNotInteger/2147483648"},
                 {"Token3:-1", kBadOptionValue, "kVeskNotInteger/-1"},
                 {"AutoCloseBehavior:Sometimes", kBadOptionValue, ""},
                 {"Model=A", kBadOptionValue, "kVeskSetupContainsEqual/-"}};
    // 2147483648 is one past the int32 maximum and so is not an integer, a Language tag is refused
    // here because getLanguage handles it, and an unknown AutoCloseBehavior name throws the code
    // with an empty item.
    for (const auto& c : cases) {
        TavrelxDriverSetupParser p;
        const Thrown t = thrownBy([&] { p.parse(c.setup); });
        EXPECT_EQ(c.code, t.code) << c.setup;
        EXPECT_EQ(c.item, t.item()) << c.setup;
        EXPECT_FALSE(p.isParsed()) << c.setup;
    }
}

// Reading stops at the first failing tag: every tag before CoolingMode keeps its value, while
// CoolingMode itself and the tags after it stay nullopt.
TEST(DriverSetupOptions, AFailedReadLeavesTheValuesReadBeforeIt) {
    TavrelxDriverSetupParser p;
    const Thrown t = thrownBy([&] {
        p.parse("Model:A;BoardType:B;DebugSession:0;AutoCloseBehavior:Never;Priority:9;Token0:1;Token3:4;"
                "ExtendedMaximumCurrentRange:TRUE;CoolingMode:40;PXIPowerCapabilities:3;"
                "SenseLeadErrorDetectionEnabled:1");
    });
    EXPECT_EQ(kBadOptionValue, t.code);
    EXPECT_FALSE(p.isParsed());
    EXPECT_EQ("A", p.getModel());
    EXPECT_EQ("B", p.getBoardType());
    EXPECT_EQ(false, p.getDebugSession());
    EXPECT_EQ(0, p.getAutoCloseBehavior());
    EXPECT_EQ(9, p.getPriority());
    EXPECT_EQ(1u, p.getToken0());
    EXPECT_EQ(std::nullopt, p.getToken1());
    EXPECT_EQ(4u, p.getToken3());
    // Booleans are matched without regard to case: TRUE here, next to VI_TRUE and 1 elsewhere.
    EXPECT_EQ(true, p.getExtendedMaximumCurrentRange());
    EXPECT_EQ(std::nullopt, p.getCoolingMode());
    EXPECT_EQ(std::nullopt, p.getPXIPowerCapabilities());  // never read
    EXPECT_EQ(std::nullopt, p.getSenseLeadErrorDetectionEnabled());
}

TEST(DriverSetupOptions, GetTokenReadsTheParserAndRefusesUnknownIndices) {
    TavrelxDriverSetupParser p;
    // Before any parse getToken throws -52003, whereas the named getters return nullopt at that
    // point.
    EXPECT_EQ(-52003, thrownBy([&] { p.getToken(0); }).code);  // before a parse
    p.parse("Token1:12");
    EXPECT_EQ(12u, p.getToken(1));
    // Index 4 and index -1 both lie outside the four tokens and throw the internal-use fault,
    // while index 1 above reads the parsed value.
    for (std::int32_t index : {4, -1}) {
        const Thrown t = thrownBy([&] { p.getToken(index); });
        EXPECT_EQ(-52003, t.code) << index;
        EXPECT_EQ("qvplomaerr_softwareFaultPLOMAInternalUseOnly", t.errorConstant);
    }
}

// Codes are en 0, fr 1, de 2, jp 3, ko 4, ch 5 and 6 for any other value in these rows; tag and
// value match without regard to case, an empty value counts as not found yet is still cut from the
// remainder, and null options give false with an empty remainder.
TEST(DriverSetupOptions, TheLanguageEntryGivesItsCodeAndTheRemainder) {
    const struct {
        const char* options;
        bool found;
        std::int32_t code;
        const char* remainder;
    } cases[] = {{"Simulate=1, DriverSetup=Language:en;Model:A", true, 0, "Simulate=1, DriverSetup=Model:A"},
                 {"DriverSetup=Language:FR", true, 1, ""},
                 {"DriverSetup=Model:A;language:De", true, 2, "DriverSetup=Model:A;"},
                 {"DriverSetup=Language:jp", true, 3, ""},
                 {"DriverSetup=Language:Ko", true, 4, ""},
                 {"DriverSetup=Language:ch", true, 5, ""},
                 {"DriverSetup=Language:zz", true, 6, ""},
                 {"DriverSetup=Language:xx", true, 6, ""},
                 {"DriverSetup=Language:english", true, 6, ""},
                 {"Simulate=1, DriverSetup=Model:A", false, 99, "Simulate=1, DriverSetup=Model:A"},
                 {"DriverSetup=Language:;Model:A", false, 99, "DriverSetup=Model:A"},
                 {nullptr, false, 99, ""}};
    for (const auto& c : cases) {
        TavrelxDriverSetupParser p;
        std::int32_t code = 99;
        std::string remainder = "old";
        // code is preset to 99 so that rows expecting 99 prove getLanguage left it unwritten;
        // remainder is preset to "old" to show that every row, found or not, overwrites it.
        EXPECT_EQ(c.found, p.getLanguage(c.options, code, remainder)) << (c.options ? c.options : "null");
        EXPECT_EQ(c.code, code) << (c.options ? c.options : "null");
        EXPECT_EQ(c.remainder, remainder) << (c.options ? c.options : "null");
    }
}

TEST(DriverSetupOptions, TheRemainderOfTheLanguageEntryParses) {
    TavrelxDriverSetupParser p;
    std::int32_t code = 0;
    std::string remainder;
    ASSERT_TRUE(p.getLanguage("Simulate=0, DriverSetup=Language:fr;Model:A", code, remainder));
    EXPECT_EQ(1, code);
    // The remainder is still the whole option string, so the DriverSetup value is cut out after
    // the '=' that follows "DriverSetup"; here that leaves "Model:A" to parse.
    p.parse(remainder.substr(remainder.find('=', remainder.find("DriverSetup")) + 1));
    EXPECT_EQ("A", p.getModel());
}

TEST(DriverSetupOptions, LanguageNamesOfTheOutOfProcessEntry) {
    // Codes 6 and 7 both give "zz", and so does -1 below, so these out-of-range codes share one
    // name.
    const char* expected[] = {"en", "fr", "de", "jp", "ko", "ch", "zz", "zz"};
    for (std::int32_t code = 0; code < 8; ++code) {
        EXPECT_STREQ(expected[code], qvtavrelsharedsource::driverSetupLanguageName(code));
    }
    EXPECT_STREQ("zz", qvtavrelsharedsource::driverSetupLanguageName(-1));
}

}  // namespace
