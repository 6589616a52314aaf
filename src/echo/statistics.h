#pragma once

#include <cstdint>

#include "base/int128.h"

namespace echoprobe {

// A copy of the session's figures at one moment; durations in nanoseconds.
struct Snapshot {
  std::int64_t received = 0;
  std::int64_t sent = 0;
  double loss_percent = 0;  // (sent - received) / sent * 100
  std::int64_t max_round_trip = 0;
  std::int64_t mean_round_trip = 0;
  std::int64_t standard_deviation = 0;
};

// An exact non-negative sum of 128-bit terms in 192 bits: wide enough for up to 2^64 terms.
class SumOfSquares {
 public:
  // Adds `term` exactly.
  void Add(Uint128 term);
  // The sum divided by `divisor` (not 0), rounded toward zero; the caller guarantees that the
  // quotient is below 2^128, which holds whenever the sum has at most `divisor` terms.
  Uint128 DividedBy(std::uint64_t divisor) const;

 private:
  Uint128 low_ = 0;         // bits 0 to 127
  std::uint64_t high_ = 0;  // bits 128 to 191
};

// The running counters and round-trip figures of one echo session.
//
// Not locked: the session updates and reads it only from its one event loop, which also calls
// the reply handler, so no update can run alongside a snapshot.
class Statistics {
 public:
  // One more request written.
  void CountSent();
  // One more reply counted, with its round-trip time in nanoseconds.
  void CountReply(std::int64_t round_trip);
  // The figures now, with the loss percentage worked out from the two counters.
  Snapshot Take() const;

  std::int64_t received() const { return received_; }
  std::int64_t sent() const { return sent_; }

 private:
  std::int64_t received_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t max_round_trip_ = 0;
  std::int64_t mean_round_trip_ = 0;
  std::int64_t standard_deviation_ = 0;
  SumOfSquares sum_of_squares_;  // Welford's S, in square nanoseconds
};

}  // namespace echoprobe
