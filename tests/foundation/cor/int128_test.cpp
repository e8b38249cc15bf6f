// 128-bit fixed-point arithmetic, checked against the compiler's native 128-bit integers where
// the exact result fits them.
#include "foundation/qv/cor/Int128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using qv::cor::Int128;

namespace {

using u128 = unsigned __int128;
using s128 = __int128;

u128 native(const Int128& v) {
    return (static_cast<u128>(v.upper) << 64) | v.lower;
}

Int128 fromNative(u128 v) {
    return Int128(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64));
}

u128 magnitudeOf(s128 v) {
    return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
}

// The unsigned 64.64 product from 64-bit partial products, rounded half up at bit 63; `fits` tells
// whether it stays below 2^128.
u128 expectedUnsignedProduct(u128 a, u128 b, bool& fits) {
    const u128 mask = ~std::uint64_t{0};
    const u128 al = a & mask, ah = a >> 64, bl = b & mask, bh = b >> 64;
    const u128 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    const u128 mid = (ll >> 64) + (lh & mask) + (hl & mask);  // bits 64 to 191 start here
    const u128 high = hh + (lh >> 64) + (hl >> 64) + (mid >> 64);  // bits 128 and up
    u128 result = ((high & mask) << 64) | (mid & mask);
    fits = (high >> 64) == 0;
    if ((ll >> 63) & 1) {
        ++result;
        fits = fits && result != 0;
    }
    return result;
}

// The signed 64.64 product rounded half away from zero; `fits` tells whether it is in range.
u128 expectedProduct(u128 a, u128 b, bool& fits) {
    const bool negative = (static_cast<s128>(a) < 0) != (static_cast<s128>(b) < 0);
    const u128 m = expectedUnsignedProduct(magnitudeOf(static_cast<s128>(a)), magnitudeOf(static_cast<s128>(b)), fits);
    const u128 limit = (static_cast<u128>(1) << 127) - (negative ? 0 : 1);
    fits = fits && m <= limit;
    return negative ? static_cast<u128>(0) - m : m;
}

constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
constexpr std::uint64_t kOnes = ~std::uint64_t{0};

TEST(Multiply128, MatchesExactProductsWithRoundingAndCarries) {
    struct Case {
        Int128 a;
        Int128 b;
    };
    const Case cases[] = {
        {Int128::fromParts(3), Int128::fromParts(4)},
        {Int128::fromParts(-3), Int128::fromParts(4)},
        {Int128::fromParts(-3), Int128::fromParts(-4)},
        {Int128::fromParts(2, kHalf), Int128::fromParts(2, kHalf)},  // 2.5 x 2.5 = 6.25
        {Int128(1, 0), Int128(kHalf, 0)},                            // 2^-65: a half unit, rounds up
        {Int128(1, 0), Int128::fromParts(-1, kHalf)},                // -2^-65 rounds away from zero
        {Int128(3, 0), Int128(kHalf, 0)},                            // 1.5 units -> 2
        {Int128(kOnes, 0), Int128(kOnes, 0)},                        // carries through every limb
        {Int128(kOnes, 0x7FFFFFFF), Int128(kOnes, 0x3FFFFFFF)},
        {Int128(0x89ABCDEF01234567ULL, 0x0123456789ULL), Int128::fromParts(-1000000000, 0xFEDCBA9876543210ULL)},
        {Int128::fromParts(0), Int128::fromParts(-7, 3)},
    };
    for (const Case& c : cases) {
        Int128 a = c.a;
        bool fits = false;
        const u128 expected = expectedProduct(native(c.a), native(c.b), fits);
        ASSERT_TRUE(fits);
        EXPECT_TRUE(qv::cor::multiply128(a, c.b));
        EXPECT_EQ(expected, native(a)) << std::hex << c.a.upper << ":" << c.a.lower << " x " << c.b.upper << ":"
                                       << c.b.lower;
    }

    // Random operands over the whole range, fitting or not, signed and unsigned.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 5000; ++i) {
        const unsigned k = static_cast<unsigned>(random() % 128);
        const u128 x = ((static_cast<u128>(random()) << 64) | random()) >> k;
        const u128 y = ((static_cast<u128>(random()) << 64) | random()) >> (127 - k / 2);
        const u128 sx = (random() & 1) ? static_cast<u128>(0) - x : x;
        const u128 sy = (random() & 1) ? static_cast<u128>(0) - y : y;

        bool fits = false;
        u128 expected = expectedProduct(sx, sy, fits);
        Int128 a = fromNative(sx);
        ASSERT_EQ(fits, qv::cor::multiply128(a, fromNative(sy)));
        if (fits) {
            ASSERT_EQ(expected, native(a));
        }

        expected = expectedUnsignedProduct(x, y, fits);
        a = fromNative(x);
        ASSERT_EQ(fits, qv::cor::multiplyUnsigned128(a, fromNative(y)));
        ASSERT_EQ(expected, native(a));  // the low 128 bits also when it does not fit
    }
}

