#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace echoprobe::exporter {

// The text exposition format of `families`, as Prometheus reads it: HELP and TYPE lines, then
// one line a series, histograms as their _count, _sum and cumulative _bucket series. Written
// straight into one string with the shortest decimal that reads back as each value: at
// thousands of targets a scrape is tens of thousands of lines, and formatting them through a
// stream took most of the exporter's CPU.
std::string ExpositionText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace echoprobe::exporter
