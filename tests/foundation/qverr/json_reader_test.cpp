// The JSON reader that checks and walks status elaborations in place.
#include "foundation/qverr/json/Reader.h"
#include "tests/support/qvtest.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace json = qverr::json;

namespace {

// readValue returns the first byte after the value, so the returned string is the value's raw
// source text. A rejected value gives the string <error>.
std::string valueText(const char* p) {
    json::ValueInfo info;
    const char* end = json::readValue(p, &info);
    return end == nullptr ? std::string("<error>") : std::string(p, end);
}

TEST(JsonReader, FindKeyWalksOnlyTheMembersOfTheGivenObject) {
    const char* text = R"({"a":{"b":1},"c" : "x","b\u0031":2})";
    // findKey returns a pointer to the member's value, not to its name, which is why valueText can
    // start reading there.
    const char* a = json::findKey(text, "a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(R"({"b":1})", valueText(a));
    EXPECT_EQ(nullptr, json::findKey(text, "b"));  // only a member of the nested object
    EXPECT_EQ("1", valueText(json::findKey(a, "b")));
    EXPECT_EQ(R"("x")", valueText(json::findKey(text, "c")));  // white space around the colon
    EXPECT_EQ("2", valueText(json::findKey(text, "b1")));      // the name's escape is decoded
    // The key is compared with decoded member names, so the escaped spelling of a name never
    // matches.
    EXPECT_EQ(nullptr, json::findKey(text, "b\\u0031"));
    // A text that is not an object, an empty object and a member without a colon all give null.
    EXPECT_EQ(nullptr, json::findKey("[1]", "a"));
    EXPECT_EQ(nullptr, json::findKey("{}", "a"));
    EXPECT_EQ(nullptr, json::findKey(R"({"a" 1})", "a"));
}

TEST(JsonReader, ReadValueReportsWhatItFound) {
    struct Case {
        const char* text;
        std::uint32_t type;
        std::uint64_t length;  // of the value as ValueInfo reports it
        bool isReal;
        const char* rest;  // text after the value
    };
    // For strings the length leaves out the quotes and counts escapes as written: "ab\"c" gives 5.
    // For containers it includes the brackets, so the object gives 22. isReal is set only by a
    // fraction or an exponent. "-" and "007" are accepted as numbers.
    const Case cases[] = {
        {R"("ab\"c" tail)", json::kTypeString, 5, false, " tail"},
        {"-12,", json::kTypeNumber, 3, false, ","},
        {"1.5e+3]", json::kTypeNumber, 6, true, "]"},
        {"-", json::kTypeNumber, 1, false, ""},
        {"007", json::kTypeNumber, 3, false, ""},
        {"2E5", json::kTypeNumber, 3, true, ""},
        {R"({ "a" : [ 1 , true ] })", json::kTypeObject, 22, false, ""},
        {"[]x", json::kTypeArray, 2, false, "x"},
        {"true", json::kTypeBoolean, 4, false, ""},
        {"false,", json::kTypeBoolean, 5, false, ","},
        {"null", json::kTypeNull, 4, false, ""},
        {"\"caf\xC3\xA9\"", json::kTypeString, 5, false, ""},  // UTF-8 bytes are taken raw
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json::ValueInfo info;
        // readValue fills info with the type, the length and isReal, and returns a pointer just
        // past the value.
        const char* end = json::readValue(c.text, &info);
        ASSERT_NE(nullptr, end);
        EXPECT_EQ(c.type, info.type);
        EXPECT_EQ(c.length, info.length);
        EXPECT_EQ(c.isReal, info.isReal);
        EXPECT_STREQ(c.rest, end);
    }
    json::ValueInfo t;
    json::readValue("true", &t);
    EXPECT_TRUE(t.booleanValue());
    json::readValue("false", &t);
    EXPECT_FALSE(t.booleanValue());
}

TEST(JsonReader, ReadValueReportsTheFarthestErrorAndItsKind) {
    struct Case {
        const char* text;
        std::uint64_t kind;
        std::size_t offset;  // of the error in the text
    };
    // offset is where the error was found. For {"a":1,} it is 7, the closing brace met where a
    // member name was expected; for [1,] it is 3 in the same way.
    const Case cases[] = {
        {R"({"a":1,})", json::kErrorTrailingComma, 7},
        {R"({"a" 1})", json::kErrorColon, 5},
        {"[1 2]", json::kErrorSeparator, 3},
        {"[1,]", json::kErrorTrailingComma, 3},
        {R"({"a":1)", json::kErrorObject, 6},       // the text ends inside the object
        {"[1", json::kErrorArray, 2},              // ... inside the array
        {R"({"a":)", json::kErrorObject, 5},
        {R"({a:1})", json::kErrorString, 1},       // member names are strings
        {"\"ab", json::kErrorString, 3},           // no closing quote
        {"\"a\tb\"", json::kErrorString, 2},       // raw control byte
        {"\"a\x7F\"", json::kErrorString, 2},
        {R"("a\x")", json::kErrorEscape, 2},
        {R"("\u12G4")", json::kErrorEscape, 1},
        {R"([{"a":[1 2]}])", json::kErrorSeparator, 9},  // nested errors propagate
        {"x", json::kErrorString, 0},              // nothing matches: the string's error
        {"", json::kErrorString, 0},
        {"1e", json::kErrorString, 0},             // an exponent needs a sign or a digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json::ValueInfo info;
        // A failure returns null, sets the type to kTypeError, puts the error kind in length and
        // puts the failing byte in position.
        EXPECT_EQ(nullptr, json::readValue(c.text, &info));
        EXPECT_EQ(json::kTypeError, info.type);
        EXPECT_EQ(c.kind, info.length);
        EXPECT_EQ(c.offset, static_cast<std::size_t>(info.position - c.text));
    }
}

TEST(JsonReader, FindContainerEndValidatesTheWholeContainer) {
    // The } inside the string must not end the object. The result points at the matching closing
    // bracket itself, not past it.
    const char* object = R"({"a":[1,{"b":"}"}],"c":null} trailing)";
    const char* end = json::findContainerEnd(object);
    ASSERT_NE(nullptr, end);
    EXPECT_STREQ("} trailing", end);
    EXPECT_STREQ("]", json::findContainerEnd("[ ]"));
    EXPECT_EQ(nullptr, json::findContainerEnd(R"({"a":1,})"));
    EXPECT_EQ(nullptr, json::findContainerEnd("\"x\""));
    EXPECT_EQ(nullptr, json::findContainerEnd(" {}"));  // must be on the bracket
}

TEST(JsonReader, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
    // Nesting exactly kMaxDepth deep is still accepted, so the limit is inclusive.
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_NE(nullptr, json::findContainerEnd(ok.c_str()));
    // 100000 levels lie far beyond kMaxDepth, so readValue stops and reports kErrorArray instead
    // of recursing that deep.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    json::ValueInfo info;
    EXPECT_EQ(nullptr, json::readValue(deep.c_str(), &info));
    EXPECT_EQ(json::kErrorArray, info.length);
}

TEST(JsonReader, UnescapeStringDecodesEscapesAsUtf8) {
    struct Case {
        const char* escaped;
        const char* decoded;  // null: decoding fails
    };
    // A surrogate pair combines as 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00). d83d/de00
    // gives 0x1F600; dc00/dc00 gives 0x110000, still written as four bytes; dfff/dfff gives
    // 0x20FFFF and is refused.
    const Case cases[] = {
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u00E9)", "\xC3\xA9"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\u20ac)", "\xE2\x82\xAC"},
        {R"(a\"b\\c\/d\be\ff\ng\rh\ti)", "a\"b\\c/d\be\ff\ng\rh\ti"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {R"(\u0000)", nullptr},         // a decoded NUL
        {R"(x\q)", nullptr},            // bad escape
        {R"(\ud83d)", nullptr},         // high half without a second escape
        {R"(\ud83dx\ude00)", nullptr},  // ... not directly followed by it
        {R"(\udc00\udc00)", "\xF4\x90\x80\x80"},  // the second half is not checked
        {R"(\udfff\udfff)", nullptr},   // the pair's result lies at or above 0x200000
        {R"(\u12)", nullptr},           // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::size_t n = std::strlen(c.escaped);
        // Every escape decodes to fewer bytes than it takes up, so n + 1 bytes always suffice. The
        // Z fill would expose a missing terminator.
        std::vector<char> out(n + 1, 'Z');
        char* end = json::unescapeString(c.escaped, n, out.data());
        if (c.decoded == nullptr) {
            EXPECT_EQ(nullptr, end);
            EXPECT_NE(nullptr, std::memchr(out.data(), '\0', out.size()));  // still terminated
        } else {
            ASSERT_NE(nullptr, end);
            EXPECT_EQ('\0', *end);
            EXPECT_STREQ(c.decoded, out.data());
        }
    }
    // Decoding stops where it failed, with what came before kept.
    char out[16];
    // The length of 10 covers the whole input, so the failure comes from the decoded NUL after ab.
    EXPECT_EQ(nullptr, json::unescapeString(R"(ab\u0000cd)", 10, out));
    EXPECT_STREQ("ab", out);
}

