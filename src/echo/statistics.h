#pragma once

#include <cstdint>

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

// The running counters and round-trip figures of one echo session.
class Statistics {
 public:
  // One more request written.
  void CountSent();
  // One more reply counted, with its round-trip time in nanoseconds.
  void CountReply(std::int64_t round_trip);
  Snapshot Take() const;
};

}  // namespace echoprobe
