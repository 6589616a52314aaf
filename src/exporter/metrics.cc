#include "exporter/metrics.h"

#include <algorithm>

namespace echoprobe::exporter {
namespace {

template <typename Builder>
auto& Register(Builder builder, const char* name, const char* help,
               prometheus::Registry& registry) {
  return builder.Name(name).Help(help).Register(registry);
}

}  // namespace

Metrics::Metrics(const std::vector<double>& buckets_seconds)
    : registry_(std::make_shared<prometheus::Registry>()),
      buckets_(buckets_seconds),
      up_(Register(prometheus::BuildGauge(), "echoprobe_up",
                   "1 while the target's probe runs, 0 while it is waiting to be started again",
                   *registry_)),
      replies_(Register(prometheus::BuildCounter(), "echoprobe_replies_total",
                        "Echo replies counted by the target's probes", *registry_)),
      requests_(Register(prometheus::BuildCounter(), "echoprobe_requests_total",
                         "Echo requests sent (or failed to send) by the target's probes: exact at "
                         "each reply, carried on one a second in between",
                         *registry_)),
      round_trip_(Register(prometheus::BuildHistogram(), "echoprobe_rtt_seconds",
                           "Round-trip time of each counted reply, in whole milliseconds",
                           *registry_)),
      last_reply_(Register(prometheus::BuildGauge(), "echoprobe_last_reply_timestamp_seconds",
                           "When the exporter read the target's last reply line (Unix time)",
                           *registry_)),
      restarts_(Register(prometheus::BuildCounter(), "echoprobe_restarts_total",
                         "Times the target's probe was started again after it ended", *registry_)),
      errors_(Register(prometheus::BuildCounter(), "echoprobe_errors_total",
                       "Error lines of the target's probe, and failures to start it", *registry_)),
      last_error_(Register(prometheus::BuildGauge(), "echoprobe_last_error_info",
                           "The target's last error line, in the error label", *registry_)) {}

Metrics::Target::Target(Metrics& metrics, const std::string& target)
    : metrics_(metrics),
      target_(target),
      up_(metrics.up_.Add({{"target", target}})),
      replies_(metrics.replies_.Add({{"target", target}})),
      requests_(metrics.requests_.Add({{"target", target}})),
      round_trip_(metrics.round_trip_.Add({{"target", target}}, metrics.buckets_)),
      last_reply_(metrics.last_reply_.Add({{"target", target}})),
      restarts_(metrics.restarts_.Add({{"target", target}})),
      errors_(metrics.errors_.Add({{"target", target}})) {}

Metrics::Target::~Target() {
  metrics_.up_.Remove(&up_);
  metrics_.replies_.Remove(&replies_);
  metrics_.requests_.Remove(&requests_);
  metrics_.round_trip_.Remove(&round_trip_);
  metrics_.last_reply_.Remove(&last_reply_);
  metrics_.restarts_.Remove(&restarts_);
  metrics_.errors_.Remove(&errors_);
  if (last_error_ != nullptr) metrics_.last_error_.Remove(last_error_);
}

void Metrics::Target::Count(const TargetCounts& counts) {
  // Requests first: a scrape between the two never sees more replies than requests.
  if (counts.requests() > requests_counted_) {
    requests_.Increment(static_cast<double>(counts.requests() - requests_counted_));
    requests_counted_ = counts.requests();
  }
  if (counts.replies() > replies_counted_) {
    replies_.Increment(static_cast<double>(counts.replies() - replies_counted_));
    replies_counted_ = counts.replies();
  }
}

void Metrics::Target::ObserveReply(std::int64_t round_trip_ms, double wall_seconds) {
  round_trip_.Observe(static_cast<double>(round_trip_ms) / 1000.0);
  last_reply_.Set(wall_seconds);
}

void Metrics::Target::CountError(const std::string& line) {
  errors_.Increment();
  // Label values are UTF-8; a byte the probe would never write becomes "?".
  std::string text = line;
  std::ranges::replace_if(
      text,
      [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
      },
      '?');
  if (last_error_ != nullptr) metrics_.last_error_.Remove(last_error_);
  last_error_ = &metrics_.last_error_.Add({{"target", target_}, {"error", text}});
  last_error_->Set(1);
}

}  // namespace echoprobe::exporter
