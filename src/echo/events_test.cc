#include "echo/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file_descriptor.h"

namespace echoprobe {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(SystemEventSource, WakesForAPassedDeadlineAndForAWaitingMessage) {
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_ends), 0);
  const FileDescriptor reading(pipe_ends[0]);
  const FileDescriptor writing(pipe_ends[1]);
  auto events = SystemEventSource::Create(reading.get());
  ASSERT_TRUE(events) << events.error().text();

  const std::int64_t now = events->MonotonicNow();
  ASSERT_TRUE(events->WaitUntil(now - kSecond));
  EXPECT_GE(events->MonotonicNow(), now);
  // The same deadline again, already taken: the timer is armed anew and fires at once.
  ASSERT_TRUE(events->WaitUntil(now - kSecond));
  ASSERT_TRUE(events->WaitUntil(0));

  // No deadline: only the message can end the wait.
  ASSERT_EQ(write(writing.get(), "x", 1), 1);
  EXPECT_TRUE(events->WaitUntil(std::nullopt));
  // A deadline far away does not hold back a waiting message either.
  EXPECT_TRUE(events->WaitUntil(now + 3600 * kSecond));
}

}  // namespace
}  // namespace echoprobe
