#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace echoprobe {

class Error;
class TimeZone;

// The log line's level word, with its separator.
inline constexpr std::string_view kLogLevel = "FATAL: ";

// "YYYY/MM/DD HH:MM:SS FATAL: message" and a line feed, for the local time `local`.
std::string FormatLogLine(const std::tm& local, std::string_view message);

// The date, time of day, weekday and day of the year of wall-clock time `wall_time`
// (nanoseconds) in `zone`, from memory alone; tm_sec is 60 in an inserted leap second.
// tm_isdst and the zone fields are left zero.
std::tm LocalTime(std::int64_t wall_time, const TimeZone& zone);

// Writes `error` as one log line stamped with the time of `wall_time` in `zone` to standard
// error, in a single write; a failure is ignored.
void LogError(std::int64_t wall_time, const TimeZone& zone, const Error& error);

}  // namespace echoprobe
