#include "echo/time_zone.h"

#include <sys/auxv.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/read_file.h"

namespace echoprobe {
namespace {

constexpr std::int32_t kSecondsPerHour = 3'600;
// Larger zone files are refused; the largest real one is under 4 KiB.
constexpr std::int64_t kMaxZoneFileSize = 1 << 20;
constexpr std::string_view kDefaultZoneDirectory = "/usr/share/zoneinfo";
constexpr std::string_view kLocalTimeFile = "/etc/localtime";
// A rule's instants are worked out within this range, so that its year and its change times
// stay far from the int64 limits; it spans some billions of years.
constexpr std::int64_t kRuleRange = std::int64_t{1} << 56;

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t FloorModulo(std::int64_t value, std::int64_t divisor) {
  return value - FloorDivide(value, divisor) * divisor;
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days from 1970-01-01 to `year`-`month`-01 of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month) {
  // Counted in eras of 400 years from March, so that February's length comes last.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDivide(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

// The Gregorian year that day `days` (from 1970-01-01) lies in.
std::int64_t YearOfDay(std::int64_t days) {
  const std::int64_t shifted = days + 719'468;
  const std::int64_t era = FloorDivide(shifted, 146'097);
  const std::int64_t day_of_era = shifted - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
  return year_of_era + era * 400 + (month_index >= 10 ? 1 : 0);
}

unsigned DaysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the day that `rule` picks in `year`.
std::int64_t RuleDay(const TimeZone::DayRule& rule, std::int64_t year) {
  const std::int64_t new_year = DaysFromCivil(year, 1);
  switch (rule.kind) {
    case TimeZone::DayRule::Kind::kJulian:
      // Day 60 is 1 March whether or not the year has a 29 February.
      return new_year + rule.day - 1 + (IsLeapYear(year) && rule.day >= 60 ? 1 : 0);
    case TimeZone::DayRule::Kind::kZeroBased:
      return new_year + rule.day;
    case TimeZone::DayRule::Kind::kMonthWeekDay: {
      const std::int64_t first = DaysFromCivil(year, rule.month);
      const std::int64_t first_weekday = FloorModulo(first + 4, 7);  // 1970-01-01 was a Thursday
      std::int64_t day = (rule.day - first_weekday + 7) % 7 + (rule.week - 1) * 7;
      while (day >= DaysInMonth(year, rule.month)) day -= 7;
      return first + day;
    }
  }
  return new_year;
}

std::int32_t RuleOffset(const TimeZone::Rule& rule, std::int64_t utc_seconds) {
  if (!rule.has_daylight) return rule.standard_offset;
  const std::int64_t when = std::clamp(utc_seconds, -kRuleRange, kRuleRange);
  // The year is the UTC one, as the C library takes it, even where the local year differs.
  const std::int64_t year = YearOfDay(FloorDivide(when, kSecondsPerDay));
  const std::int64_t start =
      RuleDay(rule.start, year) * kSecondsPerDay + rule.start.time - rule.standard_offset;
  const std::int64_t end =
      RuleDay(rule.end, year) * kSecondsPerDay + rule.end.time - rule.daylight_offset;
  // Southern zones start daylight saving time late in the year and end it early.
  const bool daylight = start > end ? when < end || when >= start : when >= start && when < end;
  return daylight ? rule.daylight_offset : rule.standard_offset;
}

// Reads a POSIX TZ rule off the front of a text.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  bool done() const { return text_.empty(); }

  bool Take(char c) {
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }

  // A zone name: three or more letters, or "<" three or more letters, digits, "+" or "-" ">".
  bool Name() {
    const bool quoted = Take('<');
    std::size_t length = 0;
    while (length < text_.size() && IsNameCharacter(text_[length], quoted)) ++length;
    if (length < 3) return false;
    text_.remove_prefix(length);
    return !quoted || Take('>');
  }

  // A number of up to `digits` decimal digits, at least one.
  std::optional<std::int32_t> Number(std::size_t digits) {
    std::int32_t value = 0;
    std::size_t taken = 0;
    while (taken < digits && taken < text_.size() && text_[taken] >= '0' && text_[taken] <= '9') {
      value = value * 10 + (text_[taken] - '0');
      ++taken;
    }
    if (taken == 0) return std::nullopt;
    text_.remove_prefix(taken);
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<std::int32_t> Time(std::int32_t max_hours, std::size_t hour_digits) {
    const bool negative = Take('-');
    if (!negative) Take('+');
    const auto hours = Number(hour_digits);
    if (!hours || *hours > max_hours) return std::nullopt;
    std::int32_t seconds = *hours * kSecondsPerHour;
    for (std::int32_t unit : {60, 1}) {
      if (!Take(':')) break;
      const auto part = Number(2);
      if (!part || *part > 59) return std::nullopt;
      seconds += *part * unit;
    }
    return negative ? -seconds : seconds;
  }

  // A date, Jn, n or Mm.w.d, and an optional /time (default 02:00:00).
  std::optional<TimeZone::DayRule> Day() {
    using Kind = TimeZone::DayRule::Kind;
    TimeZone::DayRule rule;
    if (Take('J')) {
      const auto day = Number(3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
      rule.kind = Kind::kJulian;
      rule.day = static_cast<std::uint16_t>(*day);
    } else if (Take('M')) {
      const auto month = Number(2);
      if (!month || *month < 1 || *month > 12 || !Take('.')) return std::nullopt;
      const auto week = Number(1);
      if (!week || *week < 1 || *week > 5 || !Take('.')) return std::nullopt;
      const auto weekday = Number(1);
      if (!weekday || *weekday > 6) return std::nullopt;
      rule.kind = Kind::kMonthWeekDay;
      rule.month = static_cast<std::uint8_t>(*month);
      rule.week = static_cast<std::uint8_t>(*week);
      rule.day = static_cast<std::uint16_t>(*weekday);
    } else {
      const auto day = Number(3);
      if (!day || *day > 365) return std::nullopt;
      rule.kind = Kind::kZeroBased;
      rule.day = static_cast<std::uint16_t>(*day);
    }
    rule.time = 2 * kSecondsPerHour;
    if (Take('/')) {
      const auto time = Time(167, 3);
      if (!time) return std::nullopt;
      rule.time = *time;
    }
    return rule;
  }

 private:
  static bool IsNameCharacter(char c, bool quoted) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter || (quoted && ((c >= '0' && c <= '9') || c == '+' || c == '-'));
  }

  std::string_view text_;
};

std::optional<TimeZone::Rule> ParseRule(std::string_view text) {
  RuleReader reader(text);
  TimeZone::Rule rule;
  if (!reader.Name()) return std::nullopt;
  // The offsets are written west of UTC, as hours to add to local time.
  const auto standard = reader.Time(24, 2);
  if (!standard) return std::nullopt;
  rule.standard_offset = -*standard;
  rule.daylight_offset = rule.standard_offset;
  if (reader.done()) return rule;
  if (!reader.Name()) return std::nullopt;
  rule.has_daylight = true;
  rule.daylight_offset = rule.standard_offset + kSecondsPerHour;
  if (!reader.done() && !reader.Take(',')) {
    const auto daylight = reader.Time(24, 2);
    if (!daylight) return std::nullopt;
    rule.daylight_offset = -*daylight;
    if (!reader.done() && !reader.Take(',')) return std::nullopt;
  }
  if (reader.done()) {
    // No dates: the United States' rules since 2007, as the C library has them built in.
    using Kind = TimeZone::DayRule::Kind;
    rule.start = {Kind::kMonthWeekDay, 0, 3, 2, 2 * kSecondsPerHour};
    rule.end = {Kind::kMonthWeekDay, 0, 11, 1, 2 * kSecondsPerHour};
    return rule;
  }
  const auto start = reader.Day();
  if (!start || !reader.Take(',')) return std::nullopt;
  const auto end = reader.Day();
  if (!end || !reader.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

// Reads big-endian fields off the front of TZif data; a read past the end fails and leaves
// the reader failed.
class TzifReader {
 public:
  explicit TzifReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool failed() const { return failed_; }
  std::size_t remaining() const { return data_.size(); }

  // Takes byte `c` if it comes next.
  bool Take(char c) {
    if (failed_ || data_.empty() || data_.front() != static_cast<std::uint8_t>(c)) return false;
    data_ = data_.subspan(1);
    return true;
  }

  std::span<const std::uint8_t> Bytes(std::size_t count) {
    if (failed_ || count > data_.size()) {
      failed_ = true;
      return {};
    }
    const auto front = data_.first(count);
    data_ = data_.subspan(count);
    return front;
  }

  std::uint64_t Unsigned(std::size_t width) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : Bytes(width)) value = (value << 8) | byte;
    return value;
  }

  // A two's complement integer of 4 or 8 bytes.
  std::int64_t Signed(std::size_t width) {
    const std::uint64_t value = Unsigned(width);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::int64_t>(value);
  }

 private:
  std::span<const std::uint8_t> data_;
  bool failed_ = false;
};

struct TzifCounts {
  std::uint64_t ut_indicators = 0;
  std::uint64_t standard_indicators = 0;
  std::uint64_t leaps = 0;
  std::uint64_t transitions = 0;
  std::uint64_t types = 0;
  std::uint64_t characters = 0;
};

// The header: magic, version ('\0', '2', '3' or '4'; nothing otherwise), the six counts.
std::optional<TzifCounts> ReadHeader(TzifReader& reader, char& version) {
  const auto magic = reader.Bytes(4);
  if (reader.failed() || !std::equal(magic.begin(), magic.end(), "TZif")) return std::nullopt;
  version = static_cast<char>(reader.Unsigned(1));
  if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
  reader.Bytes(15);
  TzifCounts counts;
  for (std::uint64_t* count : {&counts.ut_indicators, &counts.standard_indicators, &counts.leaps,
                               &counts.transitions, &counts.types, &counts.characters}) {
    *count = reader.Unsigned(4);
  }
  if (reader.failed()) return std::nullopt;
  // Each indicator count is 0 or the type count; types and characters at least one; a type
  // index is one byte.
  const bool indicators_fit =
      (counts.ut_indicators == 0 || counts.ut_indicators == counts.types) &&
      (counts.standard_indicators == 0 || counts.standard_indicators == counts.types);
  if (!indicators_fit || counts.types == 0 || counts.types > 256 || counts.characters == 0) {
    return std::nullopt;
  }
  return counts;
}

// The size of the data block after a header, with `time_width`-byte times.
std::uint64_t BlockSize(const TzifCounts& counts, std::uint64_t time_width) {
  // Each count is below 2^32, so no sum here overflows.
  return counts.transitions * (time_width + 1) + counts.types * 6 + counts.characters +
         counts.leaps * (time_width + 4) + counts.standard_indicators + counts.ut_indicators;
}

// The zone in TZif file `path`; nothing when the file cannot be read or holds no valid zone.
std::optional<TimeZone> ReadZoneFile(const std::string& path) {
  // One byte past the largest allowed, so that FromTzif refuses a larger file.
  const auto data = ReadFile(path, static_cast<std::size_t>(kMaxZoneFileSize) + 1);
  if (!data || data->empty()) return std::nullopt;
  return TimeZone::FromTzif(
      std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
}

}  // namespace

std::optional<std::string> ZoneFilePath(std::string_view name, const char* zone_directory,
                                        bool secure) {
  if (name.empty()) return std::nullopt;
  if (secure) {
    // As the C library does for such processes: no climbing out of the zone directory, and no
    // file of the caller's choosing.
    const bool allowed_absolute =
        name == kLocalTimeFile || (name.starts_with(kDefaultZoneDirectory) &&
                                   name.substr(kDefaultZoneDirectory.size()).starts_with('/'));
    if ((name.starts_with('/') && !allowed_absolute) || name.find("../") != name.npos) {
      return std::nullopt;
    }
    zone_directory = nullptr;
  }
  if (name.starts_with('/')) return std::string(name);
  std::string path = zone_directory != nullptr && *zone_directory != '\0'
                         ? std::string(zone_directory)
                         : std::string(kDefaultZoneDirectory);
  path += '/';
  path += name;
  return path;
}

TimeZone TimeZone::Load() {
  const char* setting = std::getenv("TZ");
  if (setting == nullptr) return ReadZoneFile(std::string(kLocalTimeFile)).value_or(TimeZone{});
  std::string_view name = setting;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty()) return {};
  // A set-user-ID or file-capability run takes nothing from its caller's TZDIR.
  const bool secure = getauxval(AT_SECURE) != 0;
  const auto path = ZoneFilePath(name, secure ? nullptr : std::getenv("TZDIR"), secure);
  if (path) {
    if (auto zone = ReadZoneFile(*path)) return *std::move(zone);
  }
  return FromRule(name).value_or(TimeZone{});
}

std::optional<TimeZone> TimeZone::FromRule(std::string_view rule) {
  auto parsed = ParseRule(rule);
  if (!parsed) return std::nullopt;
  TimeZone zone;
  zone.rule_ = *parsed;
  return zone;
}

std::optional<TimeZone> TimeZone::FromTzif(std::span<const std::uint8_t> data) {
  if (data.size() > static_cast<std::size_t>(kMaxZoneFileSize)) return std::nullopt;
  TzifReader reader(data);
  char version = '\0';
  auto counts = ReadHeader(reader, version);
  if (!counts || BlockSize(*counts, 4) > reader.remaining()) return std::nullopt;
  std::size_t time_width = 4;
  if (version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the first block.
    reader.Bytes(BlockSize(*counts, 4));
    char second_version = '\0';
    counts = ReadHeader(reader, second_version);
    if (!counts || BlockSize(*counts, 8) > reader.remaining()) return std::nullopt;
    time_width = 8;
  }

  TimeZone zone;
  zone.transition_times_.reserve(counts->transitions);
  for (std::uint64_t i = 0; i < counts->transitions; ++i) {
    const std::int64_t time = reader.Signed(time_width);
    if (!zone.transition_times_.empty() && time <= zone.transition_times_.back()) {
      return std::nullopt;
    }
    zone.transition_times_.push_back(time);
  }
  const auto type_indices = reader.Bytes(counts->transitions);
  if (std::any_of(type_indices.begin(), type_indices.end(),
                  [&](std::uint8_t index) { return index >= counts->types; })) {
    return std::nullopt;
  }
  zone.transition_types_.assign(type_indices.begin(), type_indices.end());

  zone.types_.reserve(counts->types);
  for (std::uint64_t i = 0; i < counts->types; ++i) {
    const std::int64_t offset = reader.Signed(4);
    const std::uint64_t daylight = reader.Unsigned(1);
    const std::uint64_t abbreviation = reader.Unsigned(1);
    if (offset == std::numeric_limits<std::int32_t>::min() || daylight > 1 ||
        abbreviation >= counts->characters) {
      return std::nullopt;
    }
    zone.types_.push_back({static_cast<std::int32_t>(offset), daylight == 1});
  }
  // Each abbreviation ends with a NUL inside the characters.
  const auto characters = reader.Bytes(counts->characters);
  if (characters.empty() || characters.back() != 0) return std::nullopt;

  zone.leaps_.reserve(counts->leaps);
  for (std::uint64_t i = 0; i < counts->leaps; ++i) {
    const std::int64_t time = reader.Signed(time_width);
    const std::int64_t correction = reader.Signed(4);
    if (!zone.leaps_.empty() && time <= zone.leaps_.back().time) return std::nullopt;
    zone.leaps_.push_back({time, static_cast<std::int32_t>(correction)});
  }
  for (std::uint8_t indicator : reader.Bytes(counts->standard_indicators + counts->ut_indicators)) {
    if (indicator > 1) return std::nullopt;
  }

  if (version != '\0') {
    // The footer: a line feed, a TZ rule (perhaps empty), a line feed.
    if (!reader.Take('\n')) return std::nullopt;
    const auto rest = reader.Bytes(reader.remaining());
    const auto end = std::find(rest.begin(), rest.end(), '\n');
    if (end == rest.end()) return std::nullopt;
    const std::string_view footer(reinterpret_cast<const char*>(rest.data()),
                                  static_cast<std::size_t>(end - rest.begin()));
    if (!footer.empty()) {
      zone.rule_ = ParseRule(footer);
      if (!zone.rule_) return std::nullopt;
    }
  }
  if (reader.failed()) return std::nullopt;

  // Before the first transition the C library takes the first standard-time type (RFC 8536
  // says type 0; they differ only where type 0 is daylight saving time).
  const auto standard = std::find_if(zone.types_.begin(), zone.types_.end(),
                                     [](const LocalType& type) { return !type.daylight; });
  zone.initial_type_ =
      standard == zone.types_.end() ? 0 : static_cast<std::size_t>(standard - zone.types_.begin());
  return zone;
}

std::int32_t TimeZone::OffsetAt(std::int64_t utc_seconds) const {
  if (types_.empty()) return rule_ ? RuleOffset(*rule_, utc_seconds) : 0;
  if (transition_times_.empty() || utc_seconds < transition_times_.front()) {
    return types_[initial_type_].offset;
  }
  if (rule_ && utc_seconds >= transition_times_.back()) return RuleOffset(*rule_, utc_seconds);
  const auto after =
      std::upper_bound(transition_times_.begin(), transition_times_.end(), utc_seconds);
  const auto index = static_cast<std::size_t>(after - transition_times_.begin()) - 1;
  return types_[transition_types_[index]].offset;
}

LocalReading TimeZone::LocalAt(std::int64_t utc_seconds) const {
  std::int64_t correction = 0;
  bool leap_second = false;
  const auto after =
      std::upper_bound(leaps_.begin(), leaps_.end(), utc_seconds,
                       [](std::int64_t time, const Leap& leap) { return time < leap.time; });
  if (after != leaps_.begin()) {
    const auto leap = std::prev(after);
    correction = leap->correction;
    // The inserted second itself reads as second 60 of the minute it ends.
    const std::int64_t before = leap == leaps_.begin() ? 0 : std::prev(leap)->correction;
    leap_second = leap->time == utc_seconds && leap->correction > before;
  }
  return {SaturatingAdd(utc_seconds, OffsetAt(utc_seconds) - correction), leap_second};
}

}  // namespace echoprobe
