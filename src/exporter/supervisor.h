#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "echo/resolve.h"
#include "exporter/keeper.h"
#include "exporter/log_limiter.h"
#include "exporter/metrics.h"
#include "exporter/prober_life.h"
#include "exporter/prober_protocol.h"
#include "exporter/resolver.h"
#include "exporter/target_definition.h"
#include "exporter/target_tally.h"

namespace echoprobe::exporter {

// Reads the targets again, at SIGHUP.
using TargetLoader = std::function<Result<std::vector<TargetDefinition>>()>;

// How long the figures of a target that went are kept, for a target at the same address or
// the same name to take them on.
inline constexpr std::chrono::minutes kRetiredFiguresKept{10};

// Runs the prober for every session the targets stand for (a target with an address), through
// the keeper, and reads its records into the metrics; starts a prober that ended again after a
// back-off, and answers the signals: SIGTERM and SIGINT stop the prober and end the run, SIGHUP
// reads the targets again and looks their names up again, keeping the sessions that stayed. A
// session whose target moved to another address, or that comes back within
// kRetiredFiguresKept, carries its counters on. All of it on one thread that waits in epoll; the
// HTTP side only reads the metrics, so a slow scraper holds nothing up.
class Supervisor {
 public:
  Supervisor(const Keeper& keeper, TargetResolver& resolver, Metrics& metrics, TargetLoader reload);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // Runs the prober for `targets` until a stop signal arrives on `signal_fd` (a signalfd for
  // SIGCHLD, SIGHUP, SIGINT and SIGTERM) and the prober has ended, or its grace ran out. An
  // error when the keeper ended first.
  Result<> Run(const std::vector<TargetDefinition>& targets, int signal_fd);

 private:
  struct Target {
    std::uint32_t id = 0;
    std::string key;
    TargetDefinition spec;
    std::optional<Address> address;
    std::unique_ptr<Metrics::Target> metrics;
    TargetTally tally;
  };

  struct Retired {
    Metrics::Target::Totals totals;
    Moment at{};
    std::string key;  // of the session it was
  };

  void SetTargets(const std::vector<TargetDefinition>& specs, Moment now);
  void ApplySessions(Moment now);
  void Retire(std::uint32_t id, Moment now);
  void AddTarget(const TargetDefinition& spec, std::optional<Address> address,
                 const std::optional<Error>& error, std::string key, Moment now);
  void Enroll(Target& target, Moment now);
  void StartProber(Moment now);
  void EndLife(Moment now);
  void HandleSignals(int signal_fd, Moment now);
  void ReadReports(Moment now);
  void ReadRecords(Moment now);
  void TakeRecord(const Record& record, Moment now, double wall_seconds);
  void Refuse(Target* target, const std::string& why, Moment now);
  void Flush();
  void WatchChannel();
  void Reload(Moment now);
  void Stop(Moment now);
  void Log(const std::string& line, Moment now);

  const Keeper& keeper_;
  TargetResolver& resolver_;
  Metrics& metrics_;
  TargetLoader reload_;
  FileDescriptor epoll_;
  ProberLife life_;
  FileDescriptor channel_;
  bool channel_watched_ = false;
  std::vector<Command> outgoing_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::unique_ptr<Target>> targets_;
  std::unordered_map<std::string, std::uint32_t> by_key_;
  // The figures of targets that went, by their session's key and by their target's.
  std::map<std::string, Retired> retired_;
  LogLimiter log_limiter_;
  bool keeper_lost_ = false;
};

}  // namespace echoprobe::exporter
