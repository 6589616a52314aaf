#include "exporter/target_counts.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace echoprobe::exporter {

void TargetCounts::Start(Moment now) {
  End();
  running_ = true;
  failed_sends_ = 0;
  // The first request goes out just after the start, so one is surely out a second later.
  anchor_requests_ = 0;
  anchor_time_ = now;
}

void TargetCounts::Line(const ProbeLine& line, Moment now) {
  if (!running_) return;
  // A line whose loss no count reproduces still bounds the count from below.
  const std::int64_t sent = RequestsSent(line).value_or(line.replies) + failed_sends_;
  replies_ = std::max(replies_, replies_before_ + line.replies);
  requests_ = std::max(requests_, requests_before_ + sent);
  // Request sent+k goes out no later than k seconds after the line that counted `sent`.
  anchor_requests_ = sent;
  anchor_time_ = now;
}

void TargetCounts::SendFailed() {
  if (running_) ++failed_sends_;
}

void TargetCounts::Tick(Moment now) {
  if (!running_ || now < anchor_time_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - anchor_time_);
  requests_ = std::max(requests_, requests_before_ + anchor_requests_ + seconds.count());
}

void TargetCounts::End() {
  running_ = false;
  replies_before_ = replies_;
  requests_before_ = requests_;
}

}  // namespace echoprobe::exporter
