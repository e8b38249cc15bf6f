// The strict UTF-8 and UTF-16 conversions: accepted sequences, refused ones with their kind, code
// and source line, and the caller's buffer limits.
#include "foundation/qv/cor/Exception.h"
#include "foundation/qv/cor/Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// The three exception types the conversions are expected to raise.
enum class Kind { InvalidArgument, InvalidSequence, BufferOverflow };

struct Expected {
    Kind kind;
    std::uint32_t code;
    const char* text;
};

// Maps a kind to the code and what() text its exception carries. BufferOverflow breaks out of the
// switch to the final return, which also covers a value outside the enum.
Expected expectedOf(Kind kind) {
    switch (kind) {
    case Kind::InvalidArgument:
        return {kind, 0x8ABC700Fu, "Invalid argument(s)"};
    case Kind::InvalidSequence:
        return {kind, 0x8ABC7030u, "Invalid UTF8 encoding sequence"};
    case Kind::BufferOverflow:
        break;
    }
    return {kind, 0x8ABC7017u, "Buffer overflowed"};
}

// typeid compares the exact dynamic type, so an exception of a class derived from the expected one
// does not count as a match.
bool isKind(const qv::cor::exception::Exception& e, Kind kind) {
    switch (kind) {
    case Kind::InvalidArgument:
        return typeid(e) == typeid(qv::cor::exception::InvalidArgument);
    case Kind::InvalidSequence:
        return typeid(e) == typeid(qv::cor::exception::InvalidSequence);
    case Kind::BufferOverflow:
        return typeid(e) == typeid(qv::cor::exception::BufferOverflow);
    }
    return false;
}

// Calls `call` and checks five things on the thrown exception: its exact type, code, message,
// source name and line. Anything not derived from qv::cor::exception::Exception is not caught
// here.
template <class F>
void expectThrow(F call, Kind kind, const char* file, std::int32_t line, const std::string& label) {
    try {
        call();
        ADD_FAILURE() << label << ": no exception";
    } catch (const qv::cor::exception::Exception& e) {
        const Expected x = expectedOf(kind);
        EXPECT_TRUE(isKind(e, kind)) << label << ": " << typeid(e).name();
        EXPECT_EQ(x.code, e.code()) << label;
        EXPECT_STREQ(x.text, e.what()) << label;
        EXPECT_STREQ(file, e.file()) << label;
        EXPECT_EQ(line, e.line()) << label;
    }
}

const char* const kUtf8Source = "qv/cor/Utf8ToWide";
const char* const kWideSource = "qv/cor/WideToUtf8";

// Uses two passes: the length pass sizes the buffer, then the conversion fills it. The EXPECT_EQ
// checks that both passes agree. Empty input gives an empty string and an empty output range.
std::u16string toWide(const std::string& bytes) {
    std::u16string out(qv::cor::utf8ToWideLength(bytes.data(), bytes.data() + bytes.size()), u'\0');
    const std::size_t n = qv::cor::utf8ToWide(bytes.data(), bytes.data() + bytes.size(), &out[0], &out[0] + out.size());
    EXPECT_EQ(out.size(), n);
    return out;
}

std::string toUtf8(const std::u16string& wide) {
    // SIZE_MAX as the limit keeps the length pass from stopping early, so the whole text is
    // measured.
    std::string out(qv::cor::wideToUtf8Length(wide.data(), wide.data() + wide.size(), SIZE_MAX), '\0');
    const std::size_t n = qv::cor::wideToUtf8(wide.data(), wide.data() + wide.size(), &out[0], &out[0] + out.size());
    EXPECT_EQ(out.size(), n);
    return out;
}

TEST(Utf8ToWide, AcceptsOneToThreeByteSequencesOfTheBasicPlane) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"", u""},
        {"A\x7F", u"A\x7F"},
        {"\xC2\x80\xC2\xA9\xDF\xBF", u"\x0080\x00A9\x07FF"},
        {"\xE0\xA0\x80", u"\x0800"},
        {"\xE2\x82\xAC", u"\x20AC"},
        {"\xED\xA0\x80", u"\xD800"},  // an encoded surrogate is taken as it is
        {"\xEF\xBF\xBF", u"\xFFFF"},
        {"a\xC3\xA9z\xE2\x82\xAC!", u"a\x00E9z\x20AC!"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.units, toWide(c.bytes)) << c.bytes;
    }
    // An empty null range converts to zero units. With input this empty, a non-null output range
    // of zero width is also accepted.
    EXPECT_EQ(0u, qv::cor::utf8ToWideLength(nullptr, nullptr));
    char16_t out[1];
    EXPECT_EQ(0u, qv::cor::utf8ToWide(nullptr, nullptr, out, out));
}

