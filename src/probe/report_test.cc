/*
 * Pins the exact text of report lines, line feed included, and the reading of format names. Apart
 * from the header's, the tests walk tables of cases, with SCOPED_TRACE naming the one that fails.
 * Snapshots are written by hand and the time is passed in as a number, so no socket, clock or
 * running statistics take part. One test compares whole lines in both forms; the later ones vary a
 * single value and cut its field out with JsonMember() or CsvField().
 */
#include "probe/report.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "echo/statistics.h"

namespace echoprobe {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// 2024-02-29T12:34:56.999999999Z: a leap day, and a fraction just under a second.
constexpr std::int64_t kNow = 1'709'210'096 * kSecond + 999'999'999;
constexpr const char* kNowText = "2024-02-29T12:34:56Z";

// The text between `key`'s colon and the next comma or closing brace of a JSON line.
std::string JsonMember(std::string_view line, const std::string& key) {
  // The quotes and colon are part of the search, so a short key such as n cannot match the tail of
  // a longer one.
  const std::string prefix = "\"" + key + "\":";
  const std::size_t start = line.find(prefix);
  if (start == std::string_view::npos) return "(missing)";
  const std::size_t value = start + prefix.size();
  // A string value keeps its quotes, so callers compare with quoted text. Without a delimiter the
  // count is still huge, and substr stops at the line's end.
  return std::string(line.substr(value, line.find_first_of(",}", value) - value));
}

// The `index`th comma-separated field of a CSV line.
std::string CsvField(std::string_view line, int index) {
  std::size_t start = 0;
  // Index 0 takes no step; index 2 steps past two commas, to the loss. The line must hold at least
  // `index` commas, since npos + 1 wraps to 0.
  for (int i = 0; i < index; ++i) start = line.find(',', start) + 1;
  return std::string(line.substr(start, line.find_first_of(",\n", start) - start));
}

// The loss need not agree with the counts: one sent and one received would be 0%, yet the tests
// pass other values to reach roundings that real counts seldom give.
Snapshot LossOnly(double loss_percent) {
  Snapshot snapshot;
  snapshot.received = 1;
  snapshot.sent = 1;
  snapshot.loss_percent = loss_percent;
  return snapshot;
}

TEST(ParseReportFormat, AcceptsExactlyCsvAndJson) {
  struct Case {
    const char* text;
    bool valid;
    ReportFormat format;
  };
  const Case cases[] = {
      {"csv", true, ReportFormat::kCsv},
      {"json", true, ReportFormat::kJson},
      {"CSV", false, {}},
      {"Json", false, {}},
      {"", false, {}},
      {"csv ", false, {}},
      {"xml", false, {}},
  };
  for (const Case& c : cases) {
    // The added quotes make the empty text and the trailing space of "csv " visible in a failure.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    const Result<ReportFormat> format = ParseReportFormat(c.text);
    // ASSERT, not EXPECT: the lines below read the value or the error, and each exists only in its
    // own state.
    ASSERT_EQ(format.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*format, c.format);
    } else {
      EXPECT_EQ(format.error().text(), c.text);  // the error is the value itself
    }
  }
}

TEST(ReportHeader, ComesBeforeCsvLinesAloneNotJson) {
  EXPECT_EQ(ReportHeader(ReportFormat::kCsv), kCsvHeader);
  EXPECT_EQ(ReportHeader(ReportFormat::kJson), "");
}

