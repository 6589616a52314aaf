/*
 * Checks the zone code in two ways: by comparing it with the C library's localtime_r, and by
 * feeding it rules, paths and TZif bytes whose results are written out in the tests. For a
 * comparison, a test builds a TimeZone, points TZ and TZDIR at the same zone through
 * ScopedZoneEnvironment, and lets AgreesWithGlibc walk a time range. TZ is process-wide state, so
 * the environment object must outlive the comparison it serves. The TZif tests start from
 * SampleParts, alter the parts or the built bytes, and expect either exact readings or a refusal.
 */
#include "echo/time_zone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/tzif.h"

namespace echoprobe {
namespace {

constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo";
// The start of 1900 lies below -2^31 (-2,147,483,648), so a scan from here covers instants that
// 32-bit times cannot hold.
constexpr std::int64_t kYear1900 = -2'208'988'800;
// The start of 2100 lies above 2^31, far enough on for a footer's rule to be answering instead of
// stored transitions.
constexpr std::int64_t kYear2100 = 4'102'444'800;
constexpr std::int64_t kHour = 3600;

// Sets TZ and TZDIR (null: unset) for the C library and puts the old values back at the end.
class ScopedZoneEnvironment {
 public:
  // The member initialisers save both old values before the body overwrites them, so the order of
  // these two stages matters.
  ScopedZoneEnvironment(const char* zone, const char* zone_directory)
      : old_zone_(Get("TZ")), old_directory_(Get("TZDIR")) {
    Set("TZ", zone);
    Set("TZDIR", zone_directory);
    // localtime_r is not required to look at TZ again, so without this call it could go on
    // answering for the previous zone.
    tzset();
  }
  // An unset variable is unset again instead of being made empty: for TZ, unset means
  // /etc/localtime while empty means UTC.
  ~ScopedZoneEnvironment() {
    Set("TZ", old_zone_ ? old_zone_->c_str() : nullptr);
    Set("TZDIR", old_directory_ ? old_directory_->c_str() : nullptr);
    tzset();
  }
  // A copy would put the old values back a second time, perhaps in the middle of another object's
  // scope.
  ScopedZoneEnvironment(const ScopedZoneEnvironment&) = delete;
  ScopedZoneEnvironment& operator=(const ScopedZoneEnvironment&) = delete;

 private:
  // Copies the text, because the pointer from getenv may stop being valid once setenv or unsetenv
  // changes the variable. An empty value stays distinct from an unset one.
  static std::optional<std::string> Get(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      // The last argument, 1, replaces a value that is already there; with 0 the old zone would
      // stay in force.
      setenv(name, value, 1);
    }
  }

