// The generic DriverSetup parser: its grammar, its failures with their codes and items, the
// conversions of its getters, and the two scans that take the DriverSetup value and its
// "Language" entry out of an option string.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvkord/DriverSetupParser.h"
#include "qvkord/utilities/parserStringUtils.h"
#include "tests/support/qvjson.h"

namespace {

using qvkord::AutoCloseBehavior;
using qvkord::DriverSetupParser;
// Code for faults in the setup text itself: every ParseFailures row and every refused conversion
// below expects it. Its status text must name the error constant
// "ivierrors::ERR_BAD_OPTION_VALUE".
constexpr std::int32_t kBadOptionValue = ivierrors::ERR_BAD_OPTION_VALUE;  // 0xBFFA004C
// Code for misuse of the parser rather than bad text. The tests expect it for refused tag names,
// for getters called before a successful parse or with an unregistered tag, and for a strict parse
// on a parser with no tags.
constexpr std::int32_t kSoftwareFault = -52003;

// The first item of a status's "ordered_data", as "type/usage/value" ("" when there is none).
std::string firstItem(const qverr::Status& status) {
    // Members are read by a dotted path into the JSON of status.text(), where "0" picks the first
    // element. Only a missing "type" gives ""; a missing usage or value prints as "-", so a
    // ContainsEqual failure reads "elaboration/kVeskSetupContainsEqual/-".
    const std::string base = "translator_info.ordered_data.0.";
    const auto type = qvtest::jsonMember(status.text(), base + "type");
    if (!type) {
        return "";
    }
    return *type + "/" + qvtest::jsonMember(status.text(), base + "usage").value_or("-") + "/" +
           qvtest::jsonMember(status.text(), base + "value").value_or("-");
}

// Gives "" when the status text has no "error_constant" member, so a status without an error never
// matches either expected constant.
std::string errorConstant(const qverr::Status& status) {
    return qvtest::jsonMember(status.text(), "error_constant").value_or("");
}

// A parser with the session tags and "Model".
class Parser : public ::testing::Test {
protected:
    // " Model " is registered with blanks and later looked up as "model", which shows that names
    // are trimmed and compared ignoring case. addSessionTags supplies the other tags the tests
    // read: Priority, Token0, Token1, AutoCloseBehavior and DEBUGSESSION.
    void SetUp() override {
        qverr::Status status;
        parser.addTag(" Model ", status);
        parser.addSessionTags(status);
        ASSERT_EQ(0, status.code()) << status.text();
    }

    // The value starts at -1 and found at true, so a getter that left them untouched would be
    // noticed. nullopt means the tag is registered but got no value. A fresh status per call keeps
    // one failure from leaking into the next read.
    std::optional<std::int32_t> int32(const char* tag) {
        qverr::Status status;
        std::int32_t value = -1;
        bool found = true;
        parser.getInt32(tag, value, found, status);
        EXPECT_EQ(0, status.code()) << status.text();
        return found ? std::optional<std::int32_t>(value) : std::nullopt;
    }

    // "<absent>" is returned only when found is false, so an absent tag can be told apart from a
    // stored empty value.
    std::string string(const char* tag) {
        qverr::Status status;
        bool found = false;
        char buffer[64] = {};
        parser.getString(tag, buffer, sizeof buffer, found, status);
        EXPECT_EQ(0, status.code()) << status.text();
        return found ? buffer : "<absent>";
    }

