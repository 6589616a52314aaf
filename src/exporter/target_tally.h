#pragma once

#include <chrono>
#include <cstdint>

#include "exporter/moment.h"
#include "exporter/prober_protocol.h"

namespace echoprobe::exporter {

// What a record from the prober does to a target's figures.
enum class Verdict {
  kCounted,
  kRefused,  // impossible for the prober to have written: counted as an error, nothing else
};

// The figures of one target over every session the prober ran for it, and the check of each
// record against what the session can have done: its requests are numbered one after the
// other and cannot come faster than its interval allows, a reply answers a request sent, and
// the core's duplicate count only grows by one. The prober is confined, but it reads what
// the network sends; a record that breaks these rules is refused rather than believed.
class TargetTally {
 public:
  // A new session for the target, with requests every `interval`, started at `now`.
  void StartSession(Moment now, std::chrono::nanoseconds interval);

  // Checks and counts `record` (of this target) at `now`.
  Verdict Take(const Record& record, Moment now);

  std::int64_t requests() const { return requests_; }
  std::int64_t replies() const { return replies_; }
  std::int64_t duplicates() const { return duplicates_; }
  std::int64_t late() const { return late_; }

 private:
  Verdict TakeRequest(const Record& record, Moment now);

  Moment session_start_{};
  std::chrono::nanoseconds interval_{std::chrono::seconds(1)};
  std::int64_t session_tried_ = 0;
  std::int64_t session_sent_ = 0;
  std::int64_t session_replies_ = 0;
  std::int64_t session_duplicates_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t replies_ = 0;
  std::int64_t duplicates_ = 0;
  std::int64_t late_ = 0;
};

}  // namespace echoprobe::exporter