TEST(JsonReader, KeyEqualsComparesAgainstTheUnescapedName) {
    // The third argument is the byte length of the escaped name: a\"b is four bytes.
    EXPECT_TRUE(json::keyEquals("a\"b", R"(a\"b)", 4));
    EXPECT_TRUE(json::keyEquals("\xC3\xA9", R"(\u00e9)", 6));
    EXPECT_FALSE(json::keyEquals("ab", "abc", 3));
    EXPECT_FALSE(json::keyEquals("abc", "ab", 2));
    EXPECT_TRUE(json::keyEquals("", "", 0));
    // A name that decodes to NUL never matches.
    EXPECT_FALSE(json::keyEquals("a", R"(\u0000)", 6));
}

TEST(JsonReader, ReadIntConvertsNumbersOnly) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // readInt truncates toward zero and accepts exponents and leading spaces, and it stops at a
    // comma. A leading 0 reads as octal, so 010 gives 8. Non-numbers, 0x10 and values outside
    // int32 give 0.
    const Case cases[] = {
        {"12.7", 12},   {"-3.9", -3},       {"  42", 42},   {"true", 0},
        {"\"5\"", 0},   {"010", 8},         {"0x10", 0},    {"-", 0},
        {"1e2", 100},   {"2147483647", 2147483647},         {"2147483648", 0},
        {"-2147483648", -2147483647 - 1},   {"1e300", 0},   {"7,8", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value, json::readInt(c.text));
    }
}

