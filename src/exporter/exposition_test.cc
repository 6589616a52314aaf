/*
 * Checks the exposition writer in two ways: against the Prometheus library's own serializer, on
 * families collected from a registry, and against an exact string for escaping. The comparison
 * turns both texts into maps from series to value, so line order and the spelling of values do not
 * matter, while names, labels and comment lines must match to the letter. A few bucket lines are
 * also searched for literally, to pin down their exact text.
 */
#include "exporter/exposition.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace echoprobe::exporter {
namespace {

// The lines of an exposition: comment lines as they stand, and each series with its value
// read as a number, so that two ways of writing one number compare equal.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('#')) {
      lines[line] = "";
      continue;
    }
    // The value follows the last space, as a label value may hold spaces itself. This relies on
    // the series having no timestamp, which would otherwise be taken for the value.
    const auto space = line.rfind(' ');
    const std::string value = line.substr(space + 1);
    const double number = std::strtod(value.c_str(), nullptr);
    // NaN gets one fixed spelling, since the library's formatting may print it with a sign.
    lines[line.substr(0, space)] = std::isnan(number) ? "NaN" : std::to_string(number);
  }
  return lines;
}

TEST(ExpositionText, SaysWhatThePrometheusLibrarysSerializerSays) {
  prometheus::Registry registry;
  auto& counters = prometheus::BuildCounter()
                       .Name("echoprobe_replies_total")
                       .Help("Replies counted")
                       .Register(registry);
  counters.Add({{"target", "198.18.0.1"}, {"ip", "198.18.0.1"}}).Increment(12345);
  // A quote, a backslash and a newline in one label value make both serializers escape each of
  // them.
  counters.Add({{"target", "a \"quoted\\\" name\n"}}).Increment(0.5);
  auto& gauges = prometheus::BuildGauge().Name("echoprobe_up").Help("Up").Register(registry);
  gauges.Add({}).Set(1);
  gauges.Add({{"target", "x"}}).Set(std::numeric_limits<double>::infinity());
  gauges.Add({{"target", "y"}}).Set(-1.5e-9);
  gauges.Add({{"target", "z"}}).Set(1799049310.25);
  auto& histograms =
      prometheus::BuildHistogram().Name("echoprobe_rtt_seconds").Help("Rtt").Register(registry);
  auto& histogram =
      histograms.Add({{"target", "198.18.0.1"}},
                     prometheus::Histogram::BucketBoundaries{0.0001, 0.00025, 0.001, 0.5, 1, 10});
  // One observation is at most 0.0001, three are at most 0.00025, and 20 lies beyond the last
  // bound, so the cumulative counts looked for below are 1, 3 and 5.
  for (const double seconds : {0.00005, 0.0002, 0.0002, 0.75, 20.0}) histogram.Observe(seconds);
  auto& summaries =
      prometheus::BuildSummary().Name("echoprobe_summary").Help("S").Register(registry);
  summaries.Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}}).Observe(3);

  const auto families = registry.Collect();
  const std::string ours = ExpositionText(families);
  const std::string theirs = prometheus::TextSerializer().Serialize(families);
  EXPECT_EQ(Lines(ours), Lines(theirs)) << ours << "\n---\n" << theirs;
  // The bound has to read 0.0001 and not 1e-04, because a label value is matched as text.
  EXPECT_NE(ours.find("echoprobe_rtt_seconds_bucket{target=\"198.18.0.1\",le=\"0.0001\"} 1\n"),
            std::string::npos)
      << ours;
  EXPECT_NE(ours.find("echoprobe_rtt_seconds_bucket{target=\"198.18.0.1\",le=\"0.00025\"} 3\n"),
            std::string::npos)
      << ours;
  EXPECT_NE(ours.find("echoprobe_rtt_seconds_bucket{target=\"198.18.0.1\",le=\"+Inf\"} 5\n"),
            std::string::npos)
      << ours;
}

TEST(ExpositionText, EscapesHelpAndLabelValues) {
  prometheus::MetricFamily family{
      "echoprobe_errors_total", "one \\ two\nthree", prometheus::MetricType::Counter, {}};
  prometheus::ClientMetric metric;
  metric.label = {{"error", "a \"b\" \\ c\nd"}};
  metric.counter.value = 2;
  family.metric.push_back(metric);
  // Backslash and newline are escaped in both places, the double quote in the label value.
  EXPECT_EQ(ExpositionText({family}),
            "# HELP echoprobe_errors_total one \\\\ two\\nthree\n"
            "# TYPE echoprobe_errors_total counter\n"
            "echoprobe_errors_total{error=\"a \\\"b\\\" \\\\ c\\nd\"} 2\n");
}

}  // namespace
}  // namespace echoprobe::exporter
