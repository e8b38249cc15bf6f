/*
 * Implements the 64.64 fixed-point operations by splitting each operand into 32-bit or 64-bit
 * words and carrying between them by hand. The signed multiply and divide take magnitudes, call
 * their unsigned forms, check the result against the signed range with fitsSigned, and negate when
 * exactly one operand is negative. The division's remainder comes from the unsigned multiply's
 * rounded product. The returned fit flags are the only overflow report: results are written even
 * when they are false.
 */
#include "foundation/qv/cor/Int128.h"

namespace qv::cor {

namespace {

// The sign bit of the upper half, and also the upper half of the magnitude 2^127.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// value + 1; `carry` receives the bit that leaves the top.
Int128 increment(const Int128& value, bool& carry) {
    Int128 r(value.lower + 1, value.upper);
    // The upper half moves only when the lower half wraps, for example lower 2^64 - 1 becoming 0.
    if (r.lower == 0) {
        ++r.upper;
    }
    // Both halves wrapping to 0 means the input was all ones, so a bit left the top.
    carry = r.lower == 0 && r.upper == 0;
    return r;
}

Int128 subtract(const Int128& a, const Int128& b) {
    Int128 r(a.lower - b.lower, a.upper - b.upper);
    // The halves subtract with wraparound on their own, and a borrow out of the lower half comes
    // off the upper one.
    if (a.lower < b.lower) {
        --r.upper;
    }
    return r;
}

bool lessThan(const Int128& a, const Int128& b) {
    // Compares as unsigned 128-bit numbers, which is how the division's remainder is read.
    return a.upper < b.upper || (a.upper == b.upper && a.lower < b.lower);
}

Int128 magnitude(const Int128& value) {
    // negate128 leaves -2^127 as it is, and read unsigned that is exactly 2^127, which fitsSigned
    // accepts for a negative result.
    return value.isNegative() ? negate128(value) : value;
}

// Whether an unsigned magnitude fits a signed result of the given sign: at most 2^127 - 1 for a
// non-negative result, at most 2^127 for a negative one.
bool fitsSigned(const Int128& mag, bool negative) {
    if ((mag.upper & kTopBit) == 0) {
        return true;
    }
    // With the top bit set, only 2^127 itself fits, and only as -2^127.
    return negative && mag.upper == kTopBit && mag.lower == 0;
}

}  // namespace

Int128 negate128(const Int128& value) {
    // The carry is ignored because negating 0 wraps ~0 + 1 back to 0, which is correct.
    bool carry = false;
    return increment(Int128(~value.lower, ~value.upper), carry);
}

bool multiplyUnsigned128(Int128& a, const Int128& b) {
    const std::uint32_t x[4] = {static_cast<std::uint32_t>(a.lower), static_cast<std::uint32_t>(a.lower >> 32),
                                static_cast<std::uint32_t>(a.upper), static_cast<std::uint32_t>(a.upper >> 32)};
    const std::uint32_t y[4] = {static_cast<std::uint32_t>(b.lower), static_cast<std::uint32_t>(b.lower >> 32),
                                static_cast<std::uint32_t>(b.upper), static_cast<std::uint32_t>(b.upper >> 32)};
    // The 256-bit product in eight 32-bit limbs, least significant first.
    std::uint32_t p[8] = {};
    // Row i adds x[i] times each y limb into p from limb i onward, and its last carry lands in
    // limb i + 4, which no earlier row has written.
    for (int i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1: never overflows.
            const std::uint64_t t = std::uint64_t{x[i]} * y[j] + p[i + j] + carry;
            p[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        p[i + 4] = static_cast<std::uint32_t>(carry);
    }
    // Bits 64 to 191 are the 64.64 product; bit 63 rounds it.
    Int128 r((std::uint64_t{p[3]} << 32) | p[2], (std::uint64_t{p[5]} << 32) | p[4]);
    // Limbs 6 and 7 hold bits 192 and up, so any set bit there means the result is 2^128 or more.
    bool fits = p[6] == 0 && p[7] == 0;
    // Bit 63 set means the dropped fraction is at least a half; for example 2^-64 x 0.5 has the
    // raw product 2^63 and rounds up to 2^-64.
    if ((p[1] >> 31) != 0) {
        bool carry = false;
        r = increment(r, carry);
        // The rounding increment can itself carry out of 128 bits.
        fits = fits && !carry;
    }
    a = r;
    return fits;
}

bool multiply128(Int128& a, const Int128& b) {
    const bool negative = a.isNegative() != b.isNegative();
    Int128 product = magnitude(a);
    bool fits = multiplyUnsigned128(product, magnitude(b));
    // An unsigned fit can still exceed the signed range: a magnitude of 2^127 fits only when
    // negated.
    fits = fits && fitsSigned(product, negative);
    a = negative ? negate128(product) : product;
    return fits;
}

bool divideUnsigned128(Int128& quotient, const Int128& dividend, const Int128& divisor, Int128* remainder) {
    if (divisor.isZero()) {
        quotient = Int128();
        if (remainder != nullptr) {
            *remainder = dividend;
        }
        return false;
    }
    // Handled first because the top-bit search below needs a set bit to stop.
    if (dividend.isZero()) {
        quotient = Int128();
        if (remainder != nullptr) {
            *remainder = Int128();
        }
        return true;
    }
    // Restoring long division of the 192-bit numerator dividend x 2^64 by the divisor, one
    // quotient bit at a time, starting at the numerator's highest set bit.
    const std::uint64_t numerator[3] = {0, dividend.lower, dividend.upper};
    std::uint64_t q[3] = {0, 0, 0};
    Int128 r;
    // Starting at the highest set bit skips the leading zero steps. For example, 3 / 2 divides 3 x
    // 2^64 and gives q = 1.5, which is upper 1 and lower 2^63.
    int top = 191;
    while (((numerator[top / 64] >> (top % 64)) & 1) == 0) {
        --top;
    }
    for (int bit = top; bit >= 0; --bit) {
        // r can reach twice the divisor minus one, which may need 129 bits, so the bit shifted out
        // is kept.
        const bool carry = (r.upper & kTopBit) != 0;
        r.upper = (r.upper << 1) | (r.lower >> 63);
        r.lower = (r.lower << 1) | ((numerator[bit / 64] >> (bit % 64)) & 1);
        // With carry set the true r exceeds the divisor, and the wrapping subtraction still gives
        // the right 128-bit difference.
        if (carry || !lessThan(r, divisor)) {
            r = subtract(r, divisor);
            q[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    quotient = Int128(q[0], q[1]);
    if (remainder != nullptr) {
        // The remainder is recomputed from quotient x divisor, which follows the multiply's
        // rounding.
        Int128 product = quotient;
        multiplyUnsigned128(product, divisor);
        *remainder = subtract(dividend, product);
    }
    // A set bit in q[2] means the quotient is 2^128 or more.
    return q[2] == 0;
}

bool divide128(Int128& quotient, const Int128& dividend, const Int128& divisor, Int128* remainder) {
    const bool negative = dividend.isNegative() != divisor.isNegative();
    Int128 q;
    Int128 r;
    bool fits = divideUnsigned128(q, magnitude(dividend), magnitude(divisor), &r);
    fits = fits && fitsSigned(q, negative);
    quotient = negative ? negate128(q) : q;
    // The remainder follows the dividend's sign, so -3 / 2 gives the quotient -1.5 and a negated
    // remainder.
    if (remainder != nullptr) {
        *remainder = dividend.isNegative() ? negate128(r) : r;
    }
    return fits;
}

void shift128(Int128& value, int count, bool fill) {
    // Besides saving work, this return prevents the shifts by 64 - count that count 0 would cause,
    // which C++ leaves undefined.
    if (count == 0) {
        return;
    }
    const bool ones = fill && value.isNegative();
    // Past 127 every bit leaves, and 64-bit shifts of 64 or more would be undefined.
    if (count > 127 || count < -127) {
        value = ones ? Int128(~std::uint64_t{0}, ~std::uint64_t{0}) : Int128();
        return;
    }
    if (count > 0) {
        const std::uint64_t fillWord = ones ? ~std::uint64_t{0} : 0;
        if (count >= 64) {
            const int n = count - 64;
            // n == 0 is separate because fillWord << 64 would be undefined. For example, count 68
            // gives lower = upper >> 4 with four fill bits on top.
            value.lower = n == 0 ? value.upper : (value.upper >> n) | (fillWord << (64 - n));
            value.upper = fillWord;
        } else {
            value.lower = (value.lower >> count) | (value.upper << (64 - count));
            value.upper = (value.upper >> count) | (fillWord << (64 - count));
        }
    } else {
        const int n = -count;
        if (n >= 64) {
            // From 64 on, the lower half's bits move wholly into the upper half.
            value.upper = value.lower << (n - 64);
            value.lower = 0;
        } else {
            value.upper = (value.upper << n) | (value.lower >> (64 - n));
            value.lower <<= n;
        }
    }
}

}  // namespace qv::cor
