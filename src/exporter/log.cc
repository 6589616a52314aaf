/*
 * Turns a level, a message and key-value fields into one line of text, as logfmt or JSON, and
 * writes it to standard error. Log drops a record below the least level before any formatting;
 * FormatLogRecord then sends time, level, message and fields through one append function picked by
 * format. Both formats share the same quoting, so a value is escaped alike in each. The level and
 * format are process-wide atomics that ConfigureLog stores and Log loads, while LogFinalError uses
 * neither.
 */
#include "exporter/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/duration.h"
#include "base/output.h"

namespace echoprobe::exporter {
namespace {

// The settings ConfigureLog chose: read by every thread that logs, set once at start.
std::atomic<LogLevel> least_level{LogLevel::kInfo};
std::atomic<LogFormat> log_format{LogFormat::kLogfmt};

// The length of the well-formed UTF-8 sequence at the front of `text`, or 0.
std::size_t Utf8Length(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in AppendQuoted sees to
  // that.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and up would pass U+10FFFF, so they
  // leave the length at 0, as does a continuation byte with no lead.
  if (lead >= 0xc2 && lead <= 0xdf)
    length = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    length = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    length = 4;
  // A sequence cut short by the end of the text, such as 0xe2 0x82 with its third byte gone,
  // counts as malformed; the size check also keeps the loop below inside `text`.
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// `text` between double quotes with JSON's escapes, which logfmt readers take too; a byte
// that is not UTF-8 becomes U+FFFD.
void AppendQuoted(std::string& line, std::string_view text) {
  line += '"';
  while (!text.empty()) {
    const char c = text[0];
    const auto byte = static_cast<unsigned char>(c);
    // One byte is used up unless a whole sequence is copied, so the loop always moves on, and
    // after a bad byte it picks up again at the very next one.
    std::size_t taken = 1;
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      line += escape;
    } else if (byte < 0x80) {
      line += c;
    } else if (const std::size_t length = Utf8Length(text); length != 0) {
      line += text.substr(0, length);
      taken = length;
    } else {
      line += "\\ufffd";
    }
    text.remove_prefix(taken);
  }
  line += '"';
}

// A logfmt value stands bare when it is plain ASCII without spaces, quotes or equals signs.
bool NeedsQuotes(std::string_view text) {
  // An empty value is written as "" rather than as nothing after the equals sign.
  if (text.empty()) return true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash forces quotes too, so one in a bare value can't be mistaken for the start of an
    // escape.
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void AppendLogfmt(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (NeedsQuotes(value)) {
    AppendQuoted(line, value);
  } else {
    line += value;
  }
}

void AppendJson(std::string& line, std::string_view key, std::string_view value) {
  // The line starts as "{", so a size of 1 means no member has been written yet and no comma is
  // due.
  line += line.size() > 1 ? "," : "";
  AppendQuoted(line, key);
  line += ':';
  AppendQuoted(line, value);
}

// RFC 3339 in UTC with milliseconds: "2027-01-04T07:44:00.123Z".
std::string TimeText(std::int64_t wall_nanoseconds) {
  const time_t seconds = static_cast<time_t>(FloorSeconds(wall_nanoseconds));
  // The division cuts rather than rounds: 123'456'789 ns past the second gives 123.
  const auto milliseconds =
      static_cast<int>((wall_nanoseconds - seconds * kNanosecondsPerSecond) / 1'000'000);
  tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would share one between threads that log
  // at once.
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                milliseconds);
  return text;
}

// A key as the user gave it, with anything but letters, digits, '_' and '.' made '_'.
std::string SafeKey(std::string_view key) {
  // Keys are written bare in logfmt, so a space or "=" in one would break the pair apart: "bad
  // key=" becomes "bad_key_". The change is byte by byte, so a two-byte letter turns into two
  // underscores.
  std::string safe(key);
  for (char& c : safe) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.';
    if (!plain) c = '_';
  }
  return safe.empty() ? "_" : safe;
}

std::int64_t WallNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

}  // namespace

Result<LogLevel> ParseLogLevel(std::string_view text) {
  // Compares with the names that LogLevelName writes, so the words accepted and the words logged
  // stay the same. The match is exact: "INFO" is an error.
  for (const LogLevel level :
       {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    if (text == LogLevelName(level)) return level;
  }
  return Fail("want debug, info, warn or error, got \"" + std::string(text) + "\"");
}

Result<LogFormat> ParseLogFormat(std::string_view text) {
  if (text == "logfmt") return LogFormat::kLogfmt;
  if (text == "json") return LogFormat::kJson;
  return Fail("want logfmt or json, got \"" + std::string(text) + "\"");
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

std::string FormatLogRecord(LogFormat format, std::int64_t wall_nanoseconds, LogLevel level,
                            std::string_view message, std::initializer_list<LogField> fields) {
  std::string line = format == LogFormat::kJson ? "{" : "";
  // AppendJson and AppendLogfmt must keep the same signature for this choice to compile.
  const auto append = format == LogFormat::kJson ? AppendJson : AppendLogfmt;
  append(line, "time", TimeText(wall_nanoseconds));
  append(line, "level", LogLevelName(level));
  append(line, "msg", message);
  for (const LogField& field : fields) append(line, SafeKey(field.key), field.value);
  line += format == LogFormat::kJson ? "}\n" : "\n";
  return line;
}

void ConfigureLog(LogLevel least, LogFormat format) {
  // Two separate stores: a record logged meanwhile on another thread may pair the new level with
  // the old format, but is still whole in one format.
  least_level.store(least, std::memory_order_relaxed);
  log_format.store(format, std::memory_order_relaxed);
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  // Relies on the enumerators standing in rising order: with kWarn as the least level, kDebug and
  // kInfo compare lower and are dropped.
  if (level < least_level.load(std::memory_order_relaxed)) return;
  const std::string line = FormatLogRecord(log_format.load(std::memory_order_relaxed),
                                           WallNanoseconds(), level, message, fields);
  // The line as one unit, so that records from two threads never interleave.
  WriteOut(2, line);
}

void LogFinalError(std::string_view text) {
  std::string line = "echoprobe-exporter: ";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a newline becomes \x0a and
    // keeps the message on one line.
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      line += escape;
    } else {
      line += c;
    }
  }
  line += '\n';
  WriteOut(2, line);
}

}  // namespace echoprobe::exporter