TEST(JsonReader, ReadIntReadsFractionsInACommaLocale) {
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
    // The locale name is copied into a string, because the pointer setlocale returns may be
    // overwritten by the next call.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    bool found = false;
    for (const char* l : locales) {
        if (std::setlocale(LC_NUMERIC, l) != nullptr) {
            found = true;
            break;
        }
    }
    if (!found) {
        // No such locale is installed: compile one into this test's root and load it from there.
        const std::string folder = qvtest::root() + "/locale";
        // localedef compiles the de_DE definition with UTF-8 into the folder, and LOCPATH then
        // makes setlocale look there.
        const std::string command = "mkdir -p '" + folder + "' && localedef -i de_DE -f UTF-8 '" + folder +
                                    "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            ::setenv("LOCPATH", folder.c_str(), 1);
            found = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        }
    }
    if (!found) {
        GTEST_SKIP() << "no locale with a decimal comma installed, and localedef could not make one";
    }
    // These locales use a comma as the decimal separator, yet readInt must still read the dot as
    // the start of a fraction.
    EXPECT_EQ(12, json::readInt("12.7"));
    EXPECT_EQ(-3, json::readInt("-3.9e0"));
    // Restores the saved numeric locale for later tests. A failed EXPECT above does not return
    // early, so this line still runs.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonReader, ArrayElementsAreWalkedInOrder) {
    const char* array = R"([ 1 , "two" ,{"x":[3]}, null ])";
    std::vector<std::string> seen;
    for (const char* e = json::firstArrayElement(array); e != nullptr;
         e = json::nextArrayElement(json::readValue(e))) {
        seen.push_back(valueText(e));
    }
    EXPECT_EQ((std::vector<std::string>{"1", "\"two\"", R"({"x":[3]})", "null"}), seen);
    // An empty array has no first element, and an object is not taken as an array.
    EXPECT_EQ(nullptr, json::firstArrayElement("[ ]"));
    EXPECT_EQ(nullptr, json::firstArrayElement("{}"));
    EXPECT_EQ(nullptr, json::nextArrayElement(nullptr));
}

}  // namespace
