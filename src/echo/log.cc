#include "echo/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/duration.h"
#include "base/error.h"
#include "base/output.h"
#include "echo/time_zone.h"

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

std::tm LocalTime(std::int64_t wall_time, const TimeZone& zone) {
  using std::chrono::days;
  using std::chrono::sys_days;
  const LocalReading reading = zone.LocalAt(FloorSeconds(wall_time));
  // Nanoseconds since 1970 put the day within some hundred years of it, well inside the
  // calendar types' range.
  const std::int64_t day_number = FloorDivide(reading.seconds, kSecondsPerDay);
  const std::int64_t second_of_day = reading.seconds - day_number * kSecondsPerDay;
  const sys_days day{days{day_number}};
  const std::chrono::year_month_day date{day};
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_hour = static_cast<int>(second_of_day / 3600);
  local.tm_min = static_cast<int>(second_of_day / 60 % 60);
  local.tm_sec = static_cast<int>(second_of_day % 60) + (reading.leap_second ? 1 : 0);
  local.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  local.tm_yday =
      static_cast<int>((day - sys_days{date.year() / std::chrono::January / 1}).count());
  return local;
}

void LogError(std::int64_t wall_time, const TimeZone& zone, const Error& error) {
  WriteOut(STDERR_FILENO, FormatLogLine(LocalTime(wall_time, zone), error.text()));
}

}  // namespace echoprobe
