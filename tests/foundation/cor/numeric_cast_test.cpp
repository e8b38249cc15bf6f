// Checked integer casts at their boundaries.
#include "foundation/qv/cor/Exception.h"
#include "foundation/qv/cor/NumericCast.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Each value either comes back unchanged or must throw OutOfRange. The pairs
// 0xFFFFFFFF/0x100000000 and 0x1FFFFFFFF/0x100000001 sit on either side of the 32-bit edge.
TEST(NumericCastToUInt32, PassesWhatFitsAndRefusesTheRest) {
    struct Case {
        std::uint64_t value;
        bool fits;
    };
    const Case cases[] = {
        {0, true},
        {1, true},
        {0x7FFFFFFFu, true},
        {0x80000000u, true},
        {0xFFFFFFFEu, true},
        {0xFFFFFFFFu, true},
        {0x100000000ULL, false},
        {0x100000001ULL, false},
        {0x1FFFFFFFFULL, false},
        {0x8000000000000000ULL, false},
        {0xFFFFFFFFFFFFFFFFULL, false},
    };
    for (const Case& c : cases) {
        if (c.fits) {
            // A value that fits survives truncation, so the plain static_cast gives the expected
            // result. Streaming c.value names the failing case.
            EXPECT_EQ(static_cast<std::uint32_t>(c.value), qv::cor::numericCastToUInt32(c.value)) << c.value;
            continue;
        }
        // Only OutOfRange is caught, so an exception of any other type escapes and fails the test.
        // ADD_FAILURE is reached only when nothing is thrown.
        try {
            qv::cor::numericCastToUInt32(c.value);
            ADD_FAILURE() << c.value << " passed";
        } catch (const qv::cor::exception::OutOfRange& e) {
            EXPECT_EQ(0x8ABC7007u, e.code());
            EXPECT_STREQ("qv/cor/NumericCast", e.file());
            EXPECT_EQ(67, e.line());
        }
    }
}

// The value is doubled in place. 0x7FFFFFFF doubles to 0xFFFFFFFE, which fits; 0x80000000 would
// need 0x100000000, so it is refused.
TEST(SafeDoubleUInt32, DoublesWhatFitsAndLeavesTheRestAlone) {
    struct Case {
        std::uint32_t value;
        bool fits;
    };
    const Case cases[] = {
        {0, true},           {1, true},           {0x3FFFFFFFu, true}, {0x40000000u, true},
        {0x7FFFFFFFu, true}, {0x80000000u, false}, {0x80000001u, false}, {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        std::uint32_t value = c.value;
        if (c.fits) {
            qv::cor::safeDoubleUInt32(value);
            // The product is formed in 64 bits, so a doubled value that wrapped around in 32 bits
            // could not match.
            EXPECT_EQ(static_cast<std::uint64_t>(c.value) * 2, value) << c.value;
            continue;
        }
        try {
            qv::cor::safeDoubleUInt32(value);
            ADD_FAILURE() << c.value << " passed";
        } catch (const qv::cor::exception::OutOfRange& e) {
            EXPECT_EQ(0x8ABC7007u, e.code());
            EXPECT_STREQ("qv/cor/SafeInteger", e.file());
            EXPECT_EQ(194, e.line());
        }
        // On the refused path, the argument must still hold its original value after the throw.
        EXPECT_EQ(c.value, value);
    }
}

}  // namespace
