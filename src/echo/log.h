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

// Writes `error` as one log line to standard error, in a single write, stamped with the local
// time of the second that holds wall-clock time `wall_time` (nanoseconds), in the zone the C
// library loaded at tzset(); a failure is ignored. After that tzset() it makes no call but
// the write, so it works under the confinement.
void LogError(std::int64_t wall_time, const Error& error);

}  // namespace echoprobe
