#include "base/int128.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace echoprobe {
namespace {

// The compiler's own 128-bit integers are the oracle; where it has none (32-bit ARM) the
// statistics tests, with their exact figures, check the portable pair instead.
#ifdef __SIZEOF_INT128__

__extension__ typedef unsigned __int128 NativeUint;
__extension__ typedef __int128 NativeInt;

NativeUint Native(PortableUint128 value) {
  return (static_cast<NativeUint>(value.high()) << 64) | value.low();
}
NativeInt Native(PortableInt128 value) {
  return static_cast<NativeInt>(Native(static_cast<PortableUint128>(value)));
}
PortableUint128 Portable(NativeUint value) {
  return PortableUint128::FromHalves(static_cast<std::uint64_t>(value >> 64),
                                     static_cast<std::uint64_t>(value));
}

std::string Hex(NativeUint value) {
  char text[40];
  std::snprintf(text, sizeof text, "%016llx:%016llx", static_cast<unsigned long long>(value >> 64),
                static_cast<unsigned long long>(value));
  return text;
}

constexpr NativeUint kOne = 1;
constexpr NativeUint kMax = ~NativeUint{0};

// Values at every boundary the halves, the 32-bit digits of the division and the double's
// 53-bit rounding have: powers of two and their neighbours, sign bits, and ties.
std::vector<NativeUint> EdgeValues() {
  std::vector<NativeUint> values = {
      0,
      1,
      2,
      3,
      5,
      0xffff'ffff,
      kOne << 32,
      (kOne << 32) + 1,
      (kOne << 63) - 1,
      kOne << 63,
      (kOne << 64) - 1,
      kOne << 64,
      (kOne << 64) + 1,
      (kOne << 64) + (kOne << 11),      // halfway between two doubles: ties to even
      (kOne << 64) + (kOne << 12) * 3,  // halfway, rounding up to even
      (kOne << 64) + (kOne << 11) + 1,  // just above halfway
      ((kOne << 53) + 1) << 64 | 1,     // a tie broken only by the lowest bit
      ((kOne << 53) + 1) << 64,         // an exact tie 64 bits down
      kOne << 96,
      (kOne << 96) - 1,
      (kOne << 127) - 1,
      kOne << 127,
      (kOne << 127) + 1,
      kMax - (kMax >> 64),  // 2^128 - 2^64
      kMax - 1,
      kMax,
      NativeUint{0x8000'0000'0000'0001} << 64 | 0x8000'0000'0000'0001,
      NativeUint{0xffff'ffff'0000'0000} << 64 | 0xffff'ffff'0000'0000,
      NativeUint{0x0000'0001'ffff'ffff} << 64 | 0xffff'fffe'0000'0000,
  };
  for (std::size_t i = 0, size = values.size(); i < size; ++i) values.push_back(-values[i]);
  return values;
}

// A value of random length with random bits, so that the sweep reaches divisors of every
// size and long runs of equal bits, which uniform 128-bit values almost never give.
NativeUint RandomValue(std::mt19937_64& engine) {
  const NativeUint bits = (static_cast<NativeUint>(engine()) << 64) | engine();
  const unsigned length = engine() % 129;
  NativeUint value = length == 128 ? bits : bits & ((kOne << length) - 1);
  if (engine() % 4 == 0) value |= NativeUint{engine() % 2 == 0 ? 0 : kMax} << length % 128;
  return value;
}

// Every operation of the portable pair on `a` and `b`, against the native result.
void ExpectSameAsNative(NativeUint a, NativeUint b) {
  SCOPED_TRACE(Hex(a) + " and " + Hex(b));
  const PortableUint128 x = Portable(a);
  const PortableUint128 y = Portable(b);
  EXPECT_EQ(Hex(Native(x + y)), Hex(a + b)) << "+";
  EXPECT_EQ(Hex(Native(x - y)), Hex(a - b)) << "-";
  EXPECT_EQ(Hex(Native(x * y)), Hex(a * b)) << "*";
  EXPECT_EQ(Hex(Native(x | y)), Hex(a | b)) << "|";
  EXPECT_EQ(x < y, a < b);
  EXPECT_EQ(x == y, a == b);
  if (b != 0) {
    EXPECT_EQ(Hex(Native(x / y)), Hex(a / b)) << "/";
    EXPECT_EQ(Hex(Native(x % y)), Hex(a % b)) << "%";
  }
  const int shift = static_cast<int>(b % 128);
  EXPECT_EQ(Hex(Native(x << shift)), Hex(a << shift)) << "<< " << shift;
  EXPECT_EQ(Hex(Native(x >> shift)), Hex(a >> shift)) << ">> " << shift;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<double>(x)),
            std::bit_cast<std::uint64_t>(static_cast<double>(a)))
      << "to double";
  EXPECT_EQ(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(a));

  const auto p = static_cast<PortableInt128>(x);
  const auto q = static_cast<PortableInt128>(y);
  const auto m = static_cast<NativeInt>(a);
  const auto n = static_cast<NativeInt>(b);
  EXPECT_EQ(Hex(static_cast<NativeUint>(Native(p + q))), Hex(a + b)) << "signed +";
  EXPECT_EQ(Hex(static_cast<NativeUint>(Native(p - q))), Hex(a - b)) << "signed -";
  EXPECT_EQ(Hex(static_cast<NativeUint>(Native(-p))), Hex(-a)) << "signed unary -";
  EXPECT_EQ(p < q, m < n);
  // Dividing the least value by -1 overflows, which the native type leaves undefined.
  if (n != 0 && !(n == -1 && a == kOne << 127)) {
    EXPECT_EQ(Hex(static_cast<NativeUint>(Native(p / q))), Hex(static_cast<NativeUint>(m / n)))
        << "signed /";
  }
  EXPECT_EQ(static_cast<std::int64_t>(p), static_cast<std::int64_t>(m));
}

TEST(PortableInt128, MatchesNativeOnEveryPairOfEdgeValues) {
  const std::vector<NativeUint> values = EdgeValues();
  for (NativeUint a : values) {
    for (NativeUint b : values) ExpectSameAsNative(a, b);
  }
}

TEST(PortableInt128, MatchesNativeOnASeededRandomSweep) {
  std::mt19937_64 engine(20261221);
  for (int i = 0; i < 200'000 && !HasFailure(); ++i) {
    ExpectSameAsNative(RandomValue(engine), RandomValue(engine));
  }
}

TEST(PortableInt128, ConvertsIntegersAsTheNativeTypeDoes) {
  const std::int64_t signed_values[] = {0, 1, -1, INT64_MIN, INT64_MAX};
  for (std::int64_t value : signed_values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Hex(Native(PortableUint128(value))), Hex(static_cast<NativeUint>(value)));
    EXPECT_EQ(Hex(static_cast<NativeUint>(Native(PortableInt128(value)))),
              Hex(static_cast<NativeUint>(static_cast<NativeInt>(value))));
  }
  EXPECT_EQ(Hex(Native(PortableUint128(UINT64_MAX))), Hex(UINT64_MAX));
}

// The statistics' own steps, with operands in the ranges they have there: the Welford step
// d / n with |d| < 2^64 and a positive count, and the deviation sqrt(S / n) in double.
TEST(PortableInt128, GivesTheStatisticsTheSameStepsAndDeviation) {
  std::mt19937_64 engine(21);
  for (int i = 0; i < 200'000 && !HasFailure(); ++i) {
    const auto count = static_cast<std::int64_t>(engine() >> (1 + engine() % 63)) | 1;
    const NativeInt d = static_cast<NativeInt>(static_cast<std::int64_t>(engine())) -
                        static_cast<std::int64_t>(engine());
    SCOPED_TRACE(Hex(static_cast<NativeUint>(d)) + " over " + std::to_string(count));
    EXPECT_EQ(static_cast<std::int64_t>(PortableInt128(Portable(static_cast<NativeUint>(d))) /
                                        PortableInt128(count)),
              static_cast<std::int64_t>(d / count));

    const NativeUint sum = RandomValue(engine);
    const auto divisor = static_cast<std::uint64_t>(count);
    const PortableUint128 portable_quotient = Portable(sum) / divisor;
    const NativeUint native_quotient = sum / divisor;
    const double portable = std::sqrt(static_cast<double>(portable_quotient));
    const double native = std::sqrt(static_cast<double>(native_quotient));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(portable), std::bit_cast<std::uint64_t>(native));
  }
}

#endif  // __SIZEOF_INT128__

}  // namespace
}  // namespace echoprobe
