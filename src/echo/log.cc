#include "echo/log.h"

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

std::tm LocalTime(std::int64_t wall_time) {
  const auto when = static_cast<std::time_t>(FloorSeconds(wall_time));
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

void LogError(std::int64_t wall_time, const Error& error) {
  WriteOut(STDERR_FILENO, FormatLogLine(LocalTime(wall_time), error.text()));
}

}  // namespace echoprobe