TEST(FormatReportLine, BuildsBothFormsFromSnapshots) {
  struct Case {
    const char* name;
    Snapshot snapshot;  // received, sent, loss, max, mean, deviation
    std::int64_t round_trip;
    std::string csv;   // after the timestamp
    std::string json;  // before "ts"
  };
  // Durations lose their fraction of a millisecond toward zero: 12'700'000 ns gives 12 and
  // -2'500'000 ns gives -2, not -3. The loss is rounded in CSV alone, so 12.5 reads 12% there and
  // 12.5 in JSON. "last" comes from round_trip, not the snapshot, which the extreme case shows by
  // pairing kMin with a maximum of kMax.
  const Case cases[] = {
      {"first reply of 12.7 ms",
       {1, 1, 0, 12'700'000, 12'700'000, 0},
       12'700'000,
       ",1,0%,12ms,12ms,12ms,0ms",
       R"({"avg":12,"bad_pct":0,"last":12,"max":12,"n":1,"stddev":0,)"},
      {"10 ms then 20 ms",
       {2, 2, 0, 20 * kMs, 15 * kMs, 5 * kMs},
       20 * kMs,
       ",2,0%,20ms,20ms,15ms,5ms",
       R"({"avg":15,"bad_pct":0,"last":20,"max":20,"n":2,"stddev":5,)"},
      {"2 sent, 1 received",
       {1, 2, 50, kMs, kMs, 0},
       kMs,
       ",1,50%,1ms,1ms,1ms,0ms",
       R"({"avg":1,"bad_pct":50,"last":1,"max":1,"n":1,"stddev":0,)"},
      {"3 sent, 2 received",
       {2, 3, 1.0 / 3 * 100, 3 * kMs, 2 * kMs, kMs},
       3 * kMs,
       ",2,33%,3ms,3ms,2ms,1ms",
       R"({"avg":2,"bad_pct":33.33333333333333,"last":3,"max":3,"n":2,"stddev":1,)"},
      {"all lost but one",
       {1, 1, 100, kMs, kMs, 0},
       kMs,
       ",1,100%,1ms,1ms,1ms,0ms",
       R"({"avg":1,"bad_pct":100,"last":1,"max":1,"n":1,"stddev":0,)"},
      {"loss 12.5 rounds to even",
       {7, 8, 12.5, kMs, kMs, 0},
       kMs,
       ",7,12%,1ms,1ms,1ms,0ms",
       R"({"avg":1,"bad_pct":12.5,"last":1,"max":1,"n":7,"stddev":0,)"},
      {"loss 37.5 rounds to even",
       {5, 8, 37.5, kMs, kMs, 0},
       kMs,
       ",5,38%,1ms,1ms,1ms,0ms",
       R"({"avg":1,"bad_pct":37.5,"last":1,"max":1,"n":5,"stddev":0,)"},
      {"loss 0.5 rounds to even",
       {199, 200, 0.5, kMs, kMs, 0},
       kMs,
       ",199,0%,1ms,1ms,1ms,0ms",
       R"({"avg":1,"bad_pct":0.5,"last":1,"max":1,"n":199,"stddev":0,)"},
      {"under 1 ms is 0 ms",
       {1, 1, 0, 999'999, 999'999, 0},
       999'999,
       ",1,0%,0ms,0ms,0ms,0ms",
       R"({"avg":0,"bad_pct":0,"last":0,"max":0,"n":1,"stddev":0,)"},
      {"negative round trips round toward zero",
       {2, 2, 0, 0, -2'500'000, 1'500'000},
       -1'500'000,
       ",2,0%,-1ms,0ms,-2ms,1ms",
       R"({"avg":-2,"bad_pct":0,"last":-1,"max":0,"n":2,"stddev":1,)"},
      {"extreme durations",
       {kMax, kMax, 0, kMax, kMin, kMax},
       kMin,
       ",9223372036854775807,0%,-9223372036854ms,9223372036854ms,-9223372036854ms,"
       "9223372036854ms",
       R"({"avg":-9223372036854,"bad_pct":0,"last":-9223372036854,"max":9223372036854,)"
       R"("n":9223372036854775807,"stddev":9223372036854,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // text() points into the temporary ReportLine, which lives until the comparison's full
    // expression ends.
    EXPECT_EQ(FormatReportLine(ReportFormat::kCsv, c.snapshot, c.round_trip, kNow).text(),
              kNowText + c.csv + "\n");
    EXPECT_EQ(FormatReportLine(ReportFormat::kJson, c.snapshot, c.round_trip, kNow).text(),
              c.json + "\"ts\":\"" + kNowText + "\"}\n");
  }
}

TEST(FormatReportLine, JsonLossIsTheShortestTextThatReadsBack) {
  struct Case {
    double loss;
    const char* text;
  };
  // The two thirds are neighbouring doubles, so one digit fewer could not tell them apart. Below
  // 0.000001 the text turns to an exponent without a padding zero: e-7, not e-07.
  const Case cases[] = {
      {0, "0"},
      {50, "50"},
      {100, "100"},
      {12.5, "12.5"},
      {1.0 / 3 * 100, "33.33333333333333"},
      {100.0 / 3, "33.333333333333336"},
      {0.1, "0.1"},
      {0.0000125, "0.0000125"},
      {0.000001, "0.000001"},  // the smallest plain decimal
      {std::nextafter(0.000001, 0.0), "9.999999999999997e-7"},
      {0.0000001, "1e-7"},
      {0.00000095, "9.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReportLine line = FormatReportLine(ReportFormat::kJson, LossOnly(c.loss), 0, kNow);
    const std::string text = JsonMember(line.text(), "bad_pct");
    EXPECT_EQ(text, c.text);
    // No case holds -1, so a text that from_chars cannot parse fails the comparison.
    double read_back = -1;
    std::from_chars(text.data(), text.data() + text.size(), read_back);
    EXPECT_EQ(read_back, c.loss);
  }
}

TEST(FormatReportLine, CsvLossRoundsHalfToEvenLikePrintf) {
  struct Case {
    double loss;
    const char* text;
  };
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2. 0.49999999999999994 catches rounding
  // by adding 0.5, as that sum is already 1.0 in a double.
  const Case cases[] = {
      {0, "0%"},
      {0.5, "0%"},
      {1.5, "2%"},
      {2.5, "2%"},
      {12.5, "12%"},
      {37.5, "38%"},
      {99.5, "100%"},
      {0.49999999999999994, "0%"},
      {0.5000000000000001, "1%"},
      {33.33333333333333, "33%"},
      {66.66666666666667, "67%"},
      {98.5, "98%"},
      {100, "100%"},
      {4503599627370495.5, "4503599627370496%"},  // the last doubles with a half
      {4503599627370494.5, "4503599627370494%"},
      {9223372036854774784.0, "9223372036854774784%"},  // the largest below 2^63
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReportLine line = FormatReportLine(ReportFormat::kCsv, LossOnly(c.loss), 0, kNow);
    EXPECT_EQ(CsvField(line.text(), 2), c.text);
    // The same value goes through printf, so the table itself is checked too. The longest text, 19
    // digits and a percent sign, fits in 32 bytes with its terminator.
    std::array<char, 32> printed;
    std::snprintf(printed.data(), printed.size(), "%.0f%%", c.loss);
    EXPECT_EQ(CsvField(line.text(), 2), printed.data());
  }
}

TEST(FormatReportLine, TimestampIsUtcToTheSecondRoundedDown) {
  struct Case {
    std::int64_t now;
    const char* text;
  };
  // Rounding is down, not toward zero: -1 ns belongs to the second before 1970. February 29 exists
  // in 2000 but not in 1900, where one second leads from February 28 to March 1. kMin and kMax
  // bound the times that can be passed.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kSecond - 1, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-kSecond, "1969-12-31T23:59:59Z"},
      {-kSecond - 1, "1969-12-31T23:59:58Z"},
      {1'234'567'890 * kSecond, "2009-02-13T23:31:30Z"},
      {1'709'251'199 * kSecond + 999'999'999, "2024-02-29T23:59:59Z"},
      {1'709'251'200 * kSecond, "2024-03-01T00:00:00Z"},
      {951'782'400 * kSecond, "2000-02-29T00:00:00Z"},
      {-2'203'891'201 * kSecond, "1900-02-28T23:59:59Z"},
      {-2'203'891'200 * kSecond, "1900-03-01T00:00:00Z"},
      {kMin, "1677-09-21T00:12:43Z"},
      {kMax, "2262-04-11T23:47:16Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CsvField(FormatReportLine(ReportFormat::kCsv, Snapshot{}, 0, c.now).text(), 0),
              c.text);
    EXPECT_EQ(JsonMember(FormatReportLine(ReportFormat::kJson, Snapshot{}, 0, c.now).text(), "ts"),
              std::string("\"") + c.text + "\"");
  }
}

}  // namespace
}  // namespace echoprobe
