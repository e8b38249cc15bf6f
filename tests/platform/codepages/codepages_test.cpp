// MultiByteToWideChar, WideCharToMultiByte and GetACP: UTF-8 and the code pages 1252, 932, 949
// and 936, with Windows' buffer rules, invalid input and unmappable characters.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// This sentinel is stored as the last error before each call. Reading it back unchanged shows that
// the call set no error.
constexpr DWORD kNoError = 0xDEAD;

// When the length query fails, text stays empty, result stays 0 and error holds the code of the
// failure.
struct Decoded {
    std::u16string text;
    int result = 0;
    DWORD error = kNoError;
};

// Converts the whole byte string (an explicit count, so embedded NULs count), asking for the
// length first as callers do.
Decoded decode(UINT codePage, const std::string& bytes, DWORD flags = 0) {
    Decoded d;
    SetLastError(kNoError);
    // Passing a null buffer and a size of 0 asks only for the length. Because the count is
    // explicit, no terminator is added and the text is sized to exactly the converted units.
    const int needed = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (needed == 0) {
        d.error = GetLastError();
        return d;
    }
    d.text.resize(static_cast<size_t>(needed));
    d.result = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), &d.text[0], needed);
    // Reading the error after a successful call shows whether the conversion changed it from
    // kNoError.
    d.error = GetLastError();
    return d;
}

struct Encoded {
    std::string bytes;
    // The flag starts at -1, which is neither TRUE nor FALSE. EXPECT_FALSE therefore passes only
    // if the function actually wrote FALSE, and the value stays -1 when askUsedDefault is false.
    BOOL usedDefault = -1;
    DWORD error = kNoError;
};

Encoded encode(UINT codePage, const std::u16string& text, DWORD flags = 0, const char* defaultChar = nullptr,
               bool askUsedDefault = true) {
    Encoded e;
    // A null pointer tests that the flag is optional. UTF-8 callers must pass false, since CP_UTF8
    // refuses a used-default pointer (see BadArgumentsAndFlagsAreRefused).
    BOOL* used = askUsedDefault ? &e.usedDefault : nullptr;
    SetLastError(kNoError);
    const int needed = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           defaultChar, used);
    if (needed == 0) {
        e.error = GetLastError();
        return e;
    }
    e.bytes.resize(static_cast<size_t>(needed));
    const int written = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), &e.bytes[0],
                                            needed, defaultChar, used);
    // The real conversion must write exactly the number of bytes the length query reported.
    EXPECT_EQ(needed, written);
    return e;
}

TEST(CodePages, AnsiCodePageIs1252) {
    EXPECT_EQ(1252u, GetACP());
    EXPECT_EQ(u"\u20AC\u00E9", decode(CP_ACP, "\x80\xE9").text);
    EXPECT_EQ("\x80\xE9", encode(CP_ACP, u"\u20AC\u00E9").bytes);
}

