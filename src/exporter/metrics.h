#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace echoprobe::exporter {

// The exporter's metric families, in a registry that the HTTP side collects from its own
// threads (the library locks each family).
class Metrics {
 public:
  // `buckets_seconds`: the round-trip histogram's upper bounds.
  explicit Metrics(const std::vector<double>& buckets_seconds);

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  // One more life of the prober after the first.
  void CountRestart() { restarts_.Increment(); }
  // An error of the prober as a whole, counted in the series without a target.
  void CountError(const std::string& text);

  // The series of one target, labelled with `labels` (its entry as `target`, the address in
  // use as `ip`, and its group's labels); removed with the object.
  class Target {
   public:
    Target(Metrics& metrics, const std::map<std::string, std::string>& labels);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();

    void SetUp(bool up) { up_.Set(up ? 1 : 0); }
    void CountRequest() { requests_.Increment(); }
    // A counted reply, its round trip in nanoseconds, read at `wall_seconds` (Unix time).
    void CountReply(std::int64_t round_trip, bool late, double wall_seconds);
    void CountDuplicate() { duplicates_.Increment(); }
    // An error about the target: `text` becomes its last error.
    void CountError(const std::string& text);

    // What the counters and the histogram hold, to be carried on to the series that follow
    // this target (the same target at a new address, or added again).
    struct Totals {
      double requests = 0;
      double replies = 0;
      double duplicates = 0;
      double late = 0;
      double errors = 0;
      std::vector<double> bucket_increments;  // one a bucket, +Inf last
      double sum = 0;
    };
    Totals Save() const;
    // Adds `totals` (from a series with the same buckets) to these series.
    void Restore(const Totals& totals);

   private:
    Metrics& metrics_;
    std::map<std::string, std::string> labels_;
    prometheus::Gauge& up_;
    prometheus::Counter& replies_;
    prometheus::Counter& requests_;
    prometheus::Histogram& round_trip_;
    prometheus::Gauge& last_reply_;
    prometheus::Counter& errors_;
    prometheus::Counter& duplicates_;
    prometheus::Counter& late_;
    prometheus::Gauge* last_error_ = nullptr;
  };

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Histogram::BucketBoundaries buckets_;
  prometheus::Family<prometheus::Gauge>& up_;
  prometheus::Family<prometheus::Counter>& replies_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& round_trip_;
  prometheus::Family<prometheus::Gauge>& last_reply_;
  prometheus::Family<prometheus::Counter>& restarts_family_;
  prometheus::Counter& restarts_;
  prometheus::Family<prometheus::Counter>& errors_;
  prometheus::Family<prometheus::Gauge>& last_error_;
  prometheus::Family<prometheus::Counter>& duplicates_;
  prometheus::Family<prometheus::Counter>& late_;
  prometheus::Counter& prober_errors_;
  prometheus::Gauge* prober_last_error_ = nullptr;
};

// `text` as a label value: a byte outside printable ASCII becomes "?".
std::string LabelText(std::string text);

}  // namespace echoprobe::exporter
