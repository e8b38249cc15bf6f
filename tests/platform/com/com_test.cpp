// COM task memory, BSTR strings and GUIDs.
#include "platform/win32/testing/controls.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <clocale>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

// Reads the 32-bit length prefix stored in the four bytes just before the first unit of a BSTR.
// memcpy avoids an unaligned or type-punned read. The prefix counts bytes, not UTF-16 units, so
// u"abc" gives 6.
uint32_t prefixOf(BSTR s) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
    return n;
}

TEST(Bstr, LengthsPrefixAndTerminator) {
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringLen(s));
    EXPECT_EQ(6u, SysStringByteLen(s));
    // Three units give a prefix of 6 bytes, and the terminator at s[3] is not part of that count.
    EXPECT_EQ(6u, prefixOf(s));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(s));
    EXPECT_EQ(u'\0', s[3]);
    SysFreeString(s);

    // Counted forms: embedded NULs count, a null source gives zeroed units.
    s = SysAllocStringLen(u"a\0bcdef", 3);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringLen(s));
    // The comparison is built with an explicit count of 3, because a plain construction would stop
    // at the embedded NUL and see only "a".
    EXPECT_EQ(std::u16string(u"a\0b", 3), std::u16string(s, 3));
    EXPECT_EQ(u'\0', s[3]);
    SysFreeString(s);
    s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4u, SysStringLen(s));
    // Five units are compared, so the terminator after the four zeroed units is checked as well.
    EXPECT_EQ(std::u16string(5, u'\0'), std::u16string(s, 5));
    SysFreeString(s);

    // A byte length may be odd; the unit length rounds down.
    s = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringByteLen(s));
    // Three bytes hold one whole UTF-16 unit (3 / 2 rounded down), while the byte length keeps the
    // odd 3.
    EXPECT_EQ(1u, SysStringLen(s));
    // Five bytes are compared, so the two zero bytes after the three copied ones are checked too.
    EXPECT_EQ(0, std::memcmp(s, "abc\0\0", 5));
    SysFreeString(s);

    // An empty source still gives a real, non-null BSTR, unlike the null source in NullStrings.
    s = SysAllocString(u"");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0u, SysStringLen(s));
    SysFreeString(s);
}

TEST(Bstr, NullStrings) {
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    SysFreeString(nullptr);
    // The null, zero-length and free cases above are all accepted quietly, but reallocating
    // through a null BSTR pointer reports failure.
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, ReallocationMayTakeItsTextFromTheOldString) {
    BSTR s = SysAllocString(u"hello world");
    // The new text points into s itself ("world" starts at offset 6), so the test expects the copy
    // to be made before the old block is released.
    ASSERT_TRUE(SysReAllocString(&s, s + 6));
    EXPECT_EQ(std::u16string(u"world"), std::u16string(s));
    EXPECT_EQ(5u, SysStringLen(s));
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 2));
    EXPECT_EQ(std::u16string(u"wo"), std::u16string(s));
    // An empty slot is accepted: reallocation then acts as a fresh allocation.
    BSTR none = nullptr;
    ASSERT_TRUE(SysReAllocString(&none, u"new"));
    EXPECT_EQ(3u, SysStringLen(none));
    SysFreeString(none);
    SysFreeString(s);
}

TEST(CoTaskMem, AllocateGrowShrinkAndFree) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "abc", 4);
    // Growing the block keeps its first four bytes, terminator included, so p still reads "abc".
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("abc", p);
    // A new size of 0 releases the block and returns null, so p must not be freed again.
    EXPECT_EQ(nullptr, CoTaskMemRealloc(p, 0));  // frees
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(nullptr, empty);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
    void* fresh = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(nullptr, fresh);
    CoTaskMemFree(fresh);
}