TEST(CodePages, Cp1252RoundTripsEveryByteIncludingTheFiveWindowsMapsToControls) {
    std::string all;
    // The loop starts at 1, so the string holds 255 bytes and byte b sits at index b-1. For
    // example, 0xE9 is at index 0xE8, which is what the checks below index.
    for (int b = 1; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    // MB_ERR_INVALID_CHARS makes any byte without a mapping fail the whole decode, so the size
    // check proves that all 255 bytes decode.
    const Decoded d = decode(1252, all, MB_ERR_INVALID_CHARS);
    ASSERT_EQ(255u, d.text.size());
    EXPECT_EQ(u'\u20AC', d.text[0x80 - 1]);
    EXPECT_EQ(u'\u0081', d.text[0x81 - 1]);
    EXPECT_EQ(u'\u008D', d.text[0x8D - 1]);
    EXPECT_EQ(u'\u008F', d.text[0x8F - 1]);
    EXPECT_EQ(u'\u0090', d.text[0x90 - 1]);
    EXPECT_EQ(u'\u009D', d.text[0x9D - 1]);
    EXPECT_EQ(u'\u0178', d.text[0x9F - 1]);
    EXPECT_EQ(u'\u00E9', d.text[0xE9 - 1]);
    // Encoding the decoded text back without best fit must give every original byte, and no
    // default character is used.
    const Encoded e = encode(1252, d.text, WC_NO_BEST_FIT_CHARS);
    EXPECT_EQ(all, e.bytes);
    EXPECT_FALSE(e.usedDefault);
}

TEST(CodePages, UnmappableCharactersBecomeTheDefaultCharacterOneByOne) {
    struct Case {
        UINT codePage;
        std::u16string text;
        const char* defaultChar;
        std::string expected;
    };
    const Case cases[] = {
        // No best fit: A-macron is not written as 'A'.
        {1252, u"a\u0100b", nullptr, "a?b"},
        {1252, u"\u4E2D\u6587", nullptr, "??"},
        {1252, u"\u0080", nullptr, "?"},  // the C1 control 0x80 is not in 1252 (0x80 is the euro)
        {1252, u"x\u0100", "*", "x*"},
        // A character beyond the BMP is two UTF-16 units, each replaced.
        {1252, u"\U0001F600", nullptr, "??"},
        {1252, u"\xD800z", nullptr, "?z"},
        {932, u"\u00E9t\u00E9", nullptr, "?t?"},
        {932, u"\u00E9", "\x81\x45", "\x81\x45"},  // a double-byte default character
        {949, u"\u0100", nullptr, "?"},
        {936, u"\u0100", nullptr, "?"},
        {936, u"\u3042\u0100", nullptr, "\xA4\xA2?"},
    };
    for (const Case& c : cases) {
        // Each case is encoded twice, once with WC_NO_BEST_FIT_CHARS and once with flags 0. Both
        // must give the same bytes, so no code page here falls back to a similar-looking
        // character.
        const Encoded e = encode(c.codePage, c.text, WC_NO_BEST_FIT_CHARS, c.defaultChar);
        EXPECT_EQ(c.expected, e.bytes) << c.codePage;
        EXPECT_TRUE(e.usedDefault) << c.codePage;
        // The same without the flag: best fit is never used.
        EXPECT_EQ(c.expected, encode(c.codePage, c.text, 0, c.defaultChar).bytes) << c.codePage;
    }
    // Plain ASCII in 932 needs no default character, so FALSE must be written over the -1
    // sentinel.
    const Encoded mappable = encode(932, u"abc");
    EXPECT_FALSE(mappable.usedDefault);
    // The used-default flag is optional.
    EXPECT_EQ("?", encode(1252, u"\u0100", 0, nullptr, false).bytes);
}

TEST(CodePages, DoubleByteCodePagesRoundTripIncludingWhatOnlyWindowsMaps) {
    struct Case {
        UINT codePage;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {932, "\x93\xFA\x96\x7B\x8C\xEA", u"\u65E5\u672C\u8A9E"},
        {932, "A\xB1\xDF", u"A\uFF71\uFF9F"},  // half-width katakana are single bytes
        {932, "\x80\xA0\xFD\xFE\xFF", u"\u0080\uF8F0\uF8F1\uF8F2\uF8F3"},
        {932, "\xF0\x40\xF9\xFC", u"\uE000\uE757"},  // user-defined characters
        {932, "\x87\x40\xFA\x40", u"\u2460\u2170"},  // NEC and IBM extensions
        {949, "\xC7\xD1\xB1\xB9\xBE\xEE", u"\uD55C\uAD6D\uC5B4"},
        {949, "\x81\x41", u"\uAC02"},  // unified Hangul extension
        {949, "\x80\xFF", u"\u0080\uF8F7"},
        {949, "\xC9\xA1\xC9\xFE\xFE\xA1\xFE\xFE", u"\uE000\uE05D\uE05E\uE0BB"},
        {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
        {936, "\x80\xFF", u"\u20AC\uF8F5"},
        {936, "\xAA\xA1\xAF\xFE\xF8\xA1\xFE\xFE", u"\uE000\uE233\uE234\uE4C5"},
        {936, "\xA1\x40\xA7\xA0", u"\uE4C6\uE765"},
        {936, "\xA2\xAB\xD7\xFE\xFE\x50\xFE\xA0", u"\uE766\uE814\uE815\uE864"},
    };
    for (const Case& c : cases) {
        // Strict decoding turns any unmapped byte into an empty result, so the text comparison
        // catches it. The text is then encoded back and must give the original bytes with no
        // default character.
        const Decoded d = decode(c.codePage, c.bytes, MB_ERR_INVALID_CHARS | MB_PRECOMPOSED);
        EXPECT_EQ(c.text, d.text) << c.codePage << " " << c.bytes;
        const Encoded e = encode(c.codePage, c.text, WC_NO_BEST_FIT_CHARS);
        EXPECT_EQ(c.bytes, e.bytes) << c.codePage;
        EXPECT_FALSE(e.usedDefault) << c.codePage;
    }
}

TEST(CodePages, CharactersWithSeveralCodesAreWrittenWithWindowsChoice) {
    // U+2252 is 81E0 and NEC 8790; U+2170 is IBM FA40 and NEC-selected EEEF; U+FFE2 is 81CA, EEF9
    // and FA54.
    EXPECT_EQ("\x81\xE0", encode(932, u"\u2252").bytes);
    EXPECT_EQ("\xFA\x40", encode(932, u"\u2170").bytes);
    EXPECT_EQ("\x81\xCA", encode(932, u"\uFFE2").bytes);
    // Decoding the alternative codes yields the same characters, but encoding them always writes
    // the single code checked above.
    EXPECT_EQ(u"\u2252\u2170", decode(932, "\x87\x90\xEE\xEF").text);
}

TEST(CodePages, EveryEncodableCharacterDecodesBackToItself) {
    for (UINT codePage : {1252u, 932u, 949u, 936u}) {
        int encodable = 0;
        // Surrogates are skipped because one alone is not a character. Each remaining BMP unit is
        // encoded alone into a 4-byte buffer.
        for (char32_t c = 1; c < 0x10000; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                continue;
            }
            const char16_t unit = static_cast<char16_t>(c);
            char bytes[4];
            BOOL used = FALSE;
            const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &unit, 1, bytes, 4, nullptr, &used);
            // n is never 0 here, since an unmappable unit becomes the default character. Those
            // units are counted out through used, not through the result.
            ASSERT_GT(n, 0);
            if (used) {
                continue;
            }
            ++encodable;
            char16_t back[2] = {0, 0};
            // Decoding the bytes must give exactly one unit, equal to the one encoded.
            ASSERT_EQ(1, MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, n, back, 2))
                << codePage << " U+" << std::hex << static_cast<unsigned>(c);
            ASSERT_EQ(unit, back[0]) << codePage << " U+" << std::hex << static_cast<unsigned>(c);
        }
        // Sanity of the tables: the code pages hold what they are known to hold.
        const int expected = codePage == 1252 ? 255 : codePage == 932 ? 7000 : 17000;
        EXPECT_GE(encodable, expected) << codePage;
    }
}

