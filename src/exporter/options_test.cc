/*
 * Pins down what ParseOptions and ParseDuration accept, the values they yield and the exact
 * wording of their errors. ParseBuckets is tested through the two bucket flags, so that their
 * different units are covered as well. Successful cases assert the result before reading it and
 * print the error text if there is one. Refusals and durations are tables run in a loop, where a
 * new case is one more row.
 */
#include "exporter/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::milliseconds;

// Mixes both ways of giving a value, a target between flags and one after "--", so that a value
// taken as a target, or the reverse, shows up in the last comparison.
TEST(ParseOptions, ReadsFlagsAndTargets) {
  const std::vector<std::string_view> arguments = {"--listen",
                                                   "[::1]:9000",
                                                   "--web.listen-address=:9001",
                                                   "--targets-file=/etc/t",
                                                   "192.0.2.1",
                                                   "--probe",
                                                   "/bin/p",
                                                   "--buckets-ms",
                                                   "0.5,5,10",
                                                   "--targets.resolve-interval",
                                                   "1m30s",
                                                   "--web.telemetry-path=/m",
                                                   "--web.config.file",
                                                   "/etc/web.yml",
                                                   "--log.level=debug",
                                                   "--log.format",
                                                   "json",
                                                   "--web.max-connections=10",
                                                   "--web.max-connections-per-address=3",
                                                   "--",
                                                   "--odd"};
  const auto options = ParseOptions(arguments);
  ASSERT_TRUE(options) << options.error().text();
  // Two entries and not three: the default address has gone, and the second flag, under its other
  // name, did not clear the first. An address without a host keeps an empty one.
  EXPECT_EQ(options->listen_addresses, (std::vector<ListenAddress>{{"::1", 9000}, {"", 9001}}));
  EXPECT_EQ(options->targets_file, "/etc/t");
  EXPECT_EQ(options->probe, "/bin/p");
  // Exact equality of doubles holds because the expected values are made by the same division by
  // 1000. The .0 matters: 5 / 1000 in whole numbers would be 0.
  EXPECT_EQ(options->buckets_seconds, (std::vector<double>{0.5 / 1000, 5 / 1000.0, 10 / 1000.0}));
  // One minute and 30 seconds are 60000 + 30000 milliseconds.
  EXPECT_EQ(options->resolve_interval, milliseconds(90'000));
  EXPECT_EQ(options->telemetry_path, "/m");
  EXPECT_EQ(options->web_config_file, "/etc/web.yml");
  EXPECT_EQ(options->log_level, LogLevel::kDebug);
  EXPECT_EQ(options->log_format, LogFormat::kJson);
  EXPECT_EQ(options->max_connections, 10);
  EXPECT_EQ(options->max_connections_per_address, 3);
  // "/bin/p" is absent because --probe consumed it, and "--odd" is here because flags end at "--".
  EXPECT_EQ(options->targets, (std::vector<std::string>{"192.0.2.1", "--odd"}));
}

TEST(ParseOptions, DefaultsAreThoseOfTheManual) {
  const auto options = ParseOptions({});
  ASSERT_TRUE(options) << options.error().text();
  // Written out and not taken from the constants in the header, so that changing a default there
  // fails here.
  EXPECT_EQ(options->listen_addresses, (std::vector<ListenAddress>{{"127.0.0.1", 9525}}));
  EXPECT_EQ(options->telemetry_path, "/metrics");
  EXPECT_EQ(options->resolve_interval, milliseconds(60'000));
  EXPECT_EQ(options->buckets_seconds.front(), 0.0001);
  EXPECT_EQ(options->buckets_seconds.back(), 10);
  EXPECT_EQ(options->log_level, LogLevel::kInfo);
  EXPECT_FALSE(options->version);
}

TEST(ParseOptions, SwitchesTakeNoValue) {
  // Had --version taken a value, the address after it would be missing from the targets; -h at the
  // end shows that a switch needs nothing behind it and that reading goes on after the first one.
  const std::vector<std::string_view> arguments = {"--version", "192.0.2.1", "-h"};
  const auto options = ParseOptions(arguments);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_TRUE(options->version);
  EXPECT_TRUE(options->help);
  EXPECT_EQ(options->targets, (std::vector<std::string>{"192.0.2.1"}));
}

TEST(ParseOptions, RttBucketsAreSeconds) {
  const std::vector<std::string_view> arguments = {"--rtt.buckets", "0.0001,0.5,2"};
  const auto options = ParseOptions(arguments);
  ASSERT_TRUE(options) << options.error().text();
  // The divisor is 1 for this flag, so the bounds equal the literals exactly.
  EXPECT_EQ(options->buckets_seconds, (std::vector<double>{0.0001, 0.5, 2}));
}

TEST(ParseOptions, RefusesBadInputWithItsReason) {
  struct Case {
    std::vector<std::string_view> arguments;
    // The whole message, flag name included, since the test compares for equality and not for a
    // part.
    std::string_view error;
  };
  // Several rows sit on an edge of the parsers. "60" has a number but no unit; "0s" is well formed
  // but zero, and so gets a message of its own. The longest duration starts with the largest
  // 64-bit number, which is over the limit of half the range, so it is refused before anything is
  // added. The newline in the --probe row would otherwise start a forged line in a log.
  const Case cases[] = {
      {{"--port", "1"}, "unknown option --port"},
      {{"--listen"}, "option --listen needs a value"},
      {{"--listen", "9374"}, "--listen: want ADDRESS:PORT, got \"9374\""},
      {{"--web.listen-address=:0"}, "--web.listen-address: not a port: \"0\""},
      {{"--buckets-ms", "5,1"}, "--buckets-ms: bounds must increase"},
      {{"--buckets-ms=1,,2"}, "--buckets-ms: not a positive number: \"\""},
      {{"--buckets-ms=-1"}, "--buckets-ms: not a positive number: \"-1\""},
      {{"--rtt.buckets=1e-3"}, "--rtt.buckets: not a positive number: \"1e-3\""},
      {{"--rtt.buckets=0"}, "--rtt.buckets: not a positive number: \"0\""},
      {{"--targets.resolve-interval=60"},
       "--targets.resolve-interval: not a duration such as 500ms, 60s or 1m30s: \"60\""},
      {{"--targets.resolve-interval=1x"},
       "--targets.resolve-interval: not a duration such as 500ms, 60s or 1m30s: \"1x\""},
      {{"--targets.resolve-interval=9223372036854775807ms1ms"},
       "--targets.resolve-interval: not a duration such as 500ms, 60s or 1m30s: "
       "\"9223372036854775807ms1ms\""},
      {{"--targets.resolve-interval=0s"},
       "--targets.resolve-interval: not a positive duration: \"0s\""},
      {{"--log.level=trace"}, "--log.level: want debug, info, warn or error, got \"trace\""},
      {{"--log.format=text"}, "--log.format: want logfmt or json, got \"text\""},
      {{"--web.telemetry-path=metrics"}, "--web.telemetry-path: must start with /"},
      {{"--web.max-connections=0"}, "--web.max-connections: not a positive whole number: \"0\""},
      {{"--probe", "/bin/p\nlevel=error msg=forged"}, "--probe: a control character in the value"},
      {{"--targets-file=/etc/t\r"}, "--targets-file: a control character in the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto options = ParseOptions(c.arguments);
    // An assertion and not an expectation, because error() may not be called on a result that
    // holds a value. It ends the whole test, so the rows after a failing one are not run.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text(), c.error);
  }
}

TEST(ParseDuration, TakesPrometheusUnits) {
  // "1h2m3s" is 3600000 + 120000 + 3000 = 3723000. "500ms" and "1m" together show that the longer
  // unit is tried first without hiding the shorter. The year is 365 days of 86400000 milliseconds.
  const std::pair<std::string_view, milliseconds> cases[] = {
      {"500ms", milliseconds(500)},        {"60s", milliseconds(60'000)},
      {"1m", milliseconds(60'000)},        {"1h2m3s", milliseconds(3'723'000)},
      {"1d", milliseconds(86'400'000)},    {"1w", milliseconds(604'800'000)},
      {"1y", milliseconds(31'536'000'000)}};
  for (const auto& [text, expected] : cases) {
    // Names the text in a failure message, which would otherwise not tell the rows apart.
    SCOPED_TRACE(text);
    const auto duration = ParseDuration(text);
    ASSERT_TRUE(duration) << duration.error().text();
    EXPECT_EQ(*duration, expected);
  }
}

}  // namespace
}  // namespace echoprobe::exporter
