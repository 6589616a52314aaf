#include "echo/statistics.h"

#include <cmath>
#include <limits>

namespace echoprobe {
namespace {

constexpr int kLimbBits = 64;

// |value| for any value whose magnitude is below 2^127.
Uint128 Magnitude(Int128 value) {
  return value < 0 ? static_cast<Uint128>(-value) : static_cast<Uint128>(value);
}

// floor(sqrt(value)) taken in double, saturated to the int64 range (the root can reach 2^64).
std::int64_t SaturatedSquareRoot(Uint128 value) {
  const double root = std::sqrt(static_cast<double>(value));
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact in a double
  if (root >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(root);
}

}  // namespace

void SumOfSquares::Add(Uint128 term) {
  low_ += term;
  if (low_ < term) ++high_;  // the low half wrapped: carry into the high limb
}

Uint128 SumOfSquares::DividedBy(std::uint64_t divisor) const {
  // Long division one 64-bit limb at a time. Each partial dividend is (remainder << 64) | limb
  // with remainder < divisor, so it fits in 128 bits and its quotient in 64. The top limb's
  // quotient is 0 under the caller's guarantee, so only its remainder carries on.
  const Uint128 limbs[] = {static_cast<std::uint64_t>(low_ >> kLimbBits),
                           static_cast<std::uint64_t>(low_)};
  Uint128 remainder = high_ % divisor;
  Uint128 quotient = 0;
  for (Uint128 limb : limbs) {
    const Uint128 partial = (remainder << kLimbBits) | limb;
    quotient = (quotient << kLimbBits) | (partial / divisor);
    remainder = partial % divisor;
  }
  return quotient;
}

[[gnu::hot]] void Statistics::CountSent() { ++sent_; }

[[gnu::hot]] void Statistics::CountReply(std::int64_t round_trip) {
  ++received_;
  if (round_trip > max_round_trip_) max_round_trip_ = round_trip;

  // Welford's method in whole nanoseconds, every division rounding toward zero.
  //
  // Bounds: r and the old mean are int64, so d = r - old mean has |d| <= 2^64 - 1 and fits in
  // 128 bits. The step d / n has the sign of d and no larger magnitude, so the new mean lies
  // between the old mean and r (inclusive) and is again an int64. Hence r - new mean has the
  // sign of d (or is 0) and |r - new mean| <= |d|: the term (r - new mean) * (r - old mean) is
  // never negative and is at most (2^64 - 1)^2 < 2^128, an exact unsigned 128-bit product.
  // S is a sum of n such terms, so S < n * 2^128 (below 2^191 for any int64 count n) and
  // S / n < 2^128.
  const Int128 n = received_;
  const Int128 old_mean = mean_round_trip_;
  const Int128 d = round_trip - old_mean;
  const Int128 new_mean = old_mean + d / n;
  mean_round_trip_ = static_cast<std::int64_t>(new_mean);
  sum_of_squares_.Add(Magnitude(round_trip - new_mean) * Magnitude(d));

  standard_deviation_ =
      SaturatedSquareRoot(sum_of_squares_.DividedBy(static_cast<std::uint64_t>(received_)));
}

[[gnu::hot]] Snapshot Statistics::Take() const {
  Snapshot snapshot;
  snapshot.received = received_;
  snapshot.sent = sent_;
  // Before any request has gone out there is nothing to lose: 0 rather than 0 / 0.
  if (sent_ != 0) {
    const std::int64_t unanswered = sent_ - received_;
    snapshot.loss_percent = static_cast<double>(unanswered) / static_cast<double>(sent_) * 100;
  }
  snapshot.max_round_trip = max_round_trip_;
  snapshot.mean_round_trip = mean_round_trip_;
  snapshot.standard_deviation = standard_deviation_;
  return snapshot;
}

}  // namespace echoprobe
