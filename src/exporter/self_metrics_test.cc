/*
 * Checks the stat parser on fixed text, and the two metric producers through Prometheus's text
 * format, so what is compared is what a scraper would read.
 */
#include "exporter/self_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <string>

namespace echoprobe::exporter {
namespace {

TEST(ParseProcessStat, ReadsTheFieldsAfterAnAwkwardName) {
  // A command name with spaces and a parenthesis, as the kernel would show it.
  const std::string stat =
      "4242 (echo (x) y) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 3 0 12345 "
      "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // At 100 ticks a second, 250 user and 150 system ticks make 4.0 s, and a start 12345 ticks after
  // boot falls 123.45 s past the boot time.
  const auto parsed = ParseProcessStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(parsed->virtual_bytes, 104857600);
  EXPECT_DOUBLE_EQ(parsed->resident_bytes, 2560.0 * 4096);
  EXPECT_DOUBLE_EQ(parsed->start_time_seconds, 1'700'000'000 + 123.45);
}

TEST(ParseProcessStat, RefusesATruncatedLine) {
  // Empty text, a line that stops before the needed fields, and one without parentheses around the
  // command name.
  for (const char* text : {"", "1 (x) S 1 2 3", "1 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcessStat(text, 100, 4096, 0));
  }
}

TEST(ProcessCollector, ReportsThisProcess) {
  ProcessCollector collector;
  const std::string text = prometheus::TextSerializer().Serialize(collector.Collect());
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_start_time_seconds",
                           "process_open_fds", "process_max_fds"}) {
    SCOPED_TRACE(name);
    // The leading newline and the trailing space match a sample line, not the HELP or TYPE line
    // with the same name.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << text;
  }
}

TEST(SelfMetrics, KeepsTheLastGoodReloadTime) {
  prometheus::Registry registry;
  SelfMetrics metrics(registry);
  metrics.ConfigReloaded(true, 100);
  // The refused reload turns the flag to 0 but leaves the good one's time, 100, in place.
  metrics.ConfigReloaded(false, 200);
  const std::string text = prometheus::TextSerializer().Serialize(registry.Collect());
  EXPECT_NE(text.find("\nechoprobe_exporter_config_last_reload_successful 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nechoprobe_exporter_config_last_reload_success_timestamp_seconds 100\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("echoprobe_exporter_build_info{"), std::string::npos);
}

}  // namespace
}  // namespace echoprobe::exporter
