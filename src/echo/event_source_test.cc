#include "echo/event_source.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "base/file_descriptor.h"

namespace echoprobe {
namespace {

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// A pipe stands in for the socket.
struct Watched {
  Watched() {
    int ends[2] = {-1, -1};
    if (pipe(ends) == 0) {
      reading = FileDescriptor(ends[0]);
      writing = FileDescriptor(ends[1]);
    }
  }
  FileDescriptor reading;
  FileDescriptor writing;
};

TEST(LinuxEventSource, WakesForAPassedDeadlineAndForAWaitingMessage) {
  const Watched pipe;
  ASSERT_GE(pipe.reading.get(), 0);
  LinuxEventSource events = LinuxEventSource::Create(pipe.reading.get());

  const std::int64_t now = events.MonotonicNow();
  EXPECT_EQ(events.WaitUntil(now - kSecond), false);
  EXPECT_EQ(events.WaitUntil(0), false);  // the clock's start

  // No deadline: only the message can end the wait.
  ASSERT_EQ(write(pipe.writing.get(), "x", 1), 1);
  EXPECT_EQ(events.WaitUntil(std::nullopt), true);
  // A deadline far away does not hold back a waiting message either, nor a passed one.
  EXPECT_EQ(events.WaitUntil(now + 3600 * kSecond), true);
  EXPECT_EQ(events.WaitUntil(now - kSecond), true);
}

TEST(LinuxEventSource, ReachesAFutureDeadlineByAskingAgain) {
  const Watched pipe;
  ASSERT_GE(pipe.reading.get(), 0);
  LinuxEventSource events = LinuxEventSource::Create(pipe.reading.get());
  for (const std::int64_t wait : {kMillisecond, 30 * kMillisecond}) {
    SCOPED_TRACE(wait);
    const std::int64_t deadline = events.MonotonicNow() + wait;
    // A wake-up inside the kernel's timer slack may come before the deadline; never one with
    // a message, as none waits.
    int wakes = 0;
    while (events.MonotonicNow() < deadline) {
      ASSERT_EQ(events.WaitUntil(deadline), false);
      ASSERT_LT(++wakes, 100) << "the wait does not sleep";
    }
  }
}

TEST(LatestWakeTimeout, WakesByTheDeadlineWithTheSlackAdded) {
  for (const std::int64_t divisor : {kSlackDivisor, kNicedSlackDivisor}) {
    for (const std::int64_t remaining : {std::int64_t{0}, std::int64_t{1}, 999 * std::int64_t{1000},
                                         kMillisecond, 30 * kMillisecond, kSecond}) {
      SCOPED_TRACE(testing::Message() << divisor << " " << remaining);
      const std::int64_t timeout = LatestWakeTimeout(remaining, divisor);
      EXPECT_LE(timeout + timeout / divisor, remaining);
      // No more than a nanosecond a divisor short of it: the slack is all that is given up.
      EXPECT_LE(remaining - (timeout + timeout / divisor), divisor);
    }
  }
  EXPECT_EQ(LatestWakeTimeout(kSecond, kNoSlack), kSecond);
  EXPECT_EQ(LatestWakeTimeout(0, kNoSlack), 0);
}

// Runs `body` on a thread of its own, whose scheduling settings it may change.
template <typename Body>
void OnOwnThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// The slack divisor of the calling thread by what the kernel reports of it: none under a
// real-time policy or with a timer slack of 0, a fifth of the usual at a positive nice value.
std::int64_t ReportedSlackDivisor() {
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy == SCHED_FIFO || policy == SCHED_RR) return kNoSlack;
  if (prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 0) return kNoSlack;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) > 0 ? kNicedSlackDivisor
                                                                    : kSlackDivisor;
}

// Raises the calling thread's nice value to at least 10; any thread may lower its priority.
void Nice() {
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(nice, 10)), 0);
}

// Gives the calling thread a timer slack of its own (0 cannot be set: it stands for the
// default).
void OwnTimerSlack() { ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 200'000, 0, 0, 0), 0); }

// Holds under any nice value, scheduling policy and timer slack the test starts with.
TEST(CallingThreadSlackDivisor, FollowsNiceValueAndTimerSlack) {
  struct Case {
    const char* name;
    std::function<void()> set_up;  // on a thread of its own: nice and timer slack are its own
    std::optional<std::int64_t> divisor;  // unless it depends on how the test was started
  };
  const Case cases[] = {
      {"as started", [] {}, std::nullopt},
      {"niced", Nice, std::nullopt},
      {"with a timer slack of its own", OwnTimerSlack, std::nullopt},
      {"niced with a timer slack of its own",
       [] {
         Nice();
         OwnTimerSlack();
       },
       kNicedSlackDivisor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnOwnThread([&c] {
      c.set_up();
      const std::int64_t reported = ReportedSlackDivisor();
      if (c.divisor && sched_getscheduler(0) == SCHED_OTHER) {
        EXPECT_EQ(reported, c.divisor.value_or(0));
      }
      EXPECT_EQ(CallingThreadSlackDivisor(), reported);
    });
  }
}

TEST(LinuxEventSource, AThreadWithoutSlackReachesTheDeadlineInOneWait) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs a thread under a real-time policy";
  const Watched pipe;
  ASSERT_GE(pipe.reading.get(), 0);
  OnOwnThread([&pipe] {
    // A real-time thread's waits have no slack; from Linux 6.11 on, neither have those of a
    // child that a real-time parent forked under the normal policy, which keeps its timer
    // slack of 0.
    const sched_param lowest{1};
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowest);
    // Root in a container may have no real-time budget (cgroup v1's cpu.rt_runtime_us of 0).
    if (refused == EPERM) GTEST_SKIP() << "the real-time policy is refused here, root as it is";
    ASSERT_EQ(refused, 0);
    EXPECT_EQ(CallingThreadSlackDivisor(), kNoSlack);
    LinuxEventSource events = LinuxEventSource::Create(pipe.reading.get());
    // A wait shortened for a slack the thread does not have would come back a thousandth of
    // it early: half a millisecond here, more than a wake-up takes.
    const std::int64_t deadline = events.MonotonicNow() + 500 * kMillisecond;
    ASSERT_EQ(events.WaitUntil(deadline), false);
    EXPECT_GE(events.MonotonicNow(), deadline);
  });
}

}  // namespace
}  // namespace echoprobe
