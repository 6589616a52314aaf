/*
 * Checks that a target's counts and round-trip histogram carry over to a target with another
 * address. One target is filled, its totals taken with Save before it is destroyed, and a second
 * one gets them through Restore. SeriesAt reads both from the exposition text without the ip
 * label, so that their keys can be equal.
 */
#include "exporter/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "exporter/exposition.h"

namespace echoprobe::exporter {
namespace {

// The series of the registry whose labels hold `ip`, as the exposition writes them, with the
// ip label left out.
std::map<std::string, std::string> SeriesAt(const Metrics& metrics, const std::string& ip) {
  std::map<std::string, std::string> series;
  const std::string text = ExpositionText(metrics.registry()->Collect());
  const std::string label = "ip=\"" + ip + "\",";
  std::size_t at = 0;
  while ((at = text.find('\n', at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    at = end;
    const std::size_t found = line.find(label);
    if (found == std::string::npos) continue;
    line.erase(found, label.size());
    const std::size_t space = line.rfind(' ');
    series[line.substr(0, space)] = line.substr(space + 1);
  }
  return series;
}

TEST(MetricsTarget, CarriesEveryCountAndTheHistogramOnToItsSuccessor) {
  Metrics metrics({0.001, 0.01, 1});
  auto before = std::make_unique<Metrics::Target>(
      metrics, std::map<std::string, std::string>{{"target", "t"}, {"ip", "198.18.0.1"}});
  for (int i = 0; i < 5; ++i) before->CountRequest();
  // In nanoseconds: 0.5 ms counts from the 0.001 bound up, 20 ms from the bound 1, and 3 s only
  // under +Inf.
  before->CountReply(500'000, false, 1);
  before->CountReply(20'000'000, true, 2);
  before->CountReply(3'000'000'000, true, 3);
  before->CountDuplicate();
  before->CountError("write ip4:icmp 198.18.0.1: sendto: network is unreachable");
  const auto saved = SeriesAt(metrics, "198.18.0.1");
  const Metrics::Target::Totals totals = before->Save();
  before.reset();
  Metrics::Target after(metrics, {{"target", "t"}, {"ip", "198.18.0.2"}});
  after.Restore(totals);
  auto restored = SeriesAt(metrics, "198.18.0.2");
  auto expected = saved;
  // The gauges start anew: the last reply's time and the last error are the old address's.
  for (auto* series : {&expected, &restored}) {
    std::erase_if(*series, [](const auto& entry) {
      return entry.first.starts_with("echoprobe_last_") || entry.first.starts_with("echoprobe_up");
    });
  }
  EXPECT_EQ(restored, expected);
  // Fixed figures, since two equal maps could both be wrong. They come after the comparison
  // because operator[] adds an empty entry for a missing key.
  EXPECT_EQ(restored["echoprobe_rtt_seconds_bucket{target=\"t\",le=\"0.001\"}"], "1");
  EXPECT_EQ(restored["echoprobe_rtt_seconds_bucket{target=\"t\",le=\"+Inf\"}"], "3");
  EXPECT_EQ(restored["echoprobe_requests_total{target=\"t\"}"], "5");
}

}  // namespace
}  // namespace echoprobe::exporter