  std::optional<std::string> old_zone_;
  std::optional<std::string> old_directory_;
};

// The local wall clock of the C library's current zone at `utc_seconds`, as seconds of the
// local calendar (second 60 of a leap second counts as the next minute's 0).
std::optional<std::int64_t> GlibcLocalSeconds(std::int64_t utc_seconds) {
  const auto when = static_cast<std::time_t>(utc_seconds);
  std::tm local{};
  // localtime_r returns null when the year does not fit in tm_year.
  if (localtime_r(&when, &local) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The date is turned into
  // a day number as if it were UTC, which gives seconds of the local calendar: 1970-01-02 01:00:00
  // becomes 1 * 86,400 + 3,600 = 90,000.
  const std::chrono::sys_days day{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) /
                                  local.tm_mday};
  return day.time_since_epoch().count() * std::int64_t{86'400} + local.tm_hour * kHour +
         local.tm_min * 60 + local.tm_sec;
}

// LocalAt reports a leap second as the :59 before it plus a flag, while the C library's tm_sec of
// 60 adds up to the next minute's 0. Adding 1 brings both to one scale: in UTC with a first leap
// second at 662,688,000, the reading is 662,687,999 and the result 662,688,000.
std::int64_t OursLocalSeconds(const TimeZone& zone, std::int64_t utc_seconds) {
  const LocalReading reading = zone.LocalAt(utc_seconds);
  return reading.seconds + (reading.leap_second ? 1 : 0);
}

// Compares `zone` with the C library's current zone from `from` to `to`: every `step` seconds,
// and around each change of offset found between two of those points. Reports the first few
// instants where they differ; returns whether none did.
bool AgreesWithGlibc(const TimeZone& zone, std::int64_t from, std::int64_t to,
                     std::int64_t step = 11 * 86'400 + 3'607) {
  // Counts each mismatch, reported or not; the scan ends once it reaches five.
  int failures = 0;
  // The C library's offset at `t`, compared with ours on the way.
  const auto check = [&](std::int64_t t) -> std::int64_t {
    const auto expected = GlibcLocalSeconds(t);
    // With no answer from the C library there is nothing to compare: the instant counts as
    // agreeing and its offset as 0.
    if (!expected) return 0;
    const std::int64_t ours = OursLocalSeconds(zone, t);
    // The counter goes up only on a mismatch, since && stops before it otherwise. The limit is
    // needed here as well as in the loop, because the four checks around a change can pass five
    // before the loop looks again.
    if (ours != *expected && ++failures <= 5) {
      ADD_FAILURE() << "at " << t << ": ours " << ours << ", glibc " << *expected << " (offset "
                    << ours - t << " against " << *expected - t << ")";
    }
    return *expected - t;
  };
  std::int64_t previous = from;
  std::int64_t previous_offset = check(from);
  // The default step is 954,007 seconds, that is 11 days, 1 hour and 7 seconds, so the time of day
  // sampled drifts from one point to the next instead of staying fixed.
  for (std::int64_t t = from + step; t <= to && failures < 5; t += step) {
    const std::int64_t offset = check(t);
    // The offset is local minus UTC seconds, so an inserted leap second lowers it by one and is
    // searched for just like a daylight saving change.
    if (offset != previous_offset) {
      // Our first second of the new offset, by halving; the C library must change there too.
      const auto ours_offset = [&](std::int64_t u) { return OursLocalSeconds(zone, u) - u; };
      const std::int64_t old_offset = ours_offset(previous);
      std::int64_t low = previous;
      std::int64_t high = t;
      // `low` always has the old offset, and `high` moves down to the earliest point found without
      // it. With previous 0, t 8 and a change at 5, the middles 4, 6 and 5 leave low at 4 and high
      // at 5. If our offset never changes, high stays at t and the checks below run there.
      while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        (ours_offset(middle) == old_offset ? low : high) = middle;
      }
      // Both sides of the change are compared. For a leap second our offset first differs one
      // second later, so high - 1 is the leap second itself and high - 2 the second before it. The
      // returned offsets are not needed, as check counts the mismatches itself.
      for (std::int64_t near : {high - 2, high - 1, high, high + 1}) check(near);
    }
    previous = t;
    previous_offset = offset;
  }
  return failures == 0;
}

// A file that cannot be opened gives an empty vector, which IsTzif then turns away. The stream
// buffer iterators take the raw bytes, without skipping white space.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The size test comes first so that the four indexed reads stay inside the data.
bool IsTzif(const std::vector<std::uint8_t>& data) {
  return data.size() >= 4 && data[0] == 'T' && data[1] == 'Z' && data[2] == 'i' && data[3] == 'f';
}

TEST(TimeZone, AgreesWithGlibcForEveryInstalledZone) {
  if (!std::filesystem::is_directory(kZoneDirectory)) {
    GTEST_SKIP() << kZoneDirectory << " is missing: install tzdata to compare with its zones";
  }
  // The zones with the quirks; each must be among those compared where it is installed.
  const std::vector<std::string> quirks = {"Europe/Berlin",       "America/New_York",
                                           "Australia/Lord_Howe", "Asia/Kolkata",
                                           "Pacific/Chatham",     "Africa/Casablanca",
                                           "America/Sao_Paulo",   "Antarctica/Troll",
                                           "Etc/GMT+5",           "UTC",
                                           "right/UTC",           "right/Europe/London",
                                           "Europe/Dublin",       "America/Nuuk"};
  std::vector<std::string> compared;
  // right/ holds each zone again with leap seconds, which work the same in every zone: a
  // sample of them keeps the run short. posix/, where present, holds the same files again.
  int right_zones = 0;
  // Passed to equivalent() so that a quirk that is not installed makes it return false instead of
  // throwing.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(kZoneDirectory);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "posix") {
      // Keeps the iterator from entering this directory on its next step; `continue` alone would
      // only pass over the directory's own entry.
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file() follows links, so links need a test of their own. Skipping them avoids
    // comparing one file again under another name.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const auto data = ReadFile(it->path());
    if (!IsTzif(data)) continue;
    const std::string name = it->path().lexically_relative(kZoneDirectory).string();
    // Compares the files, not their names, because a quirk may be a link to a file that the walk
    // meets under a different name.
    const bool quirk = std::any_of(quirks.begin(), quirks.end(), [&](const std::string& q) {
      return std::filesystem::equivalent(std::filesystem::path(kZoneDirectory) / q, it->path(),
                                         error);
    });
    // The order of the conditions matters: the counter moves only for right/ zones that are not
    // quirks, so the 1st, 17th, 33rd and so on of those are compared, and each quirk is kept
    // whatever the count.
    if (name.starts_with("right/") && !quirk && right_zones++ % 16 != 0) continue;
    SCOPED_TRACE(name);
    compared.push_back(name);
    const auto zone = TimeZone::FromTzif(data);
    ASSERT_TRUE(zone.has_value()) << "a valid zone file refused";
    // An absolute path in TZ makes the C library read the very file that FromTzif was given.
    const ScopedZoneEnvironment environment(it->path().c_str(), nullptr);
    // Stops at the first zone that differs. Quirks not reached by then are reported below as not
    // compared, so the first failure is the one to look at.
    if (!AgreesWithGlibc(*zone, kYear1900, kYear2100)) break;
  }
  for (const auto& quirk : quirks) {
    const auto path = std::filesystem::path(kZoneDirectory) / quirk;
    if (!std::filesystem::exists(path)) continue;
    // canonical() follows links to the name under which the walk recorded the file: where UTC is a
    // link to Etc/UTC, the search is for "Etc/UTC".
    const bool found =
        std::find(compared.begin(), compared.end(),
                  std::filesystem::canonical(path).lexically_relative(kZoneDirectory).string()) !=
        compared.end();
    EXPECT_TRUE(found) << quirk << " was not compared";
  }
}

