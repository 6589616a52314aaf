#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "exporter/line_buffer.h"
#include "exporter/metrics.h"
#include "exporter/probe_process.h"
#include "exporter/target_counts.h"

namespace echoprobe::exporter {

// Runs one probe per target, reads their lines into the metrics, starts a probe that ended
// again after a back-off, and answers the signals: SIGTERM and SIGINT stop every probe and end
// the run, SIGHUP reads the targets file again. All of it on one thread that waits in epoll;
// the HTTP side only reads the metrics, so a slow scraper holds nothing up.
class Supervisor {
 public:
  struct Settings {
    ProbeLaunch launch;
    std::vector<std::string> argument_targets;
    std::string targets_file;  // read again at SIGHUP; empty: none
    pid_t keeper = -1;
  };

  Supervisor(Settings settings, Metrics& metrics);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // Runs the probes of `targets` until a stop signal arrives on `signal_fd` (a signalfd for
  // SIGCHLD, SIGHUP, SIGINT and SIGTERM) and every probe has ended. An error when the keeper of
  // the probes ended first.
  Result<> Run(const std::vector<std::string>& targets, int signal_fd);

 private:
  struct Target;
  // One of a probe's two pipes.
  struct Stream {
    Target* owner;
    bool is_error;
    FileDescriptor fd;
    LineBuffer lines;
  };
  struct Target {
    std::string name;
    std::unique_ptr<Metrics::Target> metrics;
    TargetCounts counts;
    pid_t pid = -1;  // of the running probe, until its pipes have closed and it was reaped
    bool reaped = false;
    int wait_status = 0;
    std::unique_ptr<Stream> out;
    std::unique_ptr<Stream> err;
    Moment started{};
    Moment restart_at{};
    std::chrono::seconds back_off{1};
    bool launched_before = false;
    bool removing = false;
  };

  void Add(const std::string& name, Moment now);
  void Launch(Target& target, Moment now);
  void ScheduleRestart(Target& target, Moment now);
  void Watch(Target& target, FileDescriptor fd, bool is_error);
  void Read(Stream& stream, Moment now);
  void HandleLine(Target& target, bool is_error, const std::string& line, Moment now);
  void EndIfDone(Target& target, Moment now);
  void HandleSignals(int signal_fd, Moment now);
  void Reap(Moment now);
  void Reload(Moment now);
  void Stop(Moment now);
  void Tick(Moment now);
  bool AnyRunning() const;

  Settings settings_;
  Metrics& metrics_;
  FileDescriptor epoll_;
  FileDescriptor timer_;
  std::map<std::string, std::unique_ptr<Target>> targets_;
  bool stopping_ = false;
  Moment stop_deadline_{};
  bool keeper_lost_ = false;
};

}  // namespace echoprobe::exporter
