// Text transcoding: UTF-8 validation and decoding, UTF-16, code pages and case-insensitive
// comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/qverr/internal/Allocation.h"
#include "foundation/qverr/json/Reader.h"
#include "foundation/qvtxu/CaseFold.h"
#include "foundation/qvtxu/CodePage.h"
#include "foundation/qvtxu/Utf.h"

using qverr::Status;

namespace {

// Returns "<missing>" when readValue yields null, so an absent member shows up as a plain
// mismatch.
std::string readStringMember(const char* json, const char* key) {
    qverr::json::ValueInfo v;
    if (qverr::json::readValue(qverr::json::findKey(json, key), &v) == nullptr) {
        return "<missing>";
    }
    return std::string(v.position, v.length);
}

std::u16string toWide(const std::string& utf8) {
    Status st;
    qvtpl::WideString w;
    // The braces pair the target string with a status that receives any growth error, as the test
    // further down shows.
    qvtxu::appendUtf8AsUtf16(utf8.data(), utf8.data() + utf8.size(), {w, st});
    EXPECT_EQ(0, st.code());
    return std::u16string(w.view());
}

std::string toUtf8(const std::u16string& wide) {
    Status st;
    qvtpl::BasicString s;
    qvtxu::appendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), {s, st});
    EXPECT_EQ(0, st.code());
    return std::string(s.view());
}