TEST(TimeZone, RulesAgreeWithGlibc) {
  // Before 1970 the C library's rules are off (standard time all year in the north, daylight
  // saving time in the south); ours keep to their dates in every year.
  constexpr std::int64_t kYear1970 = 0;
  // Offsets are written west of UTC: XST-5:30:15 reads as -(18,000 + 1,800 + 15) = -19,815 and is
  // negated to 19,815 seconds east. A change time may fall outside its day: M3.4.4/26 is 02:00 on
  // the day after March's fourth Thursday, and M10.5.0/-1 is 23:00 on the day before October's
  // last Sunday.
  const char* const cases[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+0330>-3:30",
      "<-03>3",
      "XST-5:30:15",
      "XST+14",
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",  // southern: the year starts in daylight saving time
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
      "XST+5XDT+3:30,M4.1.0/+3,M10.5.0",
      "XST5XDT,J59/23,J60/1",  // 28 February and 1 March, leap year or not
      "XST5XDT,59/23,60/1",    // 29 February or 1 March, then 1 or 2 March
      "XST5XDT,J365/0,0/0",
      "XST5XDT,365/12,J1/12",  // in a leap year 365 is 31 December, else 1 January
      "EST5EDT,0/0,J365/25",   // daylight saving time all year
      "XST5XDT,M3.2.0/167,M11.1.0/-167",
      "XST5XDT,M2.5.6,M12.5.0",  // a fifth week some months have and some do not
  };
  for (const char* rule : cases) {
    SCOPED_TRACE(rule);
    const auto zone = TimeZone::FromRule(rule);
    ASSERT_TRUE(zone.has_value()) << "a valid rule refused";
    const ScopedZoneEnvironment environment(rule, nullptr);
    // The result is not used, since mismatches are already recorded as failures and the remaining
    // rules should still run. The range takes in both outcomes of M2.5.6: February 2020 has a
    // fifth Saturday, the 29th, while in 2021 the count would give day index 33, which steps back
    // a week to 26, the 27th.
    AgreesWithGlibc(*zone, kYear1970, kYear2100);
  }
}