TEST(Utf8ToWide, RefusesFourByteAndMalformedSequences) {
    struct Case {
        std::string bytes;
        std::int32_t lengthLine;   // line of utf8ToWideLength
        std::int32_t convertLine;  // line of utf8ToWide
    };
    // A truncated sequence is reported at a different line by each pass. The length pass uses one
    // line for every cut-off sequence, while the conversion reports at the line for that
    // sequence's width. "\xE2\x41" is refused as soon as its second byte is not a continuation
    // byte.
    const Case cases[] = {
        {"\xF0\x9F\x98\x80", 150, 150},  // four bytes (U+1F600)
        {"ok\xF4\x8F\xBF\xBF", 150, 150},
        {"\xF8\x88\x80\x80\x80", 150, 150},
        {"\xFF", 150, 150},
        {"\xC0\x80", 61, 61},  // overlong forms of ASCII
        {"\xC1\xBF", 61, 61},
        {"\x80", 61, 61},  // a continuation byte cannot lead
        {"a\xBF", 61, 61},
        {"\xC2\x41", 61, 61},
        {"\xC2\xC2\x80", 61, 61},
        {"\xE0\x80\x80", 75, 75},  // overlong three-byte form
        {"\xE0\x9F\xBF", 75, 75},
        {"\xE2\x28\xA1", 75, 75},
        {"\xE2\x82\x28", 75, 75},
        {"\xE2\x41", 75, 75},  // refused before it is known to be cut off
        // Cut off by the end of the range.
        {"\xC2", 171, 61},
        {"ab\xE2\x82", 171, 75},
        {"\xE2", 171, 75},
    };
    for (const Case& c : cases) {
        const char* begin = c.bytes.data();
        const char* end = begin + c.bytes.size();
        expectThrow([&] { qv::cor::utf8ToWideLength(begin, end); }, Kind::InvalidSequence, kUtf8Source, c.lengthLine,
                    "length of " + c.bytes);
        // Sixteen units is more than any case needs, so an overflow can never be the reason for
        // the throw.
        std::vector<char16_t> out(16);
        expectThrow([&] { qv::cor::utf8ToWide(begin, end, out.data(), out.data() + out.size()); },
                    Kind::InvalidSequence, kUtf8Source, c.convertLine, "conversion of " + c.bytes);
    }

    // Units before the refused sequence are already in the buffer.
    const std::string bytes = "ab\xF0\x9F\x98\x80";
    // Zero-filled, so the check after the throw shows that exactly "ab" was written before the
    // four-byte sequence was refused.
    char16_t out[8] = {};
    EXPECT_THROW(qv::cor::utf8ToWide(bytes.data(), bytes.data() + bytes.size(), out, out + 8),
                 qv::cor::exception::InvalidSequence);
    EXPECT_EQ(u'a', out[0]);
    EXPECT_EQ(u'b', out[1]);
}

TEST(Utf8ToWide, OutputRangeIsCheckedAndNeverOverrun) {
    const std::string two = "x\xC3\xA9";
    const char* begin = two.data();
    const char* end = begin + two.size();
    char16_t out[3] = {u'-', u'-', u'-'};

    // A null range, an inverted range, and a null range with empty input all fail at the same
    // line. The output range is checked before any input is read.
    expectThrow([&] { qv::cor::utf8ToWide(begin, end, nullptr, nullptr); }, Kind::InvalidArgument, kUtf8Source, 272,
                "null output");
    expectThrow([&] { qv::cor::utf8ToWide(begin, end, out + 1, out); }, Kind::InvalidArgument, kUtf8Source, 272,
                "inverted output");
    expectThrow([&] { qv::cor::utf8ToWide(begin, begin, nullptr, nullptr); }, Kind::InvalidArgument, kUtf8Source,
                272, "null output for empty input");

    // One unit of room for two characters: the first arrives, then the overflow.
    expectThrow([&] { qv::cor::utf8ToWide(begin, end, out, out + 1); }, Kind::BufferOverflow, kUtf8Source, 298,
                "one unit of room");
    // 'x' was written and the é found no room, so out[1] still holds the filler '-'.
    EXPECT_EQ(u'x', out[0]);
    EXPECT_EQ(u'-', out[1]);
    // A non-null output range of zero width is an overflow, not an invalid argument.
    expectThrow([&] { qv::cor::utf8ToWide(begin, end, out, out); }, Kind::BufferOverflow, kUtf8Source, 298,
                "no room");

    // Two units are an exact fit for "xé". out[2] stays '-', so the conversion writes nothing past
    // the count it returns.
    EXPECT_EQ(2u, qv::cor::utf8ToWide(begin, end, out, out + 2));
    EXPECT_EQ(u'\x00E9', out[1]);
    EXPECT_EQ(u'-', out[2]);
}