TEST(Utf8Validation, EveryResultAndTheOrderOfTheChecks) {
    struct Case {
        std::string bytes;
        std::int32_t result;
        std::uint32_t codePoint;  // when valid
    };
    // The cases fix the order of the checks. Truncation is reported before the range and length
    // checks, a bad follower before an overlong form, and an empty range counts as truncated.
    const Case cases[] = {
        {"A", qvtxu::kUtf8Valid, 0x41},
        {"\xC3\xA9", qvtxu::kUtf8Valid, 0xE9},
        {"\xE2\x82\xAC", qvtxu::kUtf8Valid, 0x20AC},
        {"\xEF\xBF\xBF", qvtxu::kUtf8Valid, 0xFFFF},
        {"\xF0\x9F\x98\x80", qvtxu::kUtf8Valid, 0x1F600},
        {"\xF4\x8F\xBF\xBF", qvtxu::kUtf8Valid, 0x10FFFF},
        {std::string("\0", 1), qvtxu::kUtf8Valid, 0},
        {"", qvtxu::kUtf8Truncated, 0},
        {"\xE2\x82", qvtxu::kUtf8Truncated, 0},
        {"\xF0\x9F\x98", qvtxu::kUtf8Truncated, 0},
        {"\xED\xA0", qvtxu::kUtf8Truncated, 0},     // cut short before the range check
        {"\xE0\x80", qvtxu::kUtf8Truncated, 0},     // ... and before the length check
        {"\x80", qvtxu::kUtf8InvalidLead, 0},
        {"\xBF", qvtxu::kUtf8InvalidLead, 0},
        {"\xF8\x88\x80\x80\x80", qvtxu::kUtf8InvalidLead, 0},
        {"\xFF", qvtxu::kUtf8InvalidLead, 0},
        {"\xC3\x28", qvtxu::kUtf8InvalidFollower, 0},
        {"\xE2\x28\xA1", qvtxu::kUtf8InvalidFollower, 0},
        {"\xC0\x28", qvtxu::kUtf8InvalidFollower, 0},  // followers before the length check
        {"\xE0\x80\x80", qvtxu::kUtf8Overlong, 0},
        {"\xC0\x80", qvtxu::kUtf8Overlong, 0},
        {"\xC1\xBF", qvtxu::kUtf8Overlong, 0},
        {"\xF0\x8F\xBF\xBF", qvtxu::kUtf8Overlong, 0},
        {"\xED\xA0\x80", qvtxu::kUtf8OutOfRange, 0},
        {"\xED\xBF\xBF", qvtxu::kUtf8OutOfRange, 0},
        {"\xF4\x90\x80\x80", qvtxu::kUtf8OutOfRange, 0},
        {"\xF5\x80\x80\x80", qvtxu::kUtf8OutOfRange, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Appending "tail" places real bytes after the end pointer, so any read past it would
        // change the result.
        const std::string text = c.bytes + "tail";  // bytes after the range are never read
        const char* cursor = text.data();
        std::uint32_t codePoint = 0xDEAD;
        EXPECT_EQ(c.result,
                  qvtxu::validateUtf8Sequence(cursor, text.data() + c.bytes.size(), codePoint));
        if (c.result == qvtxu::kUtf8Valid) {
            EXPECT_EQ(c.codePoint, codePoint);
            EXPECT_EQ(text.data() + c.bytes.size(), cursor);
        } else {
            // On any failure both cursor and codePoint are left as they were.
            EXPECT_EQ(text.data(), cursor);
            EXPECT_EQ(0xDEADu, codePoint);
        }
    }
}

TEST(Utf16Conversion, LenientDecodingAndEncodingFollowTheCommonRules) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Decoding is lenient, computing from the lead's payload bits without checking followers. For
    // "\xE9t\xE9": (0x9 << 12) | (0x74 & 0x3F) << 6 | (0xE9 & 0x3F) = 0x9000 + 0xD00 + 0x29 =
    // 0x9D29. 0x110000 minus 0x10000 gives 0x100000, which splits into 0xDC00 and 0xDC00.
    const Case decoding[] = {
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xFF", u"\x00FF"},
        {"t\x80\xBF\xE9", u"t\x0080\x00BF\x00E9"},   // stray bytes are their own code points
        {"\xE9t\xE9", u"\x9D29"},                   // following bytes are not checked
        {"\xC0\x80", std::u16string(1, u'\0')},     // overlong forms are taken as computed
        {"\xED\xA0\x80", u"\xD800"},
        {"\xF4\x90\x80\x80", u"\xDC00\xDC00"},      // 0x110000 as two units
        {"\xE2\x41\x42", u"\x2042"},                // following bytes are not checked
        {"ab\xE2\x82", u"ab\x00E2\x0082"},          // cut short by the end of the range
        {"caf\xC3\xA9", u"caf\x00E9"},
    };
    for (const Case& c : decoding) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(c.utf16, toWide(c.utf8));
        // countUtf16Units must agree with the decoder on every input, including the lenient ones,
        // so a buffer sized by it fits the result.
        EXPECT_EQ(c.utf16.size(),
                  qvtxu::countUtf16Units(c.utf8.data(), c.utf8.data() + c.utf8.size()));
    }
    // Pairs are combined without checking the low unit. 0xD83D followed by 0x41 gives (0xD83D <<
    // 10) + 0x41 - 0x35FDC00 = 0x11841, encoded as F0 91 A1 81.
    const Case encoding[] = {
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xED\xB0\x80", u"\xDC00"},               // a lone low surrogate
        {"\xED\xA0\xBD", u"\xD83D"},               // a high surrogate ending the range
        {"\xF0\x91\xA1\x81", u"\xD83D\x0041"},     // the unit after a high one is not checked
        {"A\xC3\xA9\xE2\x82\xAC", u"A\x00E9\x20AC"},
    };
    for (const Case& c : encoding) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(c.utf8, toUtf8(c.utf16));
    }
}