// The C library takes the posixrules file's transitions instead, where it is installed.
TEST(TimeZone, RuleWithoutDatesTakesTheUnitedStatesDatesSince2007) {
  const auto without = TimeZone::FromRule("XST5XDT");
  const auto with = TimeZone::FromRule("XST5XDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(without.has_value() && with.has_value());
  // Each step moves 17 seconds further into the day, so the samples pass through every part of the
  // day about every 5,082 steps, close to 14 years.
  for (std::int64_t t = 0; t < kYear2100; t += 86'400 + 17) {
    ASSERT_EQ(without->LocalAt(t).seconds, with->LocalAt(t).seconds) << t;
  }
}

TEST(TimeZone, RefusesMalformedRules) {
  // Each text breaks one point of the grammar. In "<XST5" the digit belongs to the quoted name, so
  // the closing ">" is what fails. A change time ends at 167 hours and an offset at 24, which
  // refuses J1/168 and XST25. One date without the other is refused, and so is anything left over
  // at the end, even a space.
  const char* const cases[] = {
      "",
      "XS5",
      "XST",
      "<XS>5",
      "<XST5",
      "XST25",
      "XST5:60",
      "XST5XDT,M3.2.0",
      "XST5XDT,M13.1.0,M11.1.0",
      "XST5XDT,M3.6.0,M11.1.0",
      "XST5XDT,M3.1.7,M11.1.0",
      "XST5XDT,J0,J365",
      "XST5XDT,366,J365",
      "XST5XDT,J1/168,J365",
      "XST5XDT,J1,J365 ",
      "XST5!",
      "XST5XDT25",
      "XST-1CEST,M3.5.0,M10.5.0/3,",
  };
  for (const char* rule : cases) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(TimeZone::FromRule(rule).has_value());
  }
}

