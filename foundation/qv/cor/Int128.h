// 128-bit two's-complement arithmetic in 64.64 fixed point, written with 32-bit limbs so that it
// needs no compiler-specific 128-bit type. The time conversions use it for absolute times and
// unit factors.
#pragma once

#include <cstdint>

namespace qv::cor {

// A 128-bit number as two 64-bit halves, lower half first. Read as 64.64 fixed point, the upper
// half is the whole part (for a negative value its floor, in two's complement) and the lower half
// the binary fraction in units of 2^-64. The signed functions read it as two's complement.
struct Int128 {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;

    constexpr Int128() = default;
    constexpr Int128(std::uint64_t lowerHalf, std::uint64_t upperHalf) : lower(lowerHalf), upper(upperHalf) {}

    // The fixed-point number `whole` + `fraction` * 2^-64.
    static constexpr Int128 fromParts(std::int64_t whole, std::uint64_t fraction = 0) {
        return Int128(fraction, static_cast<std::uint64_t>(whole));
    }

    constexpr std::int64_t whole() const { return static_cast<std::int64_t>(upper); }
    constexpr bool isNegative() const { return (upper >> 63) != 0; }
    constexpr bool isZero() const { return lower == 0 && upper == 0; }

    friend constexpr bool operator==(const Int128& a, const Int128& b) {
        return a.lower == b.lower && a.upper == b.upper;
    }
    friend constexpr bool operator!=(const Int128& a, const Int128& b) { return !(a == b); }
};

// Two's-complement negation (the most negative value stays as it is).
Int128 negate128(const Int128& value);

// a = a x b in 64.64 fixed point: the exact product, rounded to the nearest 2^-64 with halves
// going away from zero. Returns false, leaving the low 128 bits of the rounded product in `a`,
// when the product does not fit (unsigned: 2^128 or more; signed: outside [-2^127, 2^127 - 1]).
bool multiply128(Int128& a, const Int128& b);
bool multiplyUnsigned128(Int128& a, const Int128& b);

// quotient = dividend / divisor in 64.64 fixed point (dividend x 2^64 / divisor, truncated toward
// zero) and, when asked for, remainder = dividend - quotient x divisor (the product taken by the
// multiplication above). The signed form divides the magnitudes, negates the quotient when exactly
// one operand is negative and the remainder when the dividend is. Returns false when the quotient
// does not fit (its low 128 bits are left in `quotient`), and for a zero divisor, which gives
// quotient 0 and the dividend as remainder.
bool divide128(Int128& quotient, const Int128& dividend, const Int128& divisor, Int128* remainder = nullptr);
bool divideUnsigned128(Int128& quotient, const Int128& dividend, const Int128& divisor,
                       Int128* remainder = nullptr);

// Shifts right by a positive count and left by a negative one. A right shift fills with copies of
// the sign bit when `fill` is set and the value is negative, with zeros otherwise. A count beyond
// 127 in either direction gives 0, or all ones when `fill` is set and the value is negative.
void shift128(Int128& value, int count, bool fill);

}  // namespace qv::cor