TEST(WideToUtf8, EncodesEveryUnitOnItsOwn) {
    struct Case {
        std::u16string units;
        std::string bytes;
    };
    // Each unit is encoded on its own. The pair D83D DE00 becomes ED A0 BD followed by ED B8 80,
    // not one four-byte sequence.
    const Case cases[] = {
        {u"", ""},
        {u"A\x7F", "A\x7F"},
        {u"\x0080\x00E9\x07FF", "\xC2\x80\xC3\xA9\xDF\xBF"},
        {u"\x0800\x20AC\xFFFF", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {u"\xD83D\xDE00", "\xED\xA0\xBD\xED\xB8\x80"},  // a surrogate pair: two three-byte sequences
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bytes, toUtf8(c.units));
        // The null-terminated overload must count the same bytes as the range overload. A null
        // pointer counts as zero.
        EXPECT_EQ(c.bytes.size(), qv::cor::wideToUtf8Length(c.units.c_str()));
    }
    EXPECT_EQ(0u, qv::cor::wideToUtf8Length(nullptr));

    // Every unit of the plane survives the way there and back.
    for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
        const std::u16string unit(1, static_cast<char16_t>(u));
        const std::string bytes = toUtf8(unit);
        // Below 0x80 a unit takes one byte, below 0x800 two, and three otherwise. ASSERT stops at
        // the first failing unit rather than reporting thousands.
        ASSERT_EQ(u < 0x80 ? 1u : u < 0x800 ? 2u : 3u, bytes.size()) << u;
        ASSERT_EQ(unit, toWide(bytes)) << u;
    }
}

TEST(WideToUtf8, LengthStopsBeforeTheLimitAndOutputIsNeverSplit) {
    const std::u16string text = u"a\x00E9\x20AC";  // 1 + 2 + 3 bytes
    const char16_t* begin = text.data();
    const char16_t* end = begin + text.size();
    const std::size_t limits[] = {0, 1, 2, 3, 4, 5, 6, 7, SIZE_MAX};
    // The length counts only whole characters that fit within the limit. Limit 2 gives 1, since
    // adding é would make 3. Limit 5 gives 3, since the euro sign would make 6.
    const std::size_t lengths[] = {0, 1, 1, 3, 3, 3, 6, 6, 6};
    for (std::size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); ++i) {
        EXPECT_EQ(lengths[i], qv::cor::wideToUtf8Length(begin, end, limits[i])) << limits[i];
    }

    char out[6];
    // The '-' filler shows afterwards which bytes the conversion wrote.
    std::fill(out, out + 6, '-');
    expectThrow([&] { qv::cor::wideToUtf8(begin, end, out, out + 4); }, Kind::BufferOverflow, kWideSource, 262,
                "four bytes of room");
    EXPECT_EQ(std::string("a\xC3\xA9-"), std::string(out, 4));  // the euro sign did not fit at all
    // Starting at é, which needs two bytes, one byte of room writes nothing. out[0] keeps the 'a'
    // left by the previous call.
    expectThrow([&] { qv::cor::wideToUtf8(begin + 1, end, out, out + 1); }, Kind::BufferOverflow, kWideSource, 262,
                "one byte of room");
    EXPECT_EQ('a', out[0]);
    expectThrow([&] { qv::cor::wideToUtf8(begin, end, nullptr, nullptr); }, Kind::InvalidArgument, kWideSource, 230,
                "null output");
    expectThrow([&] { qv::cor::wideToUtf8(begin, end, out + 2, out); }, Kind::InvalidArgument, kWideSource, 230,
                "inverted output");
    // Six bytes exactly fit "a", é and the euro sign, and the count of bytes written is returned.
    EXPECT_EQ(6u, qv::cor::wideToUtf8(begin, end, out, out + 6));
}

}  // namespace
