/*
 * Moves the record of a prober through its phases from the events and times its caller reports; it
 * reads no clock itself. An end outside a stop fixes a restart time, and the next Starting begins
 * another life from there.
 */
#include "exporter/prober_life.h"

#include <algorithm>

namespace echoprobe::exporter {

void ProberLife::Starting(Moment now) {
  if (started_before_) ++restarts_;
  started_before_ = true;
  phase_ = Phase::kStarting;
  pid_ = -1;
  started_at_ = now;
}

void ProberLife::Started(pid_t pid) {
  pid_ = pid;
  // A stop asked before this report keeps its phase; just the pid is noted.
  if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
}

void ProberLife::Ended(Moment now) {
  pid_ = -1;
  if (phase_ == Phase::kStopping || phase_ == Phase::kStopped) {
    phase_ = Phase::kStopped;
    return;
  }
  if (now - started_at_ >= kLongestBackOff) back_off_ = kFirstBackOff;
  restart_at_ = now + back_off_;
  // Doubled after use: quick ends wait 1, 2, 4, 8, 16, 32, then 60 s, as 64 is cut.
  back_off_ = std::min(back_off_ * 2, kLongestBackOff);
  phase_ = Phase::kWaitingToRestart;
}

void ProberLife::Stop(Moment now) {
  if (phase_ == Phase::kStopping || phase_ == Phase::kStopped) return;
  if (phase_ == Phase::kWaitingToRestart) {
    phase_ = Phase::kStopped;
    return;
  }
  phase_ = Phase::kStopping;
  grace_deadline_ = now + kStopGrace;
}

bool ProberLife::RestartDue(Moment now) const {
  return phase_ == Phase::kWaitingToRestart && now >= restart_at_;
}

bool ProberLife::GraceOver(Moment now) const {
  return phase_ == Phase::kStopping && now >= grace_deadline_;
}

std::optional<Moment> ProberLife::NextDeadline() const {
  if (phase_ == Phase::kWaitingToRestart) return restart_at_;
  if (phase_ == Phase::kStopping) return grace_deadline_;
  return std::nullopt;
}

}  // namespace echoprobe::exporter
