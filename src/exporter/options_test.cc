/*
 * Runs ParseOptions on a command line that mixes both flag spellings with targets, then on bad
 * ones whose exact error text is compared. ParseBuckets is reached through --buckets-ms. The paths
 * and addresses need not exist, as parsing only stores their text.
 */
#include "exporter/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {
namespace {

TEST(ParseOptions, ReadsFlagsAndTargets) {
  // Targets stand on both sides of "--"; after it even "--odd" is a target rather than an unknown
  // option.
  const std::vector<std::string_view> arguments = {
      "--listen", "[::1]:9000", "--targets-file=/etc/t", "192.0.2.1",
      "--probe",  "/bin/p",     "--buckets-ms",          "1,5,10",
      "--",       "--odd"};
  const auto options = ParseOptions(arguments);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->listen, "[::1]:9000");
  EXPECT_EQ(options->targets_file, "/etc/t");
  EXPECT_EQ(options->probe, "/bin/p");
  EXPECT_EQ(options->buckets_ms, (std::vector<int>{1, 5, 10}));
  EXPECT_EQ(options->targets, (std::vector<std::string>{"192.0.2.1", "--odd"}));
}

TEST(ParseOptions, RefusesBadInputWithItsReason) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view error;
  };
  // "0.5" fails because reading stops at the dot, while "-1" is read in full and fails as not
  // positive.
  const Case cases[] = {
      {{"--port", "1"}, "unknown option --port"},
      {{"--listen"}, "option --listen needs a value"},
      {{"--buckets-ms", "5,1"}, "--buckets-ms: bounds must increase"},
      {{"--buckets-ms=1,,2"}, "--buckets-ms: not a positive whole number of milliseconds: \"\""},
      {{"--buckets-ms=0.5"}, "--buckets-ms: not a positive whole number of milliseconds: \"0.5\""},
      {{"--buckets-ms=-1"}, "--buckets-ms: not a positive whole number of milliseconds: \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto options = ParseOptions(c.arguments);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().text(), c.error);
  }
}

}  // namespace
}  // namespace echoprobe::exporter