    // gtest builds a new fixture for each test, so each test starts with only the SetUp tags.
    // Within a test, values stored by one parse call stay for the later calls.
    DriverSetupParser parser;
};

// Only the first ':' splits a tag from its value, so "Model:A:B" keeps "A:B". Blanks around tags
// and values are dropped, and a trailing ';' before the end is allowed.
TEST_F(Parser, ReadsPairsInAnyCaseWithBlanksAndAFinalSemicolon) {
    qverr::Status status;
    parser.parse("  Model:A:B; priority : 7 ;", status);
    ASSERT_EQ(0, status.code()) << status.text();
    EXPECT_EQ("A:B", string("model"));  // the value runs to the ';'
    EXPECT_EQ(7, int32(" PRIORITY "));
    // Token0 is registered but never set, so reading it gives absent with no error.
    EXPECT_EQ(std::nullopt, int32("Token0"));
}

TEST_F(Parser, ABlankTextIsParsedAndGivesNoValues) {
    qverr::Status status;
    // Text made only of blanks, tabs and line ends counts as a successful parse that stores
    // nothing. A null text is accepted in the same way.
    parser.parse(" \t\r\n", status);
    ASSERT_EQ(0, status.code());
    EXPECT_EQ("<absent>", string("Model"));
    EXPECT_EQ(std::nullopt, int32("Priority"));
    parser.parse(nullptr, status);
    EXPECT_EQ(0, status.code());
}

struct ParseFailure {
    const char* text;
    // False selects the lenient parse, which appends unknown tags instead of refusing them. The
    // one-argument parse behaves as strict.
    bool strict;
    std::int32_t code;
    const char* item;  // first ordered-data item as type/usage/value
};

// Deriving from Parser runs every row against the fixture's registered tags.
class ParseFailures : public Parser, public ::testing::WithParamInterface<ParseFailure> {};

TEST_P(ParseFailures, GiveTheirCodeAndItem) {
    const ParseFailure& c = GetParam();
    qverr::Status status;
    parser.parse(c.text, c.strict, status);
    EXPECT_EQ(c.code, status.code()) << c.text;
    EXPECT_EQ(c.item, firstItem(status)) << c.text << ": " << status.text();
    // Every row of the table uses kBadOptionValue, so only the first constant name is compared
    // here.
    EXPECT_EQ(c.code == kBadOptionValue ? "ivierrors::ERR_BAD_OPTION_VALUE" : "qvplomaerr_softwareFaultPLOMAInternalUseOnly",
              errorConstant(status));
    // Every parse failure, whatever its kind, carries the same "component" member.
    EXPECT_EQ("qvtavrelRemote", qvtest::jsonMember(status.text(), "component").value_or(""));
}

// An '=' anywhere is refused, even in a lenient parse. A text with no ':' at all gives NotParsed.
// A later pair lacking ':', an empty value or an empty tag fails with no item. ";;" makes the next
// tag read as ";Priority", which a strict parse refuses as unknown. Repeats are compared ignoring
// case, and the item carries the spelling of the second occurrence. Tags appended by a lenient
// parse are checked for repeats too.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFailures,
    ::testing::Values(ParseFailure{"Model=A", true, kBadOptionValue, "elaboration/kVeskSetupContainsEqual/-"},
                      ParseFailure{"Model:A;Cache=1", false, kBadOptionValue, "elaboration/kVeskSetupContainsEqual/-"},
                      ParseFailure{"Model", true, kBadOptionValue, "elaboration/kVeskSetupNotParsed/-"},
                      ParseFailure{"Model:A;Priority", true, kBadOptionValue, ""},
                      ParseFailure{"Model:", true, kBadOptionValue, ""},
                      ParseFailure{"Model:;", true, kBadOptionValue, ""},
                      ParseFailure{" : 1", true, kBadOptionValue, ""},
                      ParseFailure{"Model:A;:1", true, kBadOptionValue, ""},
                      ParseFailure{"Bogus:1", true, kBadOptionValue, "usage/kVeskInvalidTag/Bogus"},
                      ParseFailure{"Model:A;;Priority:1", true, kBadOptionValue, "usage/kVeskInvalidTag/;Priority"},
                      ParseFailure{"Priority:3;PRIORITY:4", true, kBadOptionValue, "usage/kVeskRepeatedTag/PRIORITY"},
                      ParseFailure{"Foo:1;foo:2", false, kBadOptionValue, "usage/kVeskRepeatedTag/foo"}));

TEST_F(Parser, TagRegistrationRefusesEmptyAndRepeatedNames) {
    // "model" clashes with " Model " from SetUp, and " DEBUGSESSION" clashes with a session tag.
    // Every refusal carries no ordered-data item.
    for (const char* name : {"", "model", " DEBUGSESSION"}) {
        qverr::Status status;
        parser.addTag(name, status);
        EXPECT_EQ(kSoftwareFault, status.code()) << name;
        EXPECT_EQ("", firstItem(status));
    }
    qverr::Status status;
    parser.addTag(nullptr, status);
    EXPECT_EQ(kSoftwareFault, status.code());
}

