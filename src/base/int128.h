#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace echoprobe {

// An unsigned 128-bit integer made of two 64-bit halves, for compilers that have no native
// one (GCC on 32-bit ARM). It has only the operations the statistics use, each giving exactly
// the result of unsigned __int128: arithmetic wraps modulo 2^128, division truncates.
class PortableUint128 {
 public:
  constexpr PortableUint128() = default;
  // Any integer, converted as to unsigned __int128: a negative value wraps modulo 2^128.
  template <std::integral T>
  constexpr PortableUint128(T value)  // NOLINT(google-explicit-constructor): as the native type
      : high_(SignFill(value)), low_(static_cast<std::uint64_t>(value)) {}
  static constexpr PortableUint128 FromHalves(std::uint64_t high, std::uint64_t low) {
    PortableUint128 value;
    value.high_ = high;
    value.low_ = low;
    return value;
  }

  constexpr std::uint64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }

  // The value modulo 2^N for an N-bit integer type, as a native conversion gives it.
  template <std::integral T>
  explicit constexpr operator T() const {
    return static_cast<T>(low_);
  }
  // The nearest double, ties to even, as a native conversion rounds.
  explicit operator double() const {
    if (high_ == 0) return static_cast<double>(low_);
    // Keep the top 64 bits and fold every bit below them into the lowest one (sticky), so
    // the one rounding from 64 bits to the double's 53 still sees whether a tie is exact.
    const int shift = 64 - std::countl_zero(high_);
    const PortableUint128 dropped = *this << (128 - shift);
    const std::uint64_t top = (*this >> shift).low_ | (dropped == 0 ? 0 : 1);
    return std::ldexp(static_cast<double>(top), shift);
  }

  friend constexpr bool operator==(PortableUint128, PortableUint128) = default;
  friend constexpr std::strong_ordering operator<=>(PortableUint128, PortableUint128) = default;

  friend constexpr PortableUint128 operator~(PortableUint128 a) {
    return FromHalves(~a.high_, ~a.low_);
  }
  friend constexpr PortableUint128 operator|(PortableUint128 a, PortableUint128 b) {
    return FromHalves(a.high_ | b.high_, a.low_ | b.low_);
  }
  friend constexpr PortableUint128 operator<<(PortableUint128 a, int shift) {
    if (shift == 0) return a;
    if (shift >= 64) return FromHalves(a.low_ << (shift - 64), 0);
    return FromHalves((a.high_ << shift) | (a.low_ >> (64 - shift)), a.low_ << shift);
  }
  friend constexpr PortableUint128 operator>>(PortableUint128 a, int shift) {
    if (shift == 0) return a;
    if (shift >= 64) return FromHalves(0, a.high_ >> (shift - 64));
    return FromHalves(a.high_ >> shift, (a.low_ >> shift) | (a.high_ << (64 - shift)));
  }
  friend constexpr PortableUint128 operator+(PortableUint128 a, PortableUint128 b) {
    const std::uint64_t low = a.low_ + b.low_;
    return FromHalves(a.high_ + b.high_ + (low < a.low_ ? 1 : 0), low);
  }
  friend constexpr PortableUint128 operator-(PortableUint128 a, PortableUint128 b) {
    return FromHalves(a.high_ - b.high_ - (a.low_ < b.low_ ? 1 : 0), a.low_ - b.low_);
  }
  friend constexpr PortableUint128 operator*(PortableUint128 a, PortableUint128 b) {
    // The cross products land wholly above bit 64 or beyond bit 128, so only their low
    // halves count.
    const PortableUint128 low = MultiplyWide(a.low_, b.low_);
    return FromHalves(low.high_ + a.high_ * b.low_ + a.low_ * b.high_, low.low_);
  }
  friend constexpr PortableUint128 operator/(PortableUint128 a, PortableUint128 b) {
    PortableUint128 remainder;
    return Divide(a, b, remainder);
  }
  friend constexpr PortableUint128 operator%(PortableUint128 a, PortableUint128 b) {
    PortableUint128 remainder;
    Divide(a, b, remainder);
    return remainder;
  }
  constexpr PortableUint128& operator+=(PortableUint128 b) { return *this = *this + b; }

 private:
  template <std::integral T>
  static constexpr std::uint64_t SignFill(T value) {
    if constexpr (std::is_signed_v<T>) return value < 0 ? ~std::uint64_t{0} : 0;
    return 0;
  }
  // The full 128-bit product of two 64-bit values, from four 32-bit products.
  static constexpr PortableUint128 MultiplyWide(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMask = 0xffff'ffff;
    const std::uint64_t p00 = (a & kMask) * (b & kMask);
    const std::uint64_t p01 = (a & kMask) * (b >> 32);
    const std::uint64_t p10 = (a >> 32) * (b & kMask);
    const std::uint64_t p11 = (a >> 32) * (b >> 32);
    const std::uint64_t middle = (p00 >> 32) + (p01 & kMask) + (p10 & kMask);  // < 3 * 2^32
    return FromHalves(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                      (middle << 32) | (p00 & kMask));
  }
  // The quotient, truncated, with the remainder left in `remainder`.
  static constexpr PortableUint128 Divide(PortableUint128 dividend, PortableUint128 divisor,
                                          PortableUint128& remainder);
  static constexpr std::uint64_t DivideNarrow(std::uint64_t high, std::uint64_t low,
                                              std::uint64_t divisor, std::uint64_t& remainder);

  std::uint64_t high_ = 0;  // declared first, so that the defaulted ordering is numeric
  std::uint64_t low_ = 0;
};

