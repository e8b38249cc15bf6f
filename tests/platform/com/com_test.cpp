// COM task memory, BSTR strings and GUIDs.
#include "platform/win32/testing/controls.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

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
    EXPECT_EQ(6u, prefixOf(s));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(s));
    EXPECT_EQ(u'\0', s[3]);
    SysFreeString(s);

    // Counted forms: embedded NULs count, a null source gives zeroed units.
    s = SysAllocStringLen(u"a\0bcdef", 3);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringLen(s));
    EXPECT_EQ(std::u16string(u"a\0b", 3), std::u16string(s, 3));
    EXPECT_EQ(u'\0', s[3]);
    SysFreeString(s);
    s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4u, SysStringLen(s));
    EXPECT_EQ(std::u16string(5, u'\0'), std::u16string(s, 5));
    SysFreeString(s);

    // A byte length may be odd; the unit length rounds down.
    s = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringByteLen(s));
    EXPECT_EQ(1u, SysStringLen(s));
    EXPECT_EQ(0, std::memcmp(s, "abc\0\0", 5));
    SysFreeString(s);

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
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, ReallocationMayTakeItsTextFromTheOldString) {
    BSTR s = SysAllocString(u"hello world");
    ASSERT_TRUE(SysReAllocString(&s, s + 6));
    EXPECT_EQ(std::u16string(u"world"), std::u16string(s));
    EXPECT_EQ(5u, SysStringLen(s));
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 2));
    EXPECT_EQ(std::u16string(u"wo"), std::u16string(s));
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
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("abc", p);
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
        EXPECT_EQ(0x4000u, g.Data3 & 0xF000u);
        EXPECT_EQ(0x80u, g.Data4[0] & 0xC0u);
        seen.insert(std::string(reinterpret_cast<const char*>(&g), sizeof g));
        GUID copy = g;
        EXPECT_TRUE(IsEqualGUID(g, copy));
        copy.Data4[7] ^= 1;
        EXPECT_TRUE(g != copy);
    }
    EXPECT_EQ(32u, seen.size());
}

}  // namespace