TEST(DriverSetupParserStrictness, AStrictParseNeedsTagsALenientOneAppendsThem) {
    // With no tags registered, the strict one-argument parse fails with the software-fault code,
    // not the bad-option code.
    DriverSetupParser parser;
    qverr::Status status;
    parser.parse("Foo:1", status);
    EXPECT_EQ(kSoftwareFault, status.code());

    qverr::Status lenient;
    // The lenient parse registers each tag it meets for the first time. ";;" leaves ";Bar" as the
    // tag name, and " x" is trimmed to "x".
    parser.parse("Foo:1;;Bar : x", false, lenient);
    ASSERT_EQ(0, lenient.code()) << lenient.text();
    std::int32_t value = 0;
    bool found = false;
    // The appended tag "Foo" is found through "foo", so appended tags also match ignoring case.
    parser.getInt32("foo", value, found, lenient);
    EXPECT_TRUE(found);
    EXPECT_EQ(1, value);
    char buffer[8];
    parser.getString(";Bar", buffer, sizeof buffer, found, lenient);  // ";Bar" was read as a tag
    EXPECT_TRUE(found);
    EXPECT_STREQ("x", buffer);
    EXPECT_EQ(0, lenient.code());
}

TEST_F(Parser, GettersNeedASuccessfulParseAndARegisteredTag) {
    qverr::Status before;
    std::int32_t value = 5;
    bool found = true;
    // Before any successful parse, a getter fails and resets its outputs: 5 becomes 0 and found
    // becomes false.
    parser.getInt32("Priority", value, found, before);
    EXPECT_EQ(kSoftwareFault, before.code());
    EXPECT_EQ(0, value);
    EXPECT_FALSE(found);

    // A failed first parse does not count as parsed, though it stored its first value.
    qverr::Status failed;
    parser.parse("Priority:3;Priority:4", failed);
    ASSERT_EQ(kBadOptionValue, failed.code());
    qverr::Status stillBefore;
    parser.getInt32("Priority", value, found, stillBefore);
    EXPECT_EQ(kSoftwareFault, stillBefore.code());

    qverr::Status status;
    // An empty text parses successfully and marks the parser as parsed. That exposes the 3 stored
    // by the earlier failed parse, because the failure stopped at the second Priority.
    parser.parse("", status);
    ASSERT_EQ(0, status.code());
    EXPECT_EQ(3, int32("Priority"));
    // The same status that holds the successful parse now takes the fault for an unregistered tag.
    parser.getInt32("Unknown", value, found, status);
    EXPECT_EQ(kSoftwareFault, status.code());
    EXPECT_EQ("qvplomaerr_softwareFaultPLOMAInternalUseOnly", errorConstant(status));
}

TEST_F(Parser, ValuesStayAfterAFailedParseAndASecondTextRepeatsTags) {
    qverr::Status status;
    parser.parse("Model:A", status);
    ASSERT_EQ(0, status.code());

    qverr::Status second;
    // Pairs are handled in order. Priority and Token0 are stored, then Model fails because it
    // already has a value from the first parse, so repeats are checked across parse calls. Token1,
    // which comes after the failure, is never stored.
    parser.parse("Priority:3;Token0:9;Model:B;Token1:1", second);
    EXPECT_EQ(kBadOptionValue, second.code());
    EXPECT_EQ("usage/kVeskRepeatedTag/Model", firstItem(second));
    EXPECT_EQ("A", string("Model"));
    EXPECT_EQ(3, int32("Priority"));  // stored before the failure, still readable
    EXPECT_EQ(std::nullopt, int32("Token1"));

    qverr::Status third;
    // Token1 never got a value, so a later text may set it without counting as a repeat.
    parser.parse("Token1:2", third);
    EXPECT_EQ(0, third.code());
    EXPECT_EQ(2, int32("Token1"));
}

// The size asked for counts the terminating NUL, so "ABCDE" needs 6. With a null buffer, a size
// below 6 or a negative size, the call returns 6 and copies nothing. With enough room it returns
// the copied length 5, without the NUL. An absent tag returns 0 with found false and no error.
TEST_F(Parser, GetStringAsksForTheSizeFirst) {
    qverr::Status status;
    parser.parse("Model:ABCDE", status);
    bool found = false;
    EXPECT_EQ(6, parser.getString("Model", nullptr, 0, found, status));
    EXPECT_TRUE(found);
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(6, parser.getString("Model", buffer, 5, found, status));
    EXPECT_STREQ("zzzzzzz", buffer);  // nothing copied
    EXPECT_EQ(5, parser.getString("Model", buffer, 6, found, status));
    EXPECT_STREQ("ABCDE", buffer);
    EXPECT_EQ(6, parser.getString("Model", buffer, -1, found, status));
    EXPECT_EQ(0, parser.getString("Priority", buffer, 8, found, status));
    EXPECT_FALSE(found);
    EXPECT_EQ(0, status.code());
}