TEST(Multiply128, ReportsEveryProductThatDoesNotFit) {
    // Whole parts whose product leaves the signed range, whatever the sign of the bits that remain.
    const std::int64_t wholes[] = {std::int64_t{1} << 32, 1000000000000LL, 3037000500LL, -3037000500LL,
                                   std::int64_t{1} << 62};
    for (std::int64_t x : wholes) {
        for (std::int64_t y : wholes) {
            Int128 a = Int128::fromParts(x);
            EXPECT_FALSE(qv::cor::multiply128(a, Int128::fromParts(y))) << x << " x " << y;
        }
    }
    // The largest magnitudes that still fit: 2^63 - 2^-64 and, negative, exactly -2^63.
    Int128 a = Int128(kOnes, 0x7FFFFFFFFFFFFFFFULL);
    EXPECT_TRUE(qv::cor::multiply128(a, Int128::fromParts(1)));
    a = Int128::fromParts(-(std::int64_t{1} << 62));
    EXPECT_TRUE(qv::cor::multiply128(a, Int128::fromParts(2)));
    EXPECT_EQ(Int128::fromParts(INT64_MIN), a);
    a = Int128::fromParts(std::int64_t{1} << 62);
    EXPECT_FALSE(qv::cor::multiply128(a, Int128::fromParts(2)));  // +2^63 does not fit

    // Unsigned: up to 2^128 - 2^-64; rounding that carries out of the top is an overflow too.
    Int128 u(kOnes, kOnes);
    EXPECT_TRUE(qv::cor::multiplyUnsigned128(u, Int128::fromParts(1)));
    EXPECT_EQ(Int128(kOnes, kOnes), u);
    u = Int128(kOnes, kOnes);
    EXPECT_FALSE(qv::cor::multiplyUnsigned128(u, Int128(kOnes, 1)));
    u = Int128(kOnes, kOnes);
    EXPECT_FALSE(qv::cor::multiplyUnsigned128(u, Int128::fromParts(2)));
}