TEST(Utf16Conversion, WellFormedTextRoundTrips) {
    std::mt19937 random(7);
    // The samples sit at both edges of each UTF-8 length and on both sides of the surrogate block,
    // so every encoding branch is used.
    const std::uint32_t samples[] = {0x24, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD,
                                     0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        std::uint32_t c = samples[random() % (sizeof samples / sizeof samples[0])];
        char buf[4];
        int n = 0;
        // Standard UTF-8 encoding written out by hand, independent of the code under test.
        if (c < 0x80) {
            buf[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            buf[n++] = static_cast<char>(0xC0 | (c >> 6));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            buf[n++] = static_cast<char>(0xE0 | (c >> 12));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buf[n++] = static_cast<char>(0xF0 | (c >> 18));
            buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        text.append(buf, n);
    }
    ASSERT_TRUE(qvtxu::isValidUtf8(text.data(), text.data() + text.size()));
    EXPECT_EQ(text, toUtf8(toWide(text)));

    // The allocating forms through the Windows conversion.
    char16_t* wide = qvtxu::utf8ToWide(text.c_str());
    ASSERT_NE(nullptr, wide);
    EXPECT_EQ(toWide(text), std::u16string(wide));
    char* back = qvtxu::wideToUtf8(wide);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(text, std::string(back));
    std::free(wide);
    std::free(back);
    EXPECT_EQ(nullptr, qvtxu::utf8ToWide(nullptr));
    EXPECT_EQ(nullptr, qvtxu::wideToUtf8(nullptr));
    // Unlike appendUtf8AsUtf16, which keeps 0xFF as U+00FF, this form puts U+FFFD in place of the
    // invalid byte.
    char16_t* replaced = qvtxu::utf8ToWide("a\xFF");  // replaced, not refused
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(u"a\xFFFD", std::u16string(replaced));
    std::free(replaced);
}

TEST(Utf16Conversion, AppendingReportsGrowthFailureIntoTheTargetStatus) {
    Status targetStatus;
    targetStatus.resetText();
    qvtpl::WideString w;
    const std::string text(300, 'x');
    {
        qverr::internal::ScopedAllocationFailure noMemory(0);
        // The growth error goes into the target's own status, and the WideString stays empty.
        qvtxu::appendUtf8AsUtf16(text.data(), text.data() + text.size(), {w, targetStatus});
    }
    EXPECT_EQ(-52000, targetStatus.code());
    EXPECT_TRUE(w.empty());
    EXPECT_EQ("qvplomaerr_memoryFull", readStringMember(targetStatus.text(), "error_constant"));
}

TEST(CodePages, LanguageIdsMapToTheirCodePages) {
    // Ids above or below the listed range give 0xFFFF. The conversion tests treat that value as
    // having no code page, which fails only for non-ASCII text.
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 1252}, {2, 1252}, {3, 1252}, {4, 932}, {5, 949}, {6, 936}, {7, 0xFFFF},
        {-1, 0xFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, qvtxu::languageToCodePage(c.first)) << c.first;
    }
}

