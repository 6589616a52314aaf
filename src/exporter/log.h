#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace echoprobe::exporter {

// How much the log says: a level and every level above it.
enum class LogLevel { kDebug, kInfo, kWarn, kError };
// How each record is written: key=value pairs, or one JSON object a line.
enum class LogFormat { kLogfmt, kJson };

Result<LogLevel> ParseLogLevel(std::string_view text);
Result<LogFormat> ParseLogFormat(std::string_view text);
std::string_view LogLevelName(LogLevel level);

// A key and its value, written after the message.
struct LogField {
  std::string_view key;
  std::string_view value;
};

// One record as a line ending in a newline. Every value is escaped, so that no text from a
// probe, a file or a client can end the line or pose as another key.
std::string FormatLogRecord(LogFormat format, std::int64_t wall_nanoseconds, LogLevel level,
                            std::string_view message, std::initializer_list<LogField> fields);

// Sets the least level written and the format, for the rest of the run; info and logfmt
// until it is called.
void ConfigureLog(LogLevel least, LogFormat format);

// Writes one record to standard error, which a service manager takes for the journal. A
// failed write is dropped: the log never stops the exporter. Safe from any thread.
void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});
inline void Log(std::string_view message) { Log(LogLevel::kInfo, message); }
inline void LogDebug(std::string_view message, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kDebug, message, fields);
}
inline void LogWarn(std::string_view message, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kWarn, message, fields);
}
inline void LogError(std::string_view message, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kError, message, fields);
}

// The error that ended the run, for the person who started it: "echoprobe-exporter: TEXT"
// on one line, control characters escaped.
void LogFinalError(std::string_view text);

}  // namespace echoprobe::exporter
