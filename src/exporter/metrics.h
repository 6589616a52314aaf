#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exporter/target_counts.h"

namespace echoprobe::exporter {

// The exporter's metric families, in a registry that the HTTP side collects from its own
// threads (the library locks each family).
class Metrics {
 public:
  // `buckets_seconds`: the round-trip histogram's upper bounds in seconds.
  explicit Metrics(const std::vector<double>& buckets_seconds);

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  // The series of one target, labelled with it; removed with the object.
  class Target {
   public:
    Target(Metrics& metrics, const std::string& target);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();

    void SetUp(bool up) { up_.Set(up ? 1 : 0); }
    // Carries the counters forward to `counts`.
    void Count(const TargetCounts& counts);
    void ObserveReply(std::int64_t round_trip_ms, double wall_seconds);
    void CountRestart() { restarts_.Increment(); }
    // A line of the probe's standard error, or the exporter's own error about the probe.
    void CountError(const std::string& line);

   private:
    Metrics& metrics_;
    std::string target_;
    prometheus::Gauge& up_;
    prometheus::Counter& replies_;
    prometheus::Counter& requests_;
    prometheus::Histogram& round_trip_;
    prometheus::Gauge& last_reply_;
    prometheus::Counter& restarts_;
    prometheus::Counter& errors_;
    prometheus::Gauge* last_error_ = nullptr;
    std::int64_t replies_counted_ = 0;
    std::int64_t requests_counted_ = 0;
  };

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Histogram::BucketBoundaries buckets_;
  prometheus::Family<prometheus::Gauge>& up_;
  prometheus::Family<prometheus::Counter>& replies_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& round_trip_;
  prometheus::Family<prometheus::Gauge>& last_reply_;
  prometheus::Family<prometheus::Counter>& restarts_;
  prometheus::Family<prometheus::Counter>& errors_;
  prometheus::Family<prometheus::Gauge>& last_error_;
};

}  // namespace echoprobe::exporter