TEST_F(Parser, AStatusHoldingAnErrorResetsTheOutputsOfEveryGetterButAutoClose) {
    qverr::Status status;
    parser.parse("Priority:3;AutoCloseBehavior:Never", status);
    qverr::Status failed;
    failed.setCode(-1);
    std::int32_t value = 7;
    bool found = true;
    // When the status already holds an error, getInt32 still clears value and found and keeps the
    // code -1.
    parser.getInt32("Priority", value, found, failed);
    EXPECT_EQ(0, value);
    EXPECT_FALSE(found);
    AutoCloseBehavior behavior = AutoCloseBehavior::AnyProcess;
    found = true;
    // getAutoCloseBehavior, by contrast, leaves both its outputs as they were.
    parser.getAutoCloseBehavior("AutoCloseBehavior", behavior, found, failed);
    EXPECT_EQ(AutoCloseBehavior::AnyProcess, behavior);
    EXPECT_TRUE(found);
    EXPECT_EQ(-1, failed.code());
}

// --- Conversions ---------------------------------------------------------------------------

enum class Type { I64, U64, I32, U32 };

struct Conversion {
    Type type;
    const char* text;
    // When false, the getter must report kVeskNotInteger with the raw text as the item's value.
    bool valid;
    const char* value;  // the expected value in decimal when valid
};

template <typename T>
std::string readAs(DriverSetupParser& parser, void (DriverSetupParser::*get)(const char*, T&, bool&, qverr::Status&),
                   qverr::Status& status) {
    // The value starts at 1, so a getter that clears its output on failure shows as "absent 0".
    // The pointer to a member lets one template drive all four getters, whose signatures differ
    // only in T.
    T value = 1;
    bool found = false;
    (parser.*get)("V", value, found, status);
    return (found ? "found " : "absent ") + std::to_string(value);
}

std::string read(DriverSetupParser& parser, Type type, qverr::Status& status) {
    switch (type) {
    case Type::I64:
        return readAs(parser, &DriverSetupParser::getInt64, status);
    case Type::U64:
        return readAs(parser, &DriverSetupParser::getUInt64, status);
    case Type::I32:
        return readAs(parser, &DriverSetupParser::getInt32, status);
    case Type::U32:
        return readAs(parser, &DriverSetupParser::getUInt32, status);
    }
    // Keeps every path of the function returning, even for a value outside the four enumerators.
    return "";
}

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, AcceptOnlyDecimalNumbersOfTheType) {
    const Conversion& c = GetParam();
    DriverSetupParser parser;
    qverr::Status status;
    // The parse is lenient, so "V" is appended as a tag and the text is stored as it stands. The
    // parse itself succeeds, and conversion happens only when the getter reads the value.
    parser.parse((std::string("V:") + c.text).c_str(), false, status);
    ASSERT_EQ(0, status.code()) << status.text();
    const std::string got = read(parser, c.type, status);
    if (c.valid) {
        EXPECT_EQ(0, status.code()) << c.text << ": " << status.text();
        EXPECT_EQ(std::string("found ") + c.value, got) << c.text;
    } else {
        EXPECT_EQ(kBadOptionValue, status.code()) << c.text;
        EXPECT_EQ(std::string("usage/kVeskNotInteger/") + c.text, firstItem(status));
        // A refused text leaves found false and the value cleared to 0.
        EXPECT_EQ("absent 0", got) << c.text;
    }
}

constexpr bool kOk = true;
constexpr bool kRefused = false;

