#pragma once

#include <chrono>
#include <cstdint>

#include "exporter/probe_line.h"

namespace echoprobe::exporter {

// A point on the exporter's monotonic clock.
using Moment = std::chrono::steady_clock::duration;

// The reply and request counts of one target over all the lives of its probe. The probe
// sends a request at its start and then one a second, but writes a line only for a reply, so
// between lines the request count is carried on by the clock: a lower bound of what has gone
// out, which the next line's exact count replaces. A request the probe failed to send (it
// logs the failure and sends the same request again a second later, uncounted) is counted
// here all the same, as a request that went unanswered. Neither count ever goes down.
class TargetCounts {
 public:
  // A probe for the target was started at `now`.
  void Start(Moment now);
  // The running probe wrote `line` at `now`.
  void Line(const ProbeLine& line, Moment now);
  // The running probe logged a request it failed to send.
  void SendFailed();
  // The clock reached `now`: count the requests that must have gone out since.
  void Tick(Moment now);
  // The running probe ended.
  void End();

  std::int64_t replies() const { return replies_; }
  std::int64_t requests() const { return requests_; }

 private:
  bool running_ = false;
  std::int64_t replies_before_ = 0;  // counted by earlier lives of the probe
  std::int64_t requests_before_ = 0;
  std::int64_t failed_sends_ = 0;     // in this life, which the probe's own count leaves out
  std::int64_t anchor_requests_ = 0;  // known sent or tried by anchor_time_ in this life
  Moment anchor_time_{};
  std::int64_t replies_ = 0;
  std::int64_t requests_ = 0;
};

}  // namespace echoprobe::exporter
