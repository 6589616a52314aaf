#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe {

// What the local wall clock shows at one instant: seconds since 1970-01-01 00:00:00 of the
// local calendar, and whether the instant is an inserted leap second (the clock then shows
// second 60 of the minute before `seconds`' next one, i.e. `seconds` + 1 with :60).
struct LocalReading {
  std::int64_t seconds = 0;
  bool leap_second = false;
};

// A time zone held in memory: read once (from a TZif file or a POSIX TZ rule), then turning
// UTC instants into local wall-clock time without any system call or allocation.
class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  // The zone the C library would take from the environment: TZ unset is /etc/localtime, TZ
  // empty is UTC, ":" in front is dropped, a name starting with "/" is a file, any other a file
  // under $TZDIR (default /usr/share/zoneinfo) or else a POSIX TZ rule; whatever fails is UTC.
  // A set-user-ID or file-capability run ignores TZDIR and takes no file outside the zone
  // directory and /etc/localtime, nor one whose name holds "../".
  static TimeZone Load();

  // The zone described by TZif data (RFC 8536, versions 1 to 4); nothing when the data is not
  // valid TZif throughout.
  static std::optional<TimeZone> FromTzif(std::span<const std::uint8_t> data);

  // The zone described by a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3"; nothing when
  // `rule` is not one.
  static std::optional<TimeZone> FromRule(std::string_view rule);

  // The local wall clock at UTC instant `utc_seconds` (Unix seconds, or for a zone with leap
  // second records the seconds of its own time scale, which counts them); saturates at the
  // ends of the int64 range.
  LocalReading LocalAt(std::int64_t utc_seconds) const;

  // A POSIX TZ rule: standard time, and daylight saving time between two dates of each year.
  struct DayRule {
    enum class Kind : std::uint8_t { kJulian, kZeroBased, kMonthWeekDay };
    Kind kind = Kind::kJulian;
    std::uint16_t day = 0;   // 1..365 for kJulian, 0..365 for kZeroBased, 0..6 (Sunday 0)
    std::uint8_t month = 0;  // 1..12, kMonthWeekDay only
    std::uint8_t week = 0;   // 1..5, 5 being the last, kMonthWeekDay only
    std::int32_t time = 0;   // local seconds after midnight, -167 h..167 h
  };
  struct Rule {
    std::int32_t standard_offset = 0;  // seconds east of UTC
    std::int32_t daylight_offset = 0;
    bool has_daylight = false;
    DayRule start;  // when daylight saving time starts, in standard time
    DayRule end;    // when it ends, in daylight saving time
  };

 private:
  struct LocalType {
    std::int32_t offset = 0;  // seconds east of UTC
    bool daylight = false;
  };
  struct Leap {
    std::int64_t time = 0;
    std::int32_t correction = 0;  // seconds inserted in all, from this time on
  };

  std::int32_t OffsetAt(std::int64_t utc_seconds) const;

  std::vector<std::int64_t> transition_times_;
  std::vector<std::uint8_t> transition_types_;
  std::vector<LocalType> types_;  // empty for a zone that is a rule only
  std::size_t initial_type_ = 0;  // the type before the first transition
  std::vector<Leap> leaps_;
  std::optional<Rule> rule_;  // after the last transition; all the time without types
};

// The file that TZ value `name` (without its leading ":") names, given TZDIR `zone_directory`
// (null or empty for the default) and whether the process runs in secure-execution mode;
// nothing when it names none that may be read.
std::optional<std::string> ZoneFilePath(std::string_view name, const char* zone_directory,
                                        bool secure);

}  // namespace echoprobe