TEST(Divide128, MatchesExactQuotientsAndRemainders) {
    std::mt19937_64 random(777);
    for (int i = 0; i < 2000; ++i) {
        // Dividends below 2^64 (raw) so that dividend x 2^64 fits the native type.
        const std::uint64_t dividend = random() >> (random() % 64);
        u128 divisor = static_cast<u128>(random() >> (random() % 64)) << (random() % 64);
        if (divisor == 0) {
            divisor = 1;
        }
        const u128 expected = (static_cast<u128>(dividend) << 64) / divisor;
        Int128 q;
        Int128 r;
        const bool fits = qv::cor::divideUnsigned128(q, Int128(dividend, 0), fromNative(divisor), &r);
        ASSERT_TRUE(fits);
        ASSERT_EQ(expected, native(q));
        // The remainder is what the quotient leaves of the dividend; it is never negative.
        Int128 back = q;
        qv::cor::multiplyUnsigned128(back, fromNative(divisor));
        ASSERT_EQ(static_cast<u128>(dividend), native(back) + native(r));
    }

    struct Case {
        Int128 dividend;
        Int128 divisor;
        Int128 quotient;
        Int128 remainder;
    };
    const Case cases[] = {
        {Int128::fromParts(7), Int128::fromParts(2), Int128::fromParts(3, kHalf), Int128()},
        {Int128::fromParts(-7), Int128::fromParts(2), Int128::fromParts(-4, kHalf), Int128()},  // -3.5
        {Int128::fromParts(7), Int128::fromParts(-2), Int128::fromParts(-4, kHalf), Int128()},
        {Int128::fromParts(-7), Int128::fromParts(-2), Int128::fromParts(3, kHalf), Int128()},
        // 10 / 3: truncated, leaving one unit that takes the dividend's sign.
        {Int128::fromParts(10), Int128::fromParts(3), Int128::fromParts(3, 0x5555555555555555ULL), Int128(1, 0)},
        {Int128::fromParts(-10), Int128::fromParts(3), qv::cor::negate128(Int128::fromParts(3, 0x5555555555555555ULL)),
         Int128(kOnes, kOnes)},
        // Large whole parts and a divisor below one.
        {Int128::fromParts(std::int64_t{1} << 62), Int128::fromParts(2), Int128::fromParts(std::int64_t{1} << 61),
         Int128()},
        {Int128::fromParts(3), Int128::fromParts(0, kHalf), Int128::fromParts(6), Int128()},
        {Int128::fromParts(0), Int128::fromParts(5), Int128(), Int128()},
    };
    for (const Case& c : cases) {
        Int128 q;
        Int128 r;
        EXPECT_TRUE(qv::cor::divide128(q, c.dividend, c.divisor, &r));
        EXPECT_EQ(c.quotient, q) << std::hex << q.upper << ":" << q.lower;
        EXPECT_EQ(c.remainder, r) << std::hex << r.upper << ":" << r.lower;
    }

    // A divisor with its top bit set (unsigned) and the largest dividend: exactly one.
    Int128 q;
    EXPECT_TRUE(qv::cor::divideUnsigned128(q, Int128(kOnes, kOnes), Int128(kOnes, kOnes)));
    EXPECT_EQ(Int128::fromParts(1), q);
}

TEST(Divide128, ReportsQuotientsThatDoNotFitAndZeroDivisors) {
    Int128 q;
    EXPECT_FALSE(qv::cor::divide128(q, Int128::fromParts(std::int64_t{1} << 62), Int128(1, 0)));
    EXPECT_FALSE(qv::cor::divide128(q, Int128::fromParts(std::int64_t{1} << 62), Int128::fromParts(0, kHalf >> 1)));
    EXPECT_TRUE(qv::cor::divide128(q, Int128::fromParts(-(std::int64_t{1} << 62)), Int128::fromParts(0, kHalf)));
    EXPECT_EQ(Int128::fromParts(INT64_MIN), q);  // -2^63 still fits
    EXPECT_FALSE(qv::cor::divide128(q, Int128::fromParts(std::int64_t{1} << 62), Int128::fromParts(0, kHalf)));

    Int128 r;
    EXPECT_FALSE(qv::cor::divide128(q, Int128::fromParts(5), Int128(), &r));
    EXPECT_EQ(Int128(), q);
    EXPECT_EQ(Int128::fromParts(5), r);
}

TEST(Shift128, ShiftsAcrossTheHalvesWithAndWithoutSignFill) {
    const Int128 values[] = {Int128(0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL),
                             Int128(0x0123456789ABCDEFULL, 0x7EDCBA9876543210ULL), Int128(1, 0),
                             Int128(0, kHalf)};
    const int counts[] = {0, 1, 4, 63, 64, 65, 100, 127, -1, -4, -63, -64, -65, -127};
    for (const Int128& v : values) {
        for (int count : counts) {
            for (bool fill : {false, true}) {
                Int128 shifted = v;
                qv::cor::shift128(shifted, count, fill);
                u128 expected;
                if (count >= 0) {
                    expected = fill ? static_cast<u128>(static_cast<s128>(native(v)) >> count) : native(v) >> count;
                } else {
                    expected = native(v) << -count;
                }
                EXPECT_EQ(expected, native(shifted)) << "count " << count << " fill " << fill;
            }
        }
        // Beyond 127 either way: zero, or all ones for a negative value with sign fill.
        for (int count : {128, 1000, -128, -1000}) {
            Int128 shifted = v;
            qv::cor::shift128(shifted, count, false);
            EXPECT_EQ(Int128(), shifted);
            shifted = v;
            qv::cor::shift128(shifted, count, true);
            EXPECT_EQ(v.isNegative() ? Int128(kOnes, kOnes) : Int128(), shifted);
        }
    }
}

}  // namespace
