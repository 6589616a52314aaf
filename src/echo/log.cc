#include "echo/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/duration.h"
#include "base/error.h"
#include "base/output.h"

namespace echoprobe {

std::string FormatLogLine(const std::tm& local, std::string_view message) {
  char stamp[64] = {};
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += kLogLevel;
  line += message;
  line += '\n';
  return line;
}

void LogError(std::int64_t wall_time, const Error& error) {
  // localtime_r, unlike localtime, reads the zone only when no tzset() has yet.
  const auto seconds = static_cast<time_t>(FloorSeconds(wall_time));
  std::tm local{};
  localtime_r(&seconds, &local);  // cannot fail: int64 nanoseconds span some 584 years
  WriteOut(STDERR_FILENO, FormatLogLine(local, error.text()));
}

}  // namespace echoprobe
