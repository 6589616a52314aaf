/*
 * Keeps the prober's results as Prometheus series. Metrics registers the families in one shared
 * registry; each Target adds its own labelled series to them and removes them when destroyed, so a
 * Target must not outlive its Metrics. Counting goes straight through stored references to those
 * series. The text of a last error is a label, so a new error means a new series in place of the
 * old. Save and Restore carry the totals from one Target to the next.
 */
#include "exporter/metrics.h"

#include <algorithm>

namespace echoprobe::exporter {
namespace {

// Returns a reference to the family, which the registry owns; Metrics holds such references beside
// the shared pointer that keeps the registry alive.
template <typename Builder>
auto& Register(Builder builder, const char* name, const char* help,
               prometheus::Registry& registry) {
  return builder.Name(name).Help(help).Register(registry);
}

// The labels of a target's last error: its own and `error`.
std::map<std::string, std::string> WithError(std::map<std::string, std::string> labels,
                                             const std::string& text) {
  // `labels` is a copy, so the caller's own labels never gain the error text.
  labels["error"] = LabelText(text);
  return labels;
}

}  // namespace

std::string LabelText(std::string text) {
  // Label values are UTF-8; a byte the exporter would never write becomes "?".
  std::ranges::replace_if(
      text,
      [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
      },
      '?');
  return text;
}

// Members are initialized in the order the header declares them, so there `registry_` must stay
// ahead of the families, `restarts_family_` ahead of `restarts_`, and `errors_` ahead of
// `prober_errors_`. The two series added with no labels exist from the start and read 0 until
// something is counted.
Metrics::Metrics(const std::vector<double>& buckets_seconds)
    : registry_(std::make_shared<prometheus::Registry>()),
      buckets_(buckets_seconds),
      up_(Register(prometheus::BuildGauge(), "echoprobe_up",
                   "1 while the prober runs a session for the target, 0 while it cannot",
                   *registry_)),
      replies_(Register(prometheus::BuildCounter(), "echoprobe_replies_total",
                        "Echo replies counted for the target, each once", *registry_)),
      requests_(Register(prometheus::BuildCounter(), "echoprobe_requests_total",
                         "Echo requests sent to the target, or tried and failed to send",
                         *registry_)),
      round_trip_(Register(prometheus::BuildHistogram(), "echoprobe_rtt_seconds",
                           "Round-trip time of each counted reply, from the kernel's receive "
                           "time stamp, at nanosecond resolution",
                           *registry_)),
      last_reply_(Register(prometheus::BuildGauge(), "echoprobe_last_reply_timestamp_seconds",
                           "When the exporter counted the target's last reply (Unix time)",
                           *registry_)),
      restarts_family_(Register(prometheus::BuildCounter(), "echoprobe_restarts_total",
                                "Times the prober was started again after it ended", *registry_)),
      restarts_(restarts_family_.Add({})),
      errors_(Register(prometheus::BuildCounter(), "echoprobe_errors_total",
                       "Errors about the target; without a target, errors of the prober as a "
                       "whole",
                       *registry_)),
      last_error_(Register(prometheus::BuildGauge(), "echoprobe_last_error_info",
                           "The last error, in the error label", *registry_)),
      duplicates_(Register(prometheus::BuildCounter(), "echoprobe_duplicates_total",
                           "Replies to a request of the target that was already answered",
                           *registry_)),
      late_(Register(prometheus::BuildCounter(), "echoprobe_late_replies_total",
                     "Counted replies that came after the target's next request had gone out",
                     *registry_)),
      prober_errors_(errors_.Add({})) {}

void Metrics::CountError(const std::string& text) {
  prober_errors_.Increment();
  // The old series must go before the new one is added. With the same text twice, Add would hand
  // back the existing gauge, and removing it afterwards would delete the error just recorded.
  if (prober_last_error_ != nullptr) last_error_.Remove(prober_last_error_);
  prober_last_error_ = &last_error_.Add(WithError({}, text));
  prober_last_error_->Set(1);
}

// Labels must differ between live Targets: for equal labels Add returns the series that is already
// there, and the first Target destroyed would take it from the other.
Metrics::Target::Target(Metrics& metrics, const std::map<std::string, std::string>& labels)
    : metrics_(metrics),
      labels_(labels),
      up_(metrics.up_.Add(labels)),
      replies_(metrics.replies_.Add(labels)),
      requests_(metrics.requests_.Add(labels)),
      round_trip_(metrics.round_trip_.Add(labels, metrics.buckets_)),
      last_reply_(metrics.last_reply_.Add(labels)),
      errors_(metrics.errors_.Add(labels)),
      duplicates_(metrics.duplicates_.Add(labels)),
      late_(metrics.late_.Add(labels)) {}

// Removing a series destroys its metric, so the references are dead from here on. The last error
// has a series only if an error was counted, hence the null check.
Metrics::Target::~Target() {
  metrics_.up_.Remove(&up_);
  metrics_.replies_.Remove(&replies_);
  metrics_.requests_.Remove(&requests_);
  metrics_.round_trip_.Remove(&round_trip_);
  metrics_.last_reply_.Remove(&last_reply_);
  metrics_.errors_.Remove(&errors_);
  metrics_.duplicates_.Remove(&duplicates_);
  metrics_.late_.Remove(&late_);
  if (last_error_ != nullptr) metrics_.last_error_.Remove(last_error_);
}

// The histogram is in seconds: 1'500'000 ns is observed as 0.0015. A late reply adds to both the
// reply and the late counter, so late replies are a part of all replies.
void Metrics::Target::CountReply(std::int64_t round_trip, bool late, double wall_seconds) {
  // A reply stamped before its request (the wall clock stepped back) took no time at all.
  round_trip_.Observe(static_cast<double>(std::max<std::int64_t>(round_trip, 0)) / 1e9);
  replies_.Increment();
  if (late) late_.Increment();
  last_reply_.Set(wall_seconds);
}

void Metrics::Target::CountError(const std::string& text) {
  errors_.Increment();
  // Same order as in Metrics::CountError, for the same reason, but under this target's labels, so
  // each target has at most one last error.
  if (last_error_ != nullptr) metrics_.last_error_.Remove(last_error_);
  last_error_ = &metrics_.last_error_.Add(WithError(labels_, text));
  last_error_->Set(1);
}

}  // namespace echoprobe::exporter