TEST(CodePages, InvalidDoubleByteInputIsRefusedWhenAskedElseReplaced) {
    struct Case {
        UINT codePage;
        std::string bytes;
        std::u16string replaced;
    };
    const Case cases[] = {
        {932, "a\x93", u"a\u30FB"},        // a lead byte with nothing after it
        {932, "\x81\n", u"\u30FB\n"},      // a byte that cannot be a trail byte is read again
        {932, "\x85\x40x", u"\u30FBx"},    // an unassigned pair is one bad character
        {949, "\xC9\x41", u"\u30FB"},     // user-defined rows hold only A1..FE: one bad pair
        {936, "\x81\x7F", u"\u30FB\x7F"},
    };
    for (const Case& c : cases) {
        // With MB_ERR_INVALID_CHARS each case fails with ERROR_NO_UNICODE_TRANSLATION. Without the
        // flag, the same bytes decode to the replacement text in the case table.
        const Decoded refused = decode(c.codePage, c.bytes, MB_ERR_INVALID_CHARS);
        EXPECT_EQ(0, refused.result) << c.codePage;
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), refused.error) << c.codePage;
        EXPECT_EQ(c.replaced, decode(c.codePage, c.bytes, MB_PRECOMPOSED).text) << c.codePage;
    }
}

TEST(CodePages, Utf8RoundTripsAndIllFormedInputIsRefusedWhenAskedElseReplaced) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const Decoded d = decode(CP_UTF8, text, MB_ERR_INVALID_CHARS);
    EXPECT_EQ(u"a\u00E9\u20AC\U0001F600", d.text);
    // The used-default flag is not asked for, because CP_UTF8 refuses one.
    EXPECT_EQ(text, encode(CP_UTF8, d.text, WC_ERR_INVALID_CHARS, nullptr, false).bytes);

    struct Case {
        std::string bytes;
        std::u16string replaced;  // each ill-formed part becomes one U+FFFD
    };
    const Case cases[] = {
        {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong NUL
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80", u"\uFFFD"},
        {"\xFF", u"\uFFFD"},
        {"x\xE2\x82", u"x\uFFFD"},  // cut short at the end
        {"\xF0\x9F\x98x", u"\uFFFDx"},
        {"\xC3\x28", u"\uFFFD("},
    };
    for (const Case& c : cases) {
        const Decoded refused = decode(CP_UTF8, c.bytes, MB_ERR_INVALID_CHARS);
        EXPECT_EQ(0, refused.result);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), refused.error);
        // These decodes use flags 0, because CP_UTF8 refuses MB_PRECOMPOSED.
        EXPECT_EQ(c.replaced, decode(CP_UTF8, c.bytes).text);
    }

    // A lone surrogate: U+FFFD, or refused with WC_ERR_INVALID_CHARS.
    EXPECT_EQ("a\xEF\xBF\xBD", encode(CP_UTF8, u"a\xDC00", 0, nullptr, false).bytes);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION),
              encode(CP_UTF8, u"a\xD800", WC_ERR_INVALID_CHARS, nullptr, false).error);
}

