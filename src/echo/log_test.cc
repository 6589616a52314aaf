#include "echo/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/error.h"

namespace echoprobe {
namespace {

TEST(FormatLogLine, WritesLocalDateTimeLevelAndMessage) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  EXPECT_EQ(FormatLogLine(local, "sending packet: x"),
            "2026/01/02 03:04:05 FATAL: sending packet: x\n");
}

TEST(LogError, WritesOneLineStampedWithTheSecondThatHoldsTheTime) {
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  const int standard_error = dup(STDERR_FILENO);
  ASSERT_GE(standard_error, 0);
  ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  LogError(-1, Error("sending packet: x"));  // a nanosecond before 1970
  dup2(standard_error, STDERR_FILENO);
  close(standard_error);
  close(ends[1]);
  std::array<char, 128> buffer{};
  const ssize_t got = read(ends[0], buffer.data(), buffer.size());
  close(ends[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(got)),
            "1969/12/31 23:59:59 FATAL: sending packet: x\n");
}

}  // namespace
}  // namespace echoprobe
