#include "exporter/exposition.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace echoprobe::exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

// A sample's value: the shortest decimal that reads back as it, whole numbers (most counts)
// without a fraction.
void AppendNumber(std::string& out, double value) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  std::array<char, 32> digits{};
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (std::fabs(value) < kExactIntegers && value == std::trunc(value)) {
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(),
                                      static_cast<std::int64_t>(value));
    out.append(digits.data(), result.ptr);
  } else {
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
  }
}

// A number in a label (a bucket's bound, a quantile): a label value is compared as text, so it
// is written as the Prometheus library writes it, "0.0001" and "10" and not "1e-04" and
// "1e+01", so that queries written for either match.
void AppendLabelNumber(std::string& out, double value) {
  if (std::isnan(value) || std::isinf(value)) return AppendNumber(out, value);
  std::array<char, 32> digits{};
  const int length = std::snprintf(digits.data(), digits.size(), "%.16g", value);
  out.append(digits.data(), static_cast<std::size_t>(std::max(length, 0)));
}

void AppendInteger(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

// `text` with backslash and newline escaped, and with `quote`, the double quote too.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// The bounds of the histograms being written, as text: every target's histogram has the same,
// and formatting them once a scrape rather than once a series is most of the saving.
class BoundTexts {
 public:
  const std::string& Of(std::size_t index, double bound) {
    if (index >= texts_.size()) texts_.resize(index + 1);
    auto& [cached, text] = texts_[index];
    if (text.empty() || !(cached == bound)) {
      cached = bound;
      text.clear();
      AppendLabelNumber(text, bound);
    }
    return text;
  }

 private:
  std::vector<std::pair<double, std::string>> texts_;
};

// One series: NAME SUFFIX{LABELS,EXTRA="VALUE"} and the value to come.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const ClientMetric& metric, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  if (!metric.label.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const ClientMetric::Label& label : metric.label) {
      if (!first) out += ',';
      first = false;
      out += label.name;
      out += "=\"";
      AppendEscaped(out, label.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

void EndLine(std::string& out, const ClientMetric& metric) {
  if (metric.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(metric.timestamp_ms);
  }
  out += '\n';
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      return "untyped";
  }
  return "untyped";
}

void AppendMetric(std::string& out, const prometheus::MetricFamily& family,
                  const ClientMetric& metric, BoundTexts& bounds) {
  const std::string_view name = family.name;
  switch (family.type) {
    case MetricType::Counter:
      AppendSeries(out, name, "", metric);
      AppendNumber(out, metric.counter.value);
      return EndLine(out, metric);
    case MetricType::Gauge:
      AppendSeries(out, name, "", metric);
      AppendNumber(out, metric.gauge.value);
      return EndLine(out, metric);
    case MetricType::Untyped:
      AppendSeries(out, name, "", metric);
      AppendNumber(out, metric.untyped.value);
      return EndLine(out, metric);
    case MetricType::Summary:
      AppendSeries(out, name, "_count", metric);
      AppendInteger(out, metric.summary.sample_count);
      EndLine(out, metric);
      AppendSeries(out, name, "_sum", metric);
      AppendNumber(out, metric.summary.sample_sum);
      EndLine(out, metric);
      for (const auto& quantile : metric.summary.quantile) {
        std::string text;
        AppendLabelNumber(text, quantile.quantile);
        AppendSeries(out, name, "", metric, "quantile", text);
        AppendNumber(out, quantile.value);
        EndLine(out, metric);
      }
      return;
    case MetricType::Histogram:
      AppendSeries(out, name, "_count", metric);
      AppendInteger(out, metric.histogram.sample_count);
      EndLine(out, metric);
      AppendSeries(out, name, "_sum", metric);
      AppendNumber(out, metric.histogram.sample_sum);
      EndLine(out, metric);
      for (std::size_t i = 0; i < metric.histogram.bucket.size(); ++i) {
        const auto& bucket = metric.histogram.bucket[i];
        AppendSeries(out, name, "_bucket", metric, "le", bounds.Of(i, bucket.upper_bound));
        AppendInteger(out, bucket.cumulative_count);
        EndLine(out, metric);
      }
      return;
  }
}

}  // namespace

std::string ExpositionText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  BoundTexts bounds;
  std::size_t series = 0;
  for (const auto& family : families) series += family.metric.size();
  // About a line of 80 bytes a series, a histogram's several.
  out.reserve(series * 96);
  for (const auto& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += TypeName(family.type);
    out += '\n';
    for (const ClientMetric& metric : family.metric) AppendMetric(out, family, metric, bounds);
  }
  return out;
}

}  // namespace echoprobe::exporter
