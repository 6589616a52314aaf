#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "exporter/target_tally.h"

namespace echoprobe::exporter {

// The longest wait before a prober that ended is started again, and how long a prober must
// have run for its next end to count as a first one again.
inline constexpr std::chrono::seconds kLongestBackOff{60};
inline constexpr std::chrono::seconds kFirstBackOff{1};
// How long a prober has to end once asked to, before it is killed.
inline constexpr std::chrono::seconds kStopGrace{5};

// Where the prober's life stands.
enum class Phase {
  kStarting,          // asked of the keeper, not yet reported started
  kRunning,           // running with the pid given
  kWaitingToRestart,  // ended; started again at restart_at()
  kStopping,          // asked to end; killed at grace_deadline()
  kStopped,           // ended for good
};

// The supervisor's record of the prober's lives: one explicit phase, the back-off between
// lives and the grace of a stop, all on the clock the caller passes in.
class ProberLife {
 public:
  Phase phase() const { return phase_; }
  pid_t pid() const { return pid_; }
  Moment restart_at() const { return restart_at_; }
  Moment grace_deadline() const { return grace_deadline_; }
  // How many lives were started after the first.
  int restarts() const { return restarts_; }

  // A life was asked for at `now`.
  void Starting(Moment now);
  // The keeper reports that life started as `pid`.
  void Started(pid_t pid);
  // The life ended at `now` (or could not be started): restarted after the back-off, unless
  // it was being stopped. The back-off doubles with each end up to kLongestBackOff, and goes
  // back to kFirstBackOff after a life that ran that long.
  void Ended(Moment now);
  // Asked to stop at `now`: a running life has until now + kStopGrace.
  void Stop(Moment now);

  // A restart is due at `now`.
  bool RestartDue(Moment now) const;
  // The stop's grace has run out at `now`, with the life still there.
  bool GraceOver(Moment now) const;
  // The next moment at which RestartDue or GraceOver may change.
  std::optional<Moment> NextDeadline() const;

 private:
  Phase phase_ = Phase::kStopped;
  pid_t pid_ = -1;
  bool started_before_ = false;
  int restarts_ = 0;
  Moment started_at_{};
  Moment restart_at_{};
  Moment grace_deadline_{};
  std::chrono::seconds back_off_ = kFirstBackOff;
};

}  // namespace echoprobe::exporter