TEST(TimeZone, LoadTakesTheZoneGlibcTakes) {
  if (!std::filesystem::is_directory(kZoneDirectory)) {
    GTEST_SKIP() << kZoneDirectory << " is missing: install tzdata to load its zones";
  }
  struct Case {
    const char* name;
    const char* zone;
    const char* zone_directory = nullptr;
  };
  // A name that gives no readable zone file is tried as a rule. "zone.tab" then fails because
  // "zone" passes as a name but "." is no offset, and "No/Such_Zone" because "No" is under three
  // letters; both end as UTC.
  const Case cases[] = {
      {"unset: /etc/localtime", nullptr},
      {"empty: UTC", ""},
      {"a colon alone: UTC", ":"},
      {"a name after a colon", ":Europe/Berlin"},
      {"a name", "Asia/Kolkata"},
      {"an absolute path", "/usr/share/zoneinfo/America/New_York"},
      {"an absolute path after a colon", ":/usr/share/zoneinfo/Pacific/Chatham"},
      {"a name under TZDIR", "New_York", "/usr/share/zoneinfo/America"},
      {"an empty TZDIR is the default", "Europe/Berlin", ""},
      {"no such zone under TZDIR: not a rule either, UTC", "Europe/Berlin", "/nonexistent"},
      {"no such zone: UTC", "No/Such_Zone"},
      {"no such file: UTC", "/nonexistent/zone"},
      {"a rule", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"a rule after a colon", ":<+0330>-3:30"},
      {"a file that is not TZif, then not a rule: UTC", "zone.tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Load(), which reads TZ and TZDIR once and keeps the zone in memory.
    const ScopedZoneEnvironment environment(c.zone, c.zone_directory);
    const TimeZone zone = TimeZone::Load();
    // The range ends in May 2033. The step of 29 days and 7 seconds is coarser than the default,
    // as the aim is to tell which zone was loaded.
    AgreesWithGlibc(zone, 0, 2'000'000'000, 29 * 86'400 + 7);
  }
}

TEST(ZoneFilePath, FollowsTheRulesOfTheCLibrary) {
  struct Case {
    const char* name;
    const char* zone_directory;
    bool secure;
    std::optional<std::string> path;
  };
  // The secure flag is an argument, so these cases need no set-user-ID process.
  // "/usr/share/zoneinfoX/zone" begins with the directory's text but is refused because no "/"
  // follows it, and "/etc/localtime.d" because that file must match in full. Outside secure mode
  // "../" is passed on unchanged.
  const Case cases[] = {
      {"Europe/Berlin", nullptr, false, "/usr/share/zoneinfo/Europe/Berlin"},
      {"Europe/Berlin", "", false, "/usr/share/zoneinfo/Europe/Berlin"},
      {"Berlin", "/opt/zones/Europe", false, "/opt/zones/Europe/Berlin"},
      {"/tmp/zone", nullptr, false, "/tmp/zone"},
      {"../../tmp/zone", nullptr, false, "/usr/share/zoneinfo/../../tmp/zone"},
      {"", nullptr, false, std::nullopt},
      // Secure execution: no TZDIR, no file outside the zone directory, no "../".
      {"Berlin", "/opt/zones/Europe", true, "/usr/share/zoneinfo/Berlin"},
      {"Europe/Berlin", nullptr, true, "/usr/share/zoneinfo/Europe/Berlin"},
      {"/usr/share/zoneinfo/Europe/Berlin", nullptr, true, "/usr/share/zoneinfo/Europe/Berlin"},
      {"/etc/localtime", nullptr, true, "/etc/localtime"},
      {"/tmp/zone", nullptr, true, std::nullopt},
      {"/usr/share/zoneinfoX/zone", nullptr, true, std::nullopt},
      {"/etc/localtime.d", nullptr, true, std::nullopt},
      {"../../tmp/zone", nullptr, true, std::nullopt},
      {"Europe/../../../tmp/zone", nullptr, true, std::nullopt},
      {"/usr/share/zoneinfo/../../../tmp/zone", nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.secure ? " (secure)" : ""));
    EXPECT_EQ(ZoneFilePath(c.name, c.zone_directory, c.secure), c.path);
  }
}