namespace echoprobe::exporter {

Metrics::Target::Totals Metrics::Target::Save() const {
  // The values go in by position and are all doubles, so a changed order in Totals would compile
  // and swap counters silently. The up gauge, the last reply's time and the last error are not
  // carried.
  Totals totals{requests_.Value(),
                replies_.Value(),
                duplicates_.Value(),
                late_.Value(),
                errors_.Value(),
                {},
                0};
  const prometheus::ClientMetric histogram = round_trip_.Collect();
  std::uint64_t below = 0;
  for (const auto& bucket : histogram.histogram.bucket) {
    // Collect gives cumulative counts, while ObserveMultiple in Restore takes one count per
    // bucket: 3, 5, 9 becomes 3, 2, 4.
    totals.bucket_increments.push_back(static_cast<double>(bucket.cumulative_count - below));
    below = bucket.cumulative_count;
  }
  totals.sum = histogram.histogram.sample_sum;
  return totals;
}

// Adds to what the series hold rather than setting them, so restoring the same totals twice would
// count them twice.
void Metrics::Target::Restore(const Totals& totals) {
  requests_.Increment(totals.requests);
  replies_.Increment(totals.replies);
  duplicates_.Increment(totals.duplicates);
  late_.Increment(totals.late);
  errors_.Increment(totals.errors);
  // Three bounds make four buckets, +Inf being the last. ObserveMultiple throws on any other size,
  // so default Totals, whose vector is empty, leave the histogram as it is.
  if (totals.bucket_increments.size() == metrics_.buckets_.size() + 1)
    round_trip_.ObserveMultiple(totals.bucket_increments, totals.sum);
}

}  // namespace echoprobe::exporter
