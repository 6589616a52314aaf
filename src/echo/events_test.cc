#include "echo/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(SystemEventSource, WakesForAPassedDeadlineAndForAWaitingMessage) {
  const Watched pipe;
  ASSERT_GE(pipe.reading.get(), 0);
  SystemEventSource events = SystemEventSource::Create(pipe.reading.get());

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

TEST(SystemEventSource, ReachesAFutureDeadlineByAskingAgain) {
  const Watched pipe;
  ASSERT_GE(pipe.reading.get(), 0);
  SystemEventSource events = SystemEventSource::Create(pipe.reading.get());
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

}  // namespace
}  // namespace echoprobe