TEST(CodePages, TextRoundTripsThroughTheSessionsCodePage) {
    struct Case {
        std::int32_t languageId;
        std::string multiByte;
        std::string utf8;
    };
    const Case cases[] = {
        {1, "\xE9", "\xC3\xA9"},
        {1, "\x80", "\xE2\x82\xAC"},              // the euro sign
        {1, "\x81", "\xC2\x81"},                  // a byte glibc's CP1252 refuses
        {1, "\x9F", "\xC5\xB8"},
        {2, "Erreur \xE0 l'\xE9tape", "Erreur \xC3\xA0 l'\xC3\xA9tape"},
        {3, "Gr\xF6\xDF" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
        {0, "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},    // the system's ANSI code page
        {4, "\x82\xA0", "\xE3\x81\x82"},          // hiragana a
        {4, "\x88\x9F", "\xE4\xBA\x9C"},
        {4, "\xB1", "\xEF\xBD\xB1"},              // halfwidth katakana a
        {5, "\xB0\xA1", "\xEA\xB0\x80"},          // hangul ga
        {6, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {7, "plain ASCII", "plain ASCII"},        // no code page needed
        {4, "ASCII", "ASCII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.languageId << " " << testing::PrintToString(c.utf8));
        Status st;
        qvtpl::BasicString converted;
        // The prefix shows that mbsToUtf8 appends to the target rather than replacing it.
        converted.assign("prefix:", st);
        qvtxu::mbsToUtf8(c.multiByte.c_str(), c.languageId, {converted, st}, st);
        EXPECT_EQ(0, st.code());
        EXPECT_EQ("prefix:" + c.utf8, std::string(converted.view()));

        qvtpl::BasicString back;
        // Converting back into an empty string must give exactly the original bytes.
        qvtxu::utf8ToMbs(c.utf8.c_str(), c.languageId, {back, st}, st);
        EXPECT_EQ(0, st.code());
        EXPECT_EQ(c.multiByte, std::string(back.view()));
    }
}

TEST(CodePages, UnmappableCharactersBecomeTheDefaultCharacter) {
    struct Case {
        std::int32_t languageId;
        std::string utf8;
        std::string multiByte;
    };
    // Characters the code page lacks become '?'. A character outside the 16-bit range gives one
    // '?' per UTF-16 unit, so the emoji gives two.
    const Case cases[] = {
        {4, "caf\xC3\xA9", "caf?"},             // no e-acute in code page 932
        {1, "\xE3\x81\x82!", "?!"},             // no hiragana in 1252
        {3, "\xCE\xA3", "?"},                   // no Greek in 1252
        {1, "\xF0\x9F\x98\x80", "??"},          // one per UTF-16 unit
        {6, "\xF0\x9F\x98\x80\xE4\xBD\xA0", "??\xC4\xE3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        Status st;
        qvtpl::BasicString out;
        qvtxu::utf8ToMbs(c.utf8.c_str(), c.languageId, {out, st}, st);
        EXPECT_EQ(0, st.code());
        EXPECT_EQ(c.multiByte, std::string(out.view()));
    }
}

TEST(CodePages, InvalidTextIsRefusedWithNothingAppended) {
    struct Case {
        bool toUtf8;  // mbsToUtf8, else utf8ToMbs
        std::int32_t languageId;
        std::string text;
    };
    // Invalid UTF-8, a language without a code page, or a lead byte missing its trail byte raises
    // kInvalidText. Plain ASCII with language 7 succeeds in the round-trip test, so the missing
    // code page matters only with non-ASCII bytes.
    const Case cases[] = {
        {false, 1, "\xC0\x80"},           // an overlong NUL
        {false, 1, "ok \xED\xA0\x80"},    // a surrogate
        {false, 1, "\xC3"},               // cut short
        {false, 7, "\xC3\xA9"},           // no code page for the language
        {true, 7, "\xE9"},
        {true, -3, "\xE9"},
        {true, 4, "\x82"},                // a lead byte without its trail byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.toUtf8 << " " << c.languageId);
        Status st;
        qvtpl::BasicString out;
        out.assign("kept", st);
        if (c.toUtf8) {
            qvtxu::mbsToUtf8(c.text.c_str(), c.languageId, {out, st}, st);
        } else {
            qvtxu::utf8ToMbs(c.text.c_str(), c.languageId, {out, st}, st);
        }
        // Here the frame status and the target's status are the same object; either way the target
        // keeps "kept".
        EXPECT_EQ(qvtxu::kInvalidText, st.code());
        EXPECT_EQ("kept", std::string(out.view()));
        EXPECT_EQ("err", readStringMember(st.text(), "error_constant"));
        EXPECT_EQ("foundation/qvtxu/CodePage.cpp", readStringMember(st.text(), "file"));
        EXPECT_EQ("qvtavrelRemote", readStringMember(st.text(), "component"));
    }
}

TEST(CodePages, StatusFrameAndAllocationFailure) {
    qvtpl::BasicString out;
    Status outStatus;

    Status warning;
    warning.setCode(2);
    // A warning in the frame status does not stop the conversion, and the error then replaces the
    // warning.
    qvtxu::mbsToUtf8("\xE9", 7, {out, outStatus}, warning);  // an error replaces a warning
    EXPECT_EQ(qvtxu::kInvalidText, warning.code());

    Status failed;
    qverr::raise(failed, -1, "before", QVERR_SOURCE_LOCATION());
    // An error already in the frame status stops both directions before they touch out or
    // outStatus.
    qvtxu::mbsToUtf8("ascii", 1, {out, outStatus}, failed);  // does nothing at all
    qvtxu::utf8ToMbs("ascii", 1, {out, outStatus}, failed);
    EXPECT_EQ(-1, failed.code());
    EXPECT_TRUE(out.empty());

    Status st;
    // A null input and an empty input both succeed and append nothing.
    qvtxu::mbsToUtf8(nullptr, 1, {out, outStatus}, st);
    qvtxu::utf8ToMbs("", 1, {out, outStatus}, st);
    EXPECT_EQ(0, st.code());
    EXPECT_TRUE(out.empty());

    // The conversion buffer cannot be had: -52000 with the conversion's own elaboration.
    Status noMemory;
    noMemory.resetText();
    {
        qverr::internal::ScopedAllocationFailure failing(0);
        // The failure lands in the frame status, not in outStatus. Its elaboration comes from the
        // conversion, not from the allocator as with BasicString.
        qvtxu::utf8ToMbs("\xC3\xA9", 1, {out, outStatus}, noMemory);
    }
    EXPECT_EQ(-52000, noMemory.code());
    EXPECT_EQ("err", readStringMember(noMemory.text(), "error_constant"));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, outStatus.code());
}

TEST(CaseFolding, FoldsInsideTheSixBlocksOnly) {
    struct Case {
        std::uint32_t codePoint;
        std::vector<std::uint32_t> folded;
    };
    // foldCase writes up to three code points and returns their count; anything outside the
    // handled blocks comes back unchanged, as a single code point.
    const Case cases[] = {
        {'A', {'a'}},
        {'z', {'z'}},
        {0x00DF, {'s', 's'}},             // sharp s
        {0x0130, {'i', 0x0307}},          // capital I with dot above
        {0x00C9, {0x00E9}},
        {0x0232, {0x0233}},               // the last code point of the first block
        {0x0233, {0x0233}},               // ... already outside it
        {0x1E9B, {0x1E61}},
        {0x1E9E, {0x1E9E}},               // capital sharp s lies outside the blocks
        {0x216B, {0x217B}},               // Roman numeral twelve
        {0x24B6, {0x24D0}},               // circled A
        {0xFB03, {'f', 'f', 'i'}},        // ligature ffi
        {0xFF21, {0xFF41}},               // fullwidth A
        {0x03A3, {0x03A3}},               // Greek capital sigma folds to itself
        {0x0416, {0x0416}},               // so does Cyrillic
        {0x1F600, {0x1F600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePoint);
        // Three entries cover the longest fold here, the ffi ligature.
        std::uint32_t out[3] = {0, 0, 0};
        const int n = qvtxu::foldCase(c.codePoint, out);
        EXPECT_EQ(c.folded, std::vector<std::uint32_t>(out, out + n));
    }
}

TEST(CaseFolding, CaseInsensitiveComparison) {
    struct Case {
        std::string left;
        std::string right;
        std::int32_t result;
    };
    // Both sides are folded and compared code point by code point, and a text that is a prefix of
    // the other is less. "ss" equals sharp s, which folds to s, s, while "sss" has one left over
    // and is greater.
    const Case cases[] = {
        {"abc", "ABD", -1},
        {"abc", "ab", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"", "a", -1},
        {"Model", "mODEL", 0},
        {"STRASSE", "stra\xC3\x9F" "e", 0},
        {"\xEF\xAC\x81le", "FILE", 0},            // ligature fi
        {"\xC3\x84rger", "\xC3\xA4RGER", 0},
        {"\xCE\xA3", "\xCF\x83", -1},             // Greek capital and small sigma differ
        {"b", "A", 1},
        {"\xC3\xA9", "f", 1},                     // folded code points compare unsigned
        {"\xE2\x85\xAB", "\xE2\x85\xBB", 0},     // Roman numeral twelve, both cases
        {"\xEF\xBC\xA1", "\xEF\xBD\x81", 0},     // fullwidth A and a
        {"ss", "\xC3\x9F", 0},
        {"sss", "\xC3\x9F", 1},
        {"AnyProcess", "anyprocess", 0},
        {"Never", "SameProcess", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.left) + " vs " + testing::PrintToString(c.right));
        const char* l = c.left.data();
        const char* r = c.right.data();
        // Each case is also run with the sides swapped and the result negated, so the comparison
        // must be antisymmetric.
        EXPECT_EQ(c.result, qvtxu::compareCaseInsensitive(l, l + c.left.size(), r,
                                                          r + c.right.size()));
        EXPECT_EQ(-c.result, qvtxu::compareCaseInsensitive(r, r + c.right.size(), l,
                                                           l + c.left.size()));
    }
}

}  // namespace