// (high * 2^64 + low) / divisor for high < divisor, so that the quotient fits in 64 bits:
// long division in base 2^32 with the divisor shifted until its top bit is set, each
// quotient digit estimated from the top digits and corrected at most twice.
constexpr std::uint64_t PortableUint128::DivideNarrow(std::uint64_t high, std::uint64_t low,
                                                      std::uint64_t divisor,
                                                      std::uint64_t& remainder) {
  constexpr std::uint64_t kBase = std::uint64_t{1} << 32;
  const int shift = std::countl_zero(divisor);
  divisor <<= shift;
  const std::uint64_t divisor_high = divisor >> 32;
  const std::uint64_t divisor_low = divisor & (kBase - 1);
  const std::uint64_t top = shift == 0 ? high : (high << shift) | (low >> (64 - shift));
  const std::uint64_t bottom = low << shift;
  const std::uint64_t digits[] = {bottom >> 32, bottom & (kBase - 1)};

  std::uint64_t partial = top;  // below the shifted divisor throughout
  std::uint64_t quotient = 0;
  for (std::uint64_t digit : digits) {
    std::uint64_t estimate = partial / divisor_high;
    std::uint64_t rest = partial - estimate * divisor_high;
    // The first test keeps the product below 2^64 in the second.
    while (estimate >= kBase || estimate * divisor_low > kBase * rest + digit) {
      --estimate;
      rest += divisor_high;
      if (rest >= kBase) break;
    }
    partial = partial * kBase + digit - estimate * divisor;  // exact modulo 2^64
    quotient = quotient * kBase + estimate;
  }
  remainder = partial >> shift;
  return quotient;
}

constexpr PortableUint128 PortableUint128::Divide(PortableUint128 dividend, PortableUint128 divisor,
                                                  PortableUint128& remainder) {
  if (divisor.high_ == 0) {
    const std::uint64_t narrow = divisor.low_;
    std::uint64_t narrow_remainder = 0;
    const std::uint64_t low =
        DivideNarrow(dividend.high_ % narrow, dividend.low_, narrow, narrow_remainder);
    remainder = narrow_remainder;
    return FromHalves(dividend.high_ / narrow, low);
  }
  // A divisor of 2^64 or more leaves a quotient below 2^64: one bit at a time, from the
  // divisor lined up under the dividend's top bit.
  remainder = dividend;
  if (dividend < divisor) return 0;
  const int shift = std::countl_zero(divisor.high_) - std::countl_zero(dividend.high_);
  PortableUint128 shifted = divisor << shift;
  PortableUint128 quotient = 0;
  for (int bit = shift; bit >= 0; --bit) {
    quotient = quotient << 1;
    if (remainder >= shifted) {
      remainder = remainder - shifted;
      quotient = quotient | 1;
    }
    shifted = shifted >> 1;
  }
  return quotient;
}

// A signed 128-bit integer in two's complement over PortableUint128, with the same scope:
// the results of __int128 wherever those are defined; division truncates toward zero.
class PortableInt128 {
 public:
  constexpr PortableInt128() = default;
  // Any integer, converted as to __int128.
  template <std::integral T>
  constexpr PortableInt128(T value)  // NOLINT(google-explicit-constructor): as the native type
      : PortableInt128(PortableUint128(value)) {}
  // The same 128 bits read as signed, as a native conversion does.
  explicit constexpr PortableInt128(PortableUint128 bits)
      : high_(static_cast<std::int64_t>(bits.high())), low_(bits.low()) {}

  // The same 128 bits read as unsigned.
  explicit constexpr operator PortableUint128() const {
    return PortableUint128::FromHalves(static_cast<std::uint64_t>(high_), low_);
  }
  // The value modulo 2^N for an N-bit integer type, as a native conversion gives it.
  template <std::integral T>
  explicit constexpr operator T() const {
    return static_cast<T>(low_);
  }

  friend constexpr bool operator==(PortableInt128, PortableInt128) = default;
  friend constexpr std::strong_ordering operator<=>(PortableInt128, PortableInt128) = default;

  friend constexpr PortableInt128 operator-(PortableInt128 a) {
    return PortableInt128(PortableUint128(0) - PortableUint128(a));
  }
  friend constexpr PortableInt128 operator+(PortableInt128 a, PortableInt128 b) {
    return PortableInt128(PortableUint128(a) + PortableUint128(b));
  }
  friend constexpr PortableInt128 operator-(PortableInt128 a, PortableInt128 b) {
    return PortableInt128(PortableUint128(a) - PortableUint128(b));
  }
  friend constexpr PortableInt128 operator/(PortableInt128 a, PortableInt128 b) {
    const PortableUint128 quotient = Magnitude(a) / Magnitude(b);
    return (a < 0) != (b < 0) ? -PortableInt128(quotient) : PortableInt128(quotient);
  }

 private:
  // |value| as unsigned, exact even for -2^127.
  static constexpr PortableUint128 Magnitude(PortableInt128 value) {
    return value < 0 ? PortableUint128(-value) : PortableUint128(value);
  }

  std::int64_t high_ = 0;  // declared first, so that the defaulted ordering is numeric
  std::uint64_t low_ = 0;
};

// 128-bit integers: wide enough for any difference, sum or square of two int64 values. The
// compiler's own where it has one (a GCC extension, hence the marker that keeps -Wpedantic
// quiet), so that those builds run native code; the portable pair elsewhere, with the same
// results bit for bit.
#ifdef __SIZEOF_INT128__
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;
#else
using Int128 = PortableInt128;
using Uint128 = PortableUint128;
#endif

}  // namespace echoprobe
