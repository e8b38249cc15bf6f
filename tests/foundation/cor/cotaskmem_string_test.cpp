// The UTF-16 string in COM task memory: its reallocation rule, assignment from itself, release,
// and std::bad_alloc when the task allocator is exhausted.
#include "foundation/qv/cor/CoTaskMemWString.h"
#include "foundation/qv/cor/Exception.h"
#include "platform/win32/testing/controls.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

using qv::cor::CoTaskMemWString;

namespace {

std::u16string contents(const CoTaskMemWString& s) {
    EXPECT_EQ(u'\0', s.begin()[s.size()]) << "no terminator";
    return std::u16string(s.begin(), s.size());
}

class CoTaskMemString : public ::testing::Test {
protected:
    void TearDown() override { qvplatform::testing::failCoTaskMemAllocations(0); }
};

TEST_F(CoTaskMemString, StartsEmptyAndCopiesTexts) {
    CoTaskMemWString s;
    ASSERT_NE(nullptr, s.begin());
    EXPECT_EQ(0u, s.size());
    EXPECT_EQ(0u, s.capacity());
    EXPECT_EQ(u"", contents(s));

    s.assign(u"hello");
    EXPECT_EQ(u"hello", contents(s));
    EXPECT_EQ(5u, s.capacity());
    s.assign(nullptr);
    EXPECT_EQ(u"", contents(s));
    s.assignCounted(u"abc\0def", 7);  // counted: embedded NULs are kept
    EXPECT_EQ(std::u16string(u"abc\0def", 7), contents(s));
}

TEST_F(CoTaskMemString, ReallocatesWhenTooSmallOrLessThanHalfUsed) {
    const std::u16string ten = u"0123456789";
    struct Case {
        std::uint32_t count;
        std::uint32_t capacityAfter;
    };
    const Case cases[] = {
        {11, 11},  // more than the capacity
        {10, 10},
        {6, 10},
        {5, 10},  // exactly half: kept
        {4, 4},   // below half
        {3, 3},
        {0, 0},
    };
    for (const Case& c : cases) {
        CoTaskMemWString s;
        s.assignCounted(ten.data(), 10);
        ASSERT_EQ(10u, s.capacity());
        const std::u16string source = u"abcdefghijk";
        s.assignCounted(source.data(), c.count);
        EXPECT_EQ(c.capacityAfter, s.capacity()) << c.count;
        EXPECT_EQ(source.substr(0, c.count), contents(s)) << c.count;
    }
}

TEST_F(CoTaskMemString, ExhaustedTaskMemoryThrowsBadAllocAndKeepsTheString) {
    qvplatform::testing::failCoTaskMemAllocations(1);
    try {
        CoTaskMemWString s;
        FAIL() << "constructed without memory";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ("bad allocation", e.what());
    }

    CoTaskMemWString s;
    s.assign(u"0123456789");
    // Growing and shrinking both reallocate; each failure leaves the string as it was.
    for (const char16_t* text : {u"0123456789abc", u"xyz"}) {
        qvplatform::testing::failCoTaskMemAllocations(1);
        EXPECT_THROW(s.assign(text), std::bad_alloc) << std::u16string(text).size();
        EXPECT_EQ(u"0123456789", contents(s));
        EXPECT_EQ(10u, s.capacity());
    }
    // An assignment that fits the block needs no memory.
    qvplatform::testing::failCoTaskMemAllocations(1);
    EXPECT_NO_THROW(s.assign(u"abcdef"));
    EXPECT_EQ(u"abcdef", contents(s));
}

TEST_F(CoTaskMemString, AssignsFromItself) {
    CoTaskMemWString s;
    s.assign(u"0123456789");
    s.assign(s.begin());  // the whole string: nothing to do
    EXPECT_EQ(u"0123456789", contents(s));
    s.assignCounted(s.begin() + 2, 6);  // overlapping, kept in the block
    EXPECT_EQ(u"234567", contents(s));
    EXPECT_EQ(10u, s.capacity());
    s.assignCounted(s.begin(), 5);  // its own beginning, shorter: keeps the first units
    EXPECT_EQ(u"23456", contents(s));
    EXPECT_EQ(10u, s.capacity());
    s.assignCounted(s.begin() + 3, 1);  // from a block that is given up
    EXPECT_EQ(u"5", contents(s));
    EXPECT_EQ(1u, s.capacity());

    // Failure while copying out of its own block leaves the string as it was.
    s.assign(u"0123456789");
    qvplatform::testing::failCoTaskMemAllocations(1);
    EXPECT_THROW(s.assignCounted(s.begin() + 7, 3), std::bad_alloc);
    EXPECT_EQ(u"0123456789", contents(s));
}

TEST_F(CoTaskMemString, ReleaseFreesTheBlock) {
    CoTaskMemWString s;
    s.assign(u"text");
    s.release();
    EXPECT_EQ(nullptr, s.begin());
    EXPECT_EQ(0u, s.size());
    s.release();  // a null block is allowed

    CoTaskMemWString t;
    t.release();
    t.assign(u"again");  // assigning after release takes a new block
    EXPECT_EQ(u"again", contents(t));
    t.release();
    t.assign(u"");
    EXPECT_EQ(u"", contents(t));
}

}  // namespace
