#pragma once

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {

// What this binary is, as the build recorded it.
struct BuildInfo {
  std::string_view version;
  std::string_view revision;  // the source's commit, or "unknown" outside a git checkout
  std::string_view compiler;
  std::string_view platform;  // "linux/amd64"
};
BuildInfo ThisBuild();

// The answer to --version, several lines ending in a newline.
std::string VersionText();

// The exporter's own series beside the targets': echoprobe_exporter_build_info and the
// outcome of the last configuration (re)load. Safe to update from any thread.
class SelfMetrics {
 public:
  explicit SelfMetrics(prometheus::Registry& registry);

  // A configuration was read at `wall_seconds` (Unix time), taken (`ok`) or refused: the
  // targets, once at start and at each SIGHUP.
  void ConfigReloaded(bool ok, double wall_seconds);

 private:
  prometheus::Gauge& last_reload_successful_;
  prometheus::Gauge& last_reload_success_time_;
};

// What the process figures are read from.
struct ProcessStat {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // Unix time
};

// The figures in /proc/self/stat's `text`, with the clock ticks a second, the page size and
// the boot time (Unix time, /proc/stat's btime) of this machine; nothing when malformed.
std::optional<ProcessStat> ParseProcessStat(std::string_view text, double ticks_per_second,
                                            double page_bytes, double boot_time_seconds);

// The process_* families that Prometheus's own clients export, read from /proc/self at each
// collection: CPU time, memory, descriptors, start time.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace echoprobe::exporter