// For each type, the maximum is accepted and the maximum plus one is refused. 18446744073709551617
// is 2^64+1, which a reduction modulo 2^64 would turn into 1; it is refused for every type rather
// than wrapped. Unsigned types refuse any '-', even "-0", while signed types read "-0" as 0. The
// 64-bit minimum is refused, while the 32-bit minimum is accepted. Leading zeros are allowed; a
// '+' sign, trailing text, a bare or doubled '-' and a hex prefix are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversions,
    ::testing::Values(
        Conversion{Type::U64, "0", kOk, "0"}, Conversion{Type::U64, "18446744073709551615", kOk, "18446744073709551615"},
        Conversion{Type::U64, "18446744073709551616", kRefused, ""},
        Conversion{Type::U64, "18446744073709551617", kRefused, ""},
        Conversion{Type::U64, "99999999999999999999999", kRefused, ""}, Conversion{Type::U64, "-0", kRefused, ""},
        Conversion{Type::U64, "-1", kRefused, ""},
        Conversion{Type::U32, "0", kOk, "0"}, Conversion{Type::U32, "4294967295", kOk, "4294967295"},
        Conversion{Type::U32, "4294967296", kRefused, ""}, Conversion{Type::U32, "-1", kRefused, ""},
        Conversion{Type::U32, "18446744073709551617", kRefused, ""},
        Conversion{Type::I64, "9223372036854775807", kOk, "9223372036854775807"},
        Conversion{Type::I64, "9223372036854775808", kRefused, ""},
        Conversion{Type::I64, "-9223372036854775807", kOk, "-9223372036854775807"},
        Conversion{Type::I64, "-9223372036854775808", kRefused, ""}, Conversion{Type::I64, "-0", kOk, "0"},
        Conversion{Type::I64, "18446744073709551617", kRefused, ""},
        Conversion{Type::I64, "-18446744073709551617", kRefused, ""},
        Conversion{Type::I32, "2147483647", kOk, "2147483647"}, Conversion{Type::I32, "2147483648", kRefused, ""},
        Conversion{Type::I32, "-2147483648", kOk, "-2147483648"}, Conversion{Type::I32, "-2147483649", kRefused, ""},
        Conversion{Type::I32, "18446744073709551617", kRefused, ""},
        Conversion{Type::I32, "007", kOk, "7"}, Conversion{Type::I32, "+7", kRefused, ""},
        Conversion{Type::I32, "7 x", kRefused, ""}, Conversion{Type::I32, "-", kRefused, ""},
        Conversion{Type::I32, "--1", kRefused, ""}, Conversion{Type::I32, "0x10", kRefused, ""},
        Conversion{Type::U64, "007", kOk, "7"}, Conversion{Type::U64, "+7", kRefused, ""},
        Conversion{Type::I64, "--1", kRefused, ""}, Conversion{Type::U32, "7 x", kRefused, ""}));

TEST(ParserStringUtils, AnEmptyTextIsNoNumberAndNoBoolean) {
    namespace psu = qvkord::parserStringUtils;
    qverr::Status s1, s2, s3, s4, s5;
    // Each parserStringUtils conversion refuses empty text with the bad-option code and returns 0,
    // or false for the boolean one.
    EXPECT_EQ(0u, psu::toUInt64("", s1));
    EXPECT_EQ(0u, psu::toUInt32("", s2));
    EXPECT_EQ(0, psu::toInt64("", s3));
    EXPECT_EQ(0, psu::toInt32("", s4));
    EXPECT_FALSE(psu::toBoolean("", s5));
    for (const qverr::Status* s : {&s1, &s2, &s3, &s4, &s5}) {
        EXPECT_EQ(kBadOptionValue, s->code());
        EXPECT_EQ("ivierrors::ERR_BAD_OPTION_VALUE", errorConstant(*s));
    }
}

TEST(DriverSetupParserConversions, BooleanWordsInAnyCase) {
    const struct {
        const char* text;
        int expected;  // 1 true, 0 false, -1 refused
    } cases[] = {{"1", 1},       {"VI_TRUE", 1},  {"true", 1},  {"TRUE", 1},  {"vi_true", 1}, {"0", 0},
                 {"VI_FALSE", 0}, {"Vi_False", 0}, {"false", 0}, {"FaLsE", 0}, {"yes", -1},    {"2", -1},
                 {"truex", -1}};
    for (const auto& c : cases) {
        DriverSetupParser parser;
        qverr::Status status;
        parser.parse((std::string("B:") + c.text).c_str(), false, status);
        bool value = true;
        bool found = false;
        parser.getBoolean("B", value, found, status);
        if (c.expected < 0) {
            EXPECT_EQ(kBadOptionValue, status.code()) << c.text;
            EXPECT_EQ(std::string("usage/kVeskNotBoolean/") + c.text, firstItem(status));
            EXPECT_FALSE(found);
        } else {
            EXPECT_EQ(0, status.code()) << c.text;
            EXPECT_TRUE(found);
            EXPECT_EQ(c.expected == 1, value) << c.text;
        }
    }
}

