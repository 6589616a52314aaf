/*
 * Drives ProberLife with made-up moments, so back-off and grace are checked to the millisecond
 * without sleeping. The cases cover repeated ends, a stop of a life in progress and a stop between
 * lives.
 */
#include "exporter/prober_life.h"

#include <gtest/gtest.h>

namespace echoprobe::exporter {
namespace {

using std::chrono::seconds;

TEST(ProberLife, BacksOffDoublingUpToTheLongestAndStartsAfreshAfterALongLife) {
  ProberLife life;
  Moment now{};
  life.Starting(now);
  life.Started(100);
  EXPECT_EQ(life.phase(), Phase::kRunning);
  const seconds expected[] = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                              seconds(16), seconds(32), seconds(60), seconds(60)};
  for (const seconds wait : expected) {
    SCOPED_TRACE(wait.count());
    // Each life lasts one second, far below kLongestBackOff, so no end in this loop resets the
    // back-off.
    now += seconds(1);
    life.Ended(now);
    EXPECT_EQ(life.phase(), Phase::kWaitingToRestart);
    EXPECT_EQ(life.restart_at(), now + wait);
    EXPECT_FALSE(life.RestartDue(now + wait - std::chrono::milliseconds(1)));
    EXPECT_TRUE(life.RestartDue(now + wait));
    now += wait;
    life.Starting(now);
    life.Started(101);
  }
  // The loop began eight lives; the one before it is the first and is not counted.
  EXPECT_EQ(life.restarts(), 8);
  // A life of the longest back-off or more: its end counts as a first one.
  now += kLongestBackOff;
  life.Ended(now);
  EXPECT_EQ(life.restart_at(), now + kFirstBackOff);
}

TEST(ProberLife, StopGivesTheGracePeriodAndEndsForGood) {
  struct Case {
    const char* name;
    bool started;
    bool ends_in_time;
  };
  for (const Case c : {Case{"running, ends", true, true}, Case{"running, hangs", true, false},
                       Case{"still starting", false, false}}) {
    SCOPED_TRACE(c.name);
    ProberLife life;
    Moment now = seconds(10);
    life.Starting(now);
    // Left out, the stop arrives in kStarting, which must get the same grace as a running life.
    if (c.started) life.Started(7);
    life.Stop(now);
    EXPECT_EQ(life.phase(), Phase::kStopping);
    EXPECT_EQ(life.NextDeadline(), now + kStopGrace);
    EXPECT_FALSE(life.GraceOver(now + kStopGrace - std::chrono::milliseconds(1)));
    if (c.ends_in_time) {
      life.Ended(now + seconds(1));
      // The stored deadline has been reached, but the phase is now kStopped, so it no longer
      // counts.
      EXPECT_FALSE(life.GraceOver(now + kStopGrace));
    } else {
      EXPECT_TRUE(life.GraceOver(now + kStopGrace));
      life.Ended(now + kStopGrace);
    }
    EXPECT_EQ(life.phase(), Phase::kStopped);
    EXPECT_FALSE(life.RestartDue(now + seconds(100)));
    EXPECT_EQ(life.NextDeadline(), std::nullopt);
  }
}

TEST(ProberLife, AStopWhileWaitingToRestartEndsAtOnce) {
  ProberLife life;
  life.Starting(Moment{});
  // An end without Started stands for a life that could not be started; its restart would be due
  // at two seconds.
  life.Ended(seconds(1));
  life.Stop(seconds(1));
  EXPECT_EQ(life.phase(), Phase::kStopped);
  EXPECT_FALSE(life.RestartDue(seconds(100)));
}

}  // namespace
}  // namespace echoprobe::exporter
