#include "exporter/target_tally.h"

namespace echoprobe::exporter {

void TargetTally::StartSession(Moment now, std::chrono::nanoseconds interval) {
  session_start_ = now;
  interval_ = interval;
  session_tried_ = 0;
  session_sent_ = 0;
  session_replies_ = 0;
  session_duplicates_ = 0;
}

Verdict TargetTally::Take(const Record& record, Moment now) {
  switch (record.kind) {
    case RecordKind::kSent:
    case RecordKind::kSendFailed:
      return TakeRequest(record, now);
    case RecordKind::kReply:
      if (session_replies_ >= session_sent_) return Verdict::kRefused;
      ++session_replies_;
      ++replies_;
      if ((record.flags & kLateFlag) != 0) ++late_;
      return Verdict::kCounted;
    case RecordKind::kDuplicate:
      if (record.value != session_duplicates_ + 1) return Verdict::kRefused;
      ++session_duplicates_;
      ++duplicates_;
      return Verdict::kCounted;
    case RecordKind::kSocketMissing:
    case RecordKind::kReceiveFailed:
      return Verdict::kCounted;
  }
  return Verdict::kRefused;
}

Verdict TargetTally::TakeRequest(const Record& record, Moment now) {
  // The first request goes out within one interval of the start and one follows each
  // interval; one more allows for the two clocks' readings being taken apart.
  const std::int64_t allowed = (now - session_start_) / interval_ + 2;
  if (record.value != session_tried_ + 1 || record.value > allowed) return Verdict::kRefused;
  ++session_tried_;
  ++requests_;
  if (record.kind == RecordKind::kSent) ++session_sent_;
  return Verdict::kCounted;
}

}  // namespace echoprobe::exporter