TEST(DriverSetupParserConversions, AutoCloseWordsInAnyCaseAndSameProcessWhenAbsent) {
    const struct {
        const char* setup;
        std::int32_t code;
        AutoCloseBehavior value;
        bool found;
    } cases[] = {{"AutoCloseBehavior:never", 0, AutoCloseBehavior::Never, true},
                 {"AutoCloseBehavior:SAMEPROCESS", 0, AutoCloseBehavior::SameProcess, true},
                 {"AutoCloseBehavior:anyprocess", 0, AutoCloseBehavior::AnyProcess, true},
                 {"AutoCloseBehavior:AnyProcessX", kBadOptionValue, AutoCloseBehavior::SameProcess, false},
                 {"AutoCloseBehavior:2", kBadOptionValue, AutoCloseBehavior::SameProcess, false},
                 {"Priority:1", 0, AutoCloseBehavior::SameProcess, false}};
    for (const auto& c : cases) {
        DriverSetupParser parser;
        qverr::Status status;
        parser.addSessionTags(status);
        parser.parse(c.setup, status);
        // The bad words still parse successfully, because the word is checked only when the getter
        // reads it.
        ASSERT_EQ(0, status.code());
        AutoCloseBehavior value = AutoCloseBehavior::Never;
        // found starts as the opposite of the expected result, to prove that the getter writes it.
        bool found = !c.found;
        parser.getAutoCloseBehavior("AutoCloseBehavior", value, found, status);
        EXPECT_EQ(c.code, status.code()) << c.setup;
        EXPECT_EQ("", firstItem(status)) << c.setup;
        EXPECT_EQ(c.value, value) << c.setup;
        EXPECT_EQ(c.found, found) << c.setup;
        // Pins SameProcess to 1.
        EXPECT_EQ(1, static_cast<std::int32_t>(AutoCloseBehavior::SameProcess));
    }
}

// --- The DriverSetup value and its "Language" entry ---------------------------------------------

std::string driverSetupOf(const char* options) {
    DriverSetupParser parser;
    qverr::Status status;
    qvtpl::BasicString out;
    // The output is preset so that every case where extractDriverSetup assigns nothing returns
    // "<unchanged>".
    out.assign("<unchanged>", status);
    parser.extractDriverSetup(options, out, status);
    EXPECT_EQ(0, status.code());
    return out.c_str();
}

TEST(ExtractDriverSetup, TakesTheValueAfterTheWordUpToTheNextComma) {
    // The word is matched ignoring case, and the value runs from after '=' to the next comma, or
    // to the end. Blanks may stand before the '=', and blanks after it are kept. A text with no
    // '=' at all is taken whole but trimmed. A word with no '=', a blank text and a null text
    // assign nothing.
    EXPECT_EQ("Model:X", driverSetupOf("Simulate=0, DriverSetup=Model:X, Cache=1"));
    EXPECT_EQ("Model:X; Priority:2", driverSetupOf("Simulate=0,driversetup=Model:X; Priority:2"));
    EXPECT_EQ(" Model:X ", driverSetupOf("DriverSetup = Model:X ,Cache=1"));  // not trimmed
    EXPECT_EQ("", driverSetupOf("DriverSetup=, Cache=1"));
    EXPECT_EQ("Model:A; Priority:2", driverSetupOf("  Model:A; Priority:2 "));  // no '=': all of it
    EXPECT_EQ("<unchanged>", driverSetupOf("Simulate=0, Cache=1"));
    EXPECT_EQ("<unchanged>", driverSetupOf("Simulate=0, DriverSetup"));
    EXPECT_EQ("<unchanged>", driverSetupOf("   "));
    EXPECT_EQ("<unchanged>", driverSetupOf(nullptr));
}

struct LanguageCase {
    const char* options;
    const char* language;
    const char* remainder;
};

class ExtractLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(ExtractLanguage, TakesTheEntryOutOfTheOptionString) {
    const LanguageCase& c = GetParam();
    DriverSetupParser parser;
    qverr::Status status;
    char language[DriverSetupParser::kLanguageBufferSize];
    char remainder[DriverSetupParser::kRemainderBufferSize];
    // The 'x' fill exposes a result written without its terminating NUL.
    std::memset(language, 'x', sizeof language);
    // The remainder is the option string with the Language pair and its ';' taken out.
    parser.extractLanguage(c.options, language, remainder, status);
    EXPECT_EQ(0, status.code());
    EXPECT_STREQ(c.language, language) << c.options;
    EXPECT_STREQ(c.remainder, remainder) << c.options;

    // Without a remainder buffer the language comes out alike.
    char alone[DriverSetupParser::kLanguageBufferSize];
    // A null remainder buffer is allowed and only skips that output.
    parser.extractLanguage(c.options, alone, nullptr, status);
    EXPECT_STREQ(c.language, alone);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExtractLanguage,
    ::testing::Values(
        LanguageCase{"Simulate=0, DriverSetup=Language:fr;Model:X", "fr", "Simulate=0, DriverSetup=Model:X"},
        LanguageCase{"Simulate=0, DriverSetup=Model:X; Language : de ;Priority:1",
                     "de", "Simulate=0, DriverSetup=Model:X; Priority:1"},
        LanguageCase{"Simulate=0, DriverSetup=Model:X;Language:jp", "jp", "Simulate=0, DriverSetup=Model:X;"},
        LanguageCase{"Simulate=0, DriverSetup=Language:fr", "fr", "Simulate=0, "},
        LanguageCase{"Simulate=0, DriverSetup=Language:fr;", "fr", "Simulate=0, "},
        LanguageCase{" DriverSetup=Language:ko, Simulate=1 ", "ko", " Simulate=1"},
        LanguageCase{"DriverSetup=Model:Language:fr", "", "DriverSetup=Model:Language:fr"},
        LanguageCase{"DriverSetup=Model:X;Languages:fr", "", "DriverSetup=Model:X;Languages:fr"},
        LanguageCase{"DriverSetup=Model:X;Language:", "", "DriverSetup=Model:X;Language:"},
        LanguageCase{"DriverSetup=Model:X;Language fr", "", "DriverSetup=Model:X;Language fr"},
        LanguageCase{"DriverSetup=Language:;Model:X", "", "DriverSetup=Model:X"},
        LanguageCase{"Language : de", "de", ""},
        LanguageCase{" Model:X ; ;Language:ch", "ch", "Model:X ; ;"},
        LanguageCase{"Simulate=0, DriverSetup=Language:Deutschland-Sprache;Model:X", "Deutschland-Spr",
                     "Simulate=0, DriverSetup=Model:X"},
        LanguageCase{"Simulate=0", "", "Simulate=0"},
        LanguageCase{"", "", ""}));

TEST(ExtractLanguageLimits, ANullOptionStringEmptiesBothBuffers) {
    DriverSetupParser parser;
    qverr::Status status;
    char language[16] = "fr";
    char remainder[512] = "old";
    // A null option string gives two empty buffers and no error.
    parser.extractLanguage(nullptr, language, remainder, status);
    EXPECT_EQ(0, status.code());
    EXPECT_STREQ("", language);
    EXPECT_STREQ("", remainder);
}

TEST(ExtractLanguageLimits, ARemainderIsCutTo511Characters) {
    DriverSetupParser parser;
    const std::string tail(600, 'X');
    char language[16];
    char remainder[512];
    // The '#' fill shows where the NUL lands. In both cases the remainder is cut to 511 characters
    // plus the NUL in the 512-byte buffer, whether or not an entry was removed.
    std::memset(remainder, '#', sizeof remainder);

    qverr::Status status;
    const std::string withEntry = "Simulate=0, DriverSetup=Language:fr;Model:" + tail;
    parser.extractLanguage(withEntry.c_str(), language, remainder, status);
    EXPECT_STREQ("fr", language);
    EXPECT_EQ(("Simulate=0, DriverSetup=Model:" + tail).substr(0, 511), std::string(remainder));

    const std::string withoutEntry = "Simulate=0, DriverSetup=Model:" + tail;
    parser.extractLanguage(withoutEntry.c_str(), language, remainder, status);
    EXPECT_STREQ("", language);
    EXPECT_EQ(withoutEntry.substr(0, 511), std::string(remainder));
    EXPECT_EQ(0, status.code());
}

}  // namespace