TEST(CodePages, LengthQueriesTerminatorsAndShortBuffers) {
    // -1: up to and including the terminating NUL.
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
    char16_t wide[8];
    ASSERT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 8));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(wide));
    EXPECT_EQ(5, WideCharToMultiByte(1252, 0, u"ab\u00E9\u20AC", -1, nullptr, 0, nullptr, nullptr));
    char narrow[8];
    ASSERT_EQ(3, WideCharToMultiByte(932, 0, u"\u65E5", -1, narrow, 8, nullptr, nullptr));
    EXPECT_EQ(std::string("\x93\xFA"), std::string(narrow));

    // The error is cleared first so that ERROR_INSUFFICIENT_BUFFER must come from the call. A
    // buffer of 3 units is one short of the 4 that "abc" with its NUL needs.
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    SetLastError(0);
    // One byte cannot hold even the first character of this double-byte text, so nothing is
    // written and 0 is returned.
    EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"\u65E5", 1, narrow, 1, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(CodePages, BadArgumentsAndFlagsAreRefused) {
    char16_t wide[8];
    char narrow[8];
    BOOL used = FALSE;
    struct Case {
        const char* what;
        int result;
        DWORD error;
    };
    // Each lambda clears the error, makes one call and packs the result with the error it set. All
    // calls run while the array is built, before any check.
    auto mb = [&](UINT cp, DWORD flags, const char* in, int n, char16_t* out, int cap) {
        SetLastError(0);
        const int r = MultiByteToWideChar(cp, flags, in, n, out, cap);
        return Case{in, r, GetLastError()};
    };
    auto wc = [&](UINT cp, DWORD flags, const char16_t* in, int n, char* out, int cap, const char* def, BOOL* u) {
        SetLastError(0);
        const int r = WideCharToMultiByte(cp, flags, in, n, out, cap, def, u);
        return Case{"", r, GetLastError()};
    };
    // Every case must return 0. The second member is the error that case must set, and cases are
    // reported by their index.
    const std::pair<Case, DWORD> cases[] = {
        {mb(12345, 0, "a", 1, wide, 8), ERROR_INVALID_PARAMETER},  // unknown code page
        {mb(CP_UTF8, 0, "a", 0, wide, 8), ERROR_INVALID_PARAMETER},
        {mb(CP_UTF8, 0, "a", -2, wide, 8), ERROR_INVALID_PARAMETER},
        {mb(CP_UTF8, 0, nullptr, 1, wide, 8), ERROR_INVALID_PARAMETER},
        {mb(CP_UTF8, 0, "a", 1, nullptr, 8), ERROR_INVALID_PARAMETER},
        {mb(CP_UTF8, 0, "a", 1, wide, -1), ERROR_INVALID_PARAMETER},
        {mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 8), ERROR_INVALID_FLAGS},
        {mb(1252, MB_COMPOSITE, "a", 1, wide, 8), ERROR_INVALID_FLAGS},
        {wc(12345, 0, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {wc(1252, 0, u"a", 0, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {wc(1252, 0, nullptr, 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {wc(1252, 0, u"a", 1, nullptr, 8, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {wc(1252, WC_ERR_INVALID_CHARS, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
        {wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, narrow, 8, nullptr, nullptr), ERROR_INVALID_FLAGS},
        {wc(CP_UTF8, 0, u"a", 1, narrow, 8, "?", nullptr), ERROR_INVALID_PARAMETER},
        {wc(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used), ERROR_INVALID_PARAMETER},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(0, c.first.result) << "case " << i;
        EXPECT_EQ(c.second, c.first.error) << "case " << i;
        ++i;
    }
}

TEST(CodePages, TablesBuiltOnFirstUseFromSeveralThreadsAgree) {
    std::vector<std::thread> threads;
    // Each thread writes only its own pre-sized slot, so no slot is shared and the vector is never
    // reallocated.
    std::vector<std::u16string> results(4);
    for (size_t t = 0; t < results.size(); ++t) {
        // Even threads decode the same bytes with 936 and odd ones with 949, so both tables are
        // first used while other threads run.
        threads.emplace_back([&, t] { results[t] = decode(t % 2 == 0 ? 936 : 949, "\xAA\xA1\xC9\xA1").text; });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(u"\uE000\u4F1E", results[0]);  // 936: user-defined, then a hanzi
    EXPECT_EQ(u"\u3041\uE000", results[1]);  // 949: hiragana, then user-defined
    // Threads using the same code page must get the same text as well as the fixed values above.
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(results[1], results[3]);
}

}  // namespace