TEST(CoTaskMem, InjectedFailuresLeaveTheOldBlock) {
    void* block = CoTaskMemAlloc(16);
    ASSERT_NE(nullptr, block);
    // Two calls fail in a row, and the realloc failure counts as one of them. The failed realloc
    // leaves block allocated, so the third call can grow that same block.
    qvplatform::testing::failCoTaskMemAllocations(2);
    EXPECT_EQ(nullptr, CoTaskMemAlloc(16));
    EXPECT_EQ(nullptr, CoTaskMemRealloc(block, 32));
    void* grown = CoTaskMemRealloc(block, 32);
    EXPECT_NE(nullptr, grown);
    CoTaskMemFree(grown);
}

TEST(Guids, RandomVersionFourGuids) {
    EXPECT_EQ(E_INVALIDARG, CoCreateGuid(nullptr));
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        GUID g{};
        ASSERT_EQ(S_OK, CoCreateGuid(&g));
        // The top four bits of Data3 must hold version 4, and the top two bits of Data4[0] must
        // hold the variant pattern 10.
        EXPECT_EQ(0x4000u, g.Data3 & 0xF000u);
        EXPECT_EQ(0x80u, g.Data4[0] & 0xC0u);
        // The raw 16 bytes serve as the set key, so 32 entries after 32 calls shows that no GUID
        // repeated.
        seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof g));
        GUID copy = g;
        EXPECT_TRUE(IsEqualGUID(g, copy));
        // Flipping a bit in the very last byte checks that the comparison reaches the end of the
        // GUID.
        copy.Data4[7] ^= 1;
        EXPECT_TRUE(g != copy);
    }
    EXPECT_EQ(32u, seen.size());
}

// The current-locale conversion of UTF-16 text: sizing, whole characters only, '?' for what the
// locale cannot hold.
TEST(WideToMultibyte, CurrentLocale) {
    // Restores LC_CTYPE when the scope ends, even after an ASSERT returns early. The old name is
    // copied into a std::string because later setlocale calls may overwrite the buffer the
    // returned pointer refers to.
    struct LocaleGuard {
        std::string saved = std::setlocale(LC_CTYPE, nullptr);
        ~LocaleGuard() { std::setlocale(LC_CTYPE, saved.c_str()); }
    } guard;
    // In UTF-8 this is 1 + 2 + 3 + 4 + 1 = 11 bytes. The last non-ASCII character is a surrogate
    // pair of two UTF-16 units.
    const WCHAR text[] = u"a\u00E9\u20AC\U0001F600!";
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    // With a null destination, the call returns the needed byte count, not counting the
    // terminator.
    EXPECT_EQ(11u, wcstombs(nullptr, text, 0));
    char out[16];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(11u, wcstombs(out, text, sizeof out));
    EXPECT_EQ(std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!"), std::string(out));
    // Room for 5 bytes: the euro sign (3 bytes) would not fit whole after "a" and "e-acute".
    std::memset(out, 'x', sizeof out);
    // "a" and e-acute take 3 bytes, and the euro sign would bring that to 6 > 5, so conversion
    // stops at 3. There is still room at out[3] for the terminator.
    EXPECT_EQ(3u, wcstombs(out, text, 5));
    EXPECT_EQ(std::string("a\xC3\xA9"), std::string(out, 3));
    EXPECT_EQ('\0', out[3]);
    // Exactly full: no terminator is written.
    std::memset(out, 'x', sizeof out);
    // A limit of exactly 3 leaves no room for a terminator, so out[3] keeps its 'x'.
    EXPECT_EQ(3u, wcstombs(out, text, 3));
    EXPECT_EQ('x', out[3]);
    // A lone surrogate becomes '?'.
    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(std::string("a?b"), std::string(out, wcstombs(out, lone, sizeof out)));

    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C"));
    // In the "C" locale every character gives one byte, and the surrogate pair gives a single '?',
    // so the count is a, ?, ?, ?, ! = 5.
    EXPECT_EQ(5u, wcstombs(nullptr, text, 0));
    EXPECT_EQ(std::string("a???" "!"), std::string(out, wcstombs(out, text, sizeof out)));
}

}  // namespace