// A zone of UTC-5 standard and UTC-4 daylight saving time: two transitions in 1990, a 64-bit
// one in 1800 (before the 32-bit range), a leap second at the end of 1990, and a footer that
// takes over after the last transition.
TzifParts SampleParts() {
  TzifParts parts;
  parts.times = {-5'364'662'400, 641'199'600, 657'525'600};
  // No transition leads to type 0, so its offset shows only before the first one.
  parts.type_indices = {1, 2, 1};
  // The last field is a byte index into the characters: 0 is LMT, 4 is XST and 8 is XDT.
  parts.types = {{-17'762, 0, 0}, {-5 * 3600, 0, 4}, {-4 * 3600, 1, 8}};
  // The length is given because the string would otherwise end at the first NUL, after LMT. Three
  // names of 3 letters and a NUL each make 12.
  parts.characters = std::string("LMT\0XST\0XDT\0", 12);
  // 662,688,000 is later than the last transition, so the correction is combined with the footer's
  // offset, not with a stored type's.
  parts.leaps = {{662'688'000, 1}};
  parts.footer = "XST5XDT,M4.1.0,M10.5.0";
  return parts;
}

TEST(TimeZone, ReadsEachPartOfTzif) {
  const auto zone = TimeZone::FromTzif(BuildTzif(SampleParts()));
  ASSERT_TRUE(zone.has_value());
  struct Case {
    const char* name;
    std::int64_t utc;
    std::int64_t local;
    bool leap_second = false;
  };
  // From the last transition on, the rule answers instead of the types. 657,525,600 falls on 2
  // November 1990, after October's last Sunday, so the rule gives the same -5 hours as type 1. The
  // leap second's correction of 1 stays in force to the end: in July 2030 the total is -14,400 - 1
  // = -14,401.
  const Case cases[] = {
      {"before the first transition: the first standard type", -5'364'662'401,
       -5'364'662'401 - 17'762},
      {"at the 64-bit transition", -5'364'662'400, -5'364'662'400 - 5 * kHour},
      {"just before daylight saving time", 641'199'599, 641'199'599 - 5 * kHour},
      {"daylight saving time", 641'199'600, 641'199'600 - 4 * kHour},
      {"standard time again", 657'525'600, 657'525'600 - 5 * kHour},
      {"the second before the leap second", 662'687'999, 662'687'999 - 5 * kHour},
      {"the leap second: second 60", 662'688'000, 662'688'000 - 5 * kHour - 1, true},
      {"after it, one second less", 662'688'001, 662'688'001 - 5 * kHour - 1},
      {"the footer's daylight saving time (July 2030)", 1'909'224'000,
       1'909'224'000 - 4 * kHour - 1},
      {"the footer's standard time (January 2030)", 1'893'456'000, 1'893'456'000 - 5 * kHour - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalReading reading = zone->LocalAt(c.utc);
    EXPECT_EQ(reading.seconds, c.local);
    EXPECT_EQ(reading.leap_second, c.leap_second);
  }
}

TEST(TimeZone, ReadsEachVersion) {
  struct Case {
    const char* name;
    char version;
    std::string footer;
    std::int64_t utc;
    std::int64_t offset;
  };
  // July 2030 tells the two sources apart: the last stored type gives -5 hours, a footer's
  // daylight saving time -4.
  const Case cases[] = {
      {"version 1: the last type stays", '\0', "", 1'909'224'000, -5 * kHour},
      {"version 2 without a footer: the last type stays", '2', "", 1'909'224'000, -5 * kHour},
      {"version 3: a footer with hours past 24", '3', "XST5XDT,J1/0,J365/25", 1'909'224'000,
       -4 * kHour},
      {"version 4", '4', "XST5XDT,M4.1.0,M10.5.0", 1'909'224'000, -4 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TzifParts parts = SampleParts();
    parts.version = c.version;
    parts.footer = c.footer;
    // Without leap seconds the difference between local and UTC seconds is the offset alone.
    parts.leaps.clear();
    // The 1800 transition does not fit in version 1's 32-bit times. Its type index goes with it,
    // since the two lists run in parallel.
    if (c.version == '\0') {
      parts.times.erase(parts.times.begin());
      parts.type_indices.erase(parts.type_indices.begin());
    }
    const auto zone = TimeZone::FromTzif(BuildTzif(parts));
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->LocalAt(c.utc).seconds - c.utc, c.offset);
  }
}

TEST(TimeZone, BeforeTheFirstTransitionAgreesWithGlibc) {
  struct Case {
    const char* name;
    std::vector<TzifParts::Type> types;
  };
  // The expected starting offsets are 3,600 (type 0), 3,600 (type 2, the first standard one) and
  // 7,200 (type 0 again, there being no standard type).
  const Case cases[] = {
      {"type 0 standard time", {{3600, 0, 0}, {7200, 1, 4}, {10800, 0, 0}}},
      {"type 0 daylight saving time", {{7200, 1, 4}, {10800, 1, 4}, {3600, 0, 0}}},
      {"every type daylight saving time", {{7200, 1, 4}, {10800, 1, 4}, {3600, 1, 0}}},
  };
  const std::string path = testing::TempDir() + "/echoprobe_time_zone_test.tzif";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TzifParts parts;
    parts.times = {0, 86'400};
    // The transitions lead to types 1 and 2, so type 0 can show only before the first transition.
    parts.type_indices = {1, 2};
    parts.types = c.types;
    parts.characters = std::string("XST\0XDT\0", 8);
    const auto data = BuildTzif(parts);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the C library opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const auto zone = TimeZone::FromTzif(data);
    ASSERT_TRUE(zone.has_value());
    const ScopedZoneEnvironment environment(path.c_str(), nullptr);
    AgreesWithGlibc(*zone, -1'000'000, 1'000'000, 3'607);
  }
  std::filesystem::remove(path);
}

TEST(TimeZone, RefusesEveryCutOfAValidFile) {
  for (char version : {'\0', '2'}) {
    TzifParts parts = SampleParts();
    parts.version = version;
    // Fits in 32 bits, being above -2,147,483,648, and still comes before the 1990 transitions, as
    // the strict order requires.
    if (version == '\0') parts.times.front() = -2'000'000'000;
    const auto data = BuildTzif(parts);
    // The whole file must be accepted first, so that each refusal below is due to the cut.
    ASSERT_TRUE(TimeZone::FromTzif(data).has_value());
    // Stops one byte short of the full size. For version 2 that last cut takes away only the line
    // feed that ends the footer.
    for (std::size_t size = 0; size < data.size(); ++size) {
      SCOPED_TRACE(testing::Message() << "version " << (version == '\0' ? '1' : version)
                                      << ", first " << size << " bytes");
      EXPECT_FALSE(TimeZone::FromTzif(std::span(data).first(size)).has_value());
    }
  }
}

TEST(TimeZone, RefusesMalformedTzif) {
  // Offsets into a built version 2 file: its second header follows the 44-byte first header
  // and the 7-byte first block; the counts start 20 bytes into a header.
  constexpr std::size_t kSecondCounts = 44 + 7 + 20;
  // The lowest byte of big-endian count `field`, in header order: UT indicators 0, standard
  // indicators 1, leaps 2, transitions 3, types 4, characters 5. Transitions give 71 + 12 + 3 =
  // 86. One byte lower in the file is worth 256, two 65,536, so setting count_byte(3) - 2 to 1
  // turns 3 transitions into 65,539.
  const auto count_byte = [](std::size_t field) { return kSecondCounts + 4 * field + 3; };
  struct Case {
    const char* name;
    // Runs before the file is built, so the counts follow the change; change_bytes runs on the
    // finished file and can make the counts disagree with the data. Either may be empty.
    std::function<void(TzifParts&)> change_parts;
    std::function<void(std::vector<std::uint8_t>&)> change_bytes;
  };
  const Case cases[] = {
      {"wrong magic", {}, [](auto& data) { data[0] = 'X'; }},
      {"wrong magic in the second header", {}, [](auto& data) { data[44 + 7] = 'X'; }},
      {"version 1 in the byte", [](auto& p) { p.version = '1'; }, {}},
      {"version 5", [](auto& p) { p.version = '5'; }, {}},
      {"more leap seconds than the data holds",
       {},
       [&](auto& data) { data[count_byte(2) - 2] = 1; }},
      {"more transitions than the data holds",
       {},
       [&](auto& data) { data[count_byte(3) - 2] = 1; }},
      {"a transition count near 2^32", {}, [&](auto& data) { data[count_byte(3) - 3] = 0xff; }},
      {"more than 256 types", {}, [&](auto& data) { data[count_byte(4) - 2] = 1; }},
      {"more characters than the data holds", {}, [&](auto& data) { data[count_byte(5) - 2] = 1; }},
      {"counts in the first header larger than the file",
       {},
       [](auto& data) { data[20 + 4 * 3 + 1] = 1; }},
      {"indicators for fewer types than there are",
       {},
       [&](auto& data) { data[count_byte(0)] = 1; }},
      {"no types",
       [](auto& p) {
         // The transitions go too, because their indices would have no type left to name.
         p.types.clear();
         p.times.clear();
         p.type_indices.clear();
       },
       {}},
      {"no characters",
       [](auto& p) {
         p.characters.clear();
         for (auto& type : p.types) type.abbreviation = 0;
       },
       {}},
      {"a type index out of range", [](auto& p) { p.type_indices[1] = 3; }, {}},
      {"transitions out of order", [](auto& p) { std::swap(p.times[1], p.times[2]); }, {}},
      {"a repeated transition", [](auto& p) { p.times[2] = p.times[1]; }, {}},
      {"daylight flag 2", [](auto& p) { p.types[2].daylight = 2; }, {}},
      {"an abbreviation index out of range", [](auto& p) { p.types[1].abbreviation = 12; }, {}},
      {"abbreviations not ended by a NUL", [](auto& p) { p.characters.back() = 'T'; }, {}},
      {"the least offset",
       [](auto& p) { p.types[1].offset = std::numeric_limits<std::int32_t>::min(); },
       {}},
      {"leap seconds out of order",
       [](auto& p) { p.leaps = {{78'796'800, 2}, {78'796'800, 1}}; },
       {}},
      {"a footer that is not a rule", [](auto& p) { p.footer = "XST5XDT,M4.1.0"; }, {}},
      {"a footer without its last line feed", {}, [](auto& data) { data.back() = 'x'; }},
      {"no line feed before the footer", [](auto& p) { p.footer = "XST5"; },
       [](auto& data) { data[data.size() - 6] = 'x'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over to the next.
    TzifParts parts = SampleParts();
    if (c.change_parts) c.change_parts(parts);
    auto data = BuildTzif(parts);
    if (c.change_bytes) c.change_bytes(data);
    EXPECT_FALSE(TimeZone::FromTzif(data).has_value());
  }
}

TEST(TimeZone, SaturatesAtTheEndsOfTime) {
  TzifParts parts = SampleParts();
  // 24 hours east, the largest offset a rule may have, takes over after the last transition.
  parts.footer = "XST-24";
  const auto zone = TimeZone::FromTzif(BuildTzif(parts));
  ASSERT_TRUE(zone.has_value());
  const auto rule = TimeZone::FromRule("XST-24");
  ASSERT_TRUE(rule.has_value());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    const TimeZone* zone;
    std::int64_t utc;
    std::int64_t local;
  };
  // At the file's least instant the first standard type's -17,762 would pass the lower limit, so
  // the sum stays at kMin. At its greatest, 86,400 less the leap second's 1 would pass the upper
  // one. The last case lands exactly on kMax without saturating, which shows that the limit does
  // not cut in early.
  const Case cases[] = {
      {"the file's least instant", &*zone, kMin, kMin},
      {"the file's greatest instant", &*zone, kMax, kMax},
      {"the rule's least instant, in standard time", &*rule, kMin, kMin + 24 * kHour},
      {"the rule's greatest instant", &*rule, kMax, kMax},
      {"the rule's greatest instant less a day", &*rule, kMax - 86'400, kMax - 86'400 + 24 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.zone->LocalAt(c.utc).seconds, c.local);
  }
}

}  // namespace
}  // namespace echoprobe
