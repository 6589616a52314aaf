#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace echoprobe {

class Error;

// The log line's level word, with its separator.
inline constexpr std::string_view kLogLevel = "FATAL: ";

// "YYYY/MM/DD HH:MM:SS FATAL: message" and a line feed, for the local time `local`.
std::string FormatLogLine(const std::tm& local, std::string_view message);

// The calendar fields of wall-clock time `wall_time` (nanoseconds) in the local time zone,
// which must have been loaded (tzset) before, so that this opens no file.
std::tm LocalTime(std::int64_t wall_time);

// Writes `error` as one log line stamped with the local time of `wall_time` to standard error,
// in a single write; a failure is ignored.
void LogError(std::int64_t wall_time, const Error& error);

}  // namespace echoprobe
