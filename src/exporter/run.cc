#include "exporter/run.h"

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/output.h"
#include "base/system_error.h"
#include "exporter/capabilities.h"
#include "exporter/http_server.h"
#include "exporter/keeper.h"
#include "exporter/log.h"
#include "exporter/metrics.h"
#include "exporter/options.h"
#include "exporter/resolver.h"
#include "exporter/self_metrics.h"
#include "exporter/supervisor.h"
#include "exporter/targets.h"
#include "exporter/web_config.h"

namespace echoprobe::exporter {
namespace {

// The signals the supervisor takes from a descriptor instead of by handlers, blocked in
// every thread started after this.
Result<FileDescriptor> SignalDescriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : {SIGCHLD, SIGHUP, SIGINT, SIGTERM})
    sigaddset(&signals, signal_number);
  // A signal must be blocked to wait for signalfd; unblocked, SIGTERM would take its default
  // action and end the process.
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
    return std::unexpected(SystemCallError("sigprocmask", errno));
  }
  FileDescriptor fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(SystemCallError("signalfd", errno));
  return fd;
}

// Each scrape builds the whole exposition anew, megabytes at thousands of targets, on one of
// the HTTP server's threads. By default each thread's heap arena keeps what a scrape freed,
// and a large block freed raises the thresholds below which the heap is given back, so the
// exporter would grow by a scrape's size for every thread. One arena and fixed thresholds give
// the memory of a large scrape back, and keep that of a smaller one for the next, which then
// takes no page faults.
void KeepTheHeapSmall() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

HttpSettings HttpSettingsFrom(const Options& options, WebConfig web) {
  return {options.listen_addresses, options.telemetry_path, std::move(web), options.max_connections,
          options.max_connections_per_address};
}

std::string AddressesText(const Options& options) {
  std::string text;
  for (const ListenAddress& address : options.listen_addresses) {
    text += (text.empty() ? "" : ", ") + address.Text();
  }
  return text;
}

}  // namespace

Result<> Run(std::span<const std::string_view> arguments) {
  KeepTheHeapSmall();
  auto options = ParseOptions(arguments);
  if (!options) return std::unexpected(options.error());
  if (options->help) {
    WriteOut(1, kUsage);
    return {};
  }
  if (options->version) {
    WriteOut(1, VersionText());
    return {};
  }
  ConfigureLog(options->log_level, options->log_format);
  auto web = LoadWebConfig(options->web_config_file);
  if (!web)
    return std::unexpected(web.error().Within("--web.config.file " + options->web_config_file));
  auto targets = LoadTargets(options->targets, options->targets_file);
  if (!targets) return std::unexpected(targets.error());
  if (targets->empty()) {
    if (options->targets_file.empty()) return Fail(std::string(kNoTargets));
    // A file that lists none yet is a start, not a mistake: SIGHUP reads it again.
    LogWarn("no targets in " + options->targets_file + ": serving none until it lists some");
  }
  if (options->probe != kDefaultProbe) Log("--probe is ignored: the exporter probes by itself");
  // Before any thread: the keeper opens the raw sockets and forks every prober from a
  // process with one.
  auto keeper = Keeper::Start();
  if (!keeper) return std::unexpected(keeper.error().Within("starting the keeper"));
  if (auto dropped = GiveUpPrivilege(); !dropped)
    return std::unexpected(dropped.error().Within("dropping privileges"));
  auto signals = SignalDescriptor();
  if (!signals) return std::unexpected(signals.error());
  // The HTTP server writes to scrapers that may have gone.
  signal(SIGPIPE, SIG_IGN);
  Metrics metrics(options->buckets_seconds);
  SelfMetrics self_metrics(*metrics.registry());
  self_metrics.ConfigReloaded(true, WallSeconds());
  for (const std::string& warning : web->warnings) LogWarn(warning);
  auto server = HttpServer::Start(HttpSettingsFrom(*options, *std::move(web)),
                                  {metrics.registry(), std::make_shared<ProcessCollector>()});
  if (!server) return std::unexpected(server.error());
  Log("listening on " + AddressesText(*options) + " for " + std::to_string(targets->size()) +
      " targets");
  const auto reload = [&options, &self_metrics] {
    auto reloaded = LoadTargets(options->targets, options->targets_file);
    self_metrics.ConfigReloaded(reloaded.has_value(), WallSeconds());
    return reloaded;
  };
  auto resolver = TargetResolver::Start(options->resolve_interval);
  if (!resolver) return std::unexpected(resolver.error());
  Supervisor supervisor(*keeper, **resolver, metrics, reload);
  return supervisor.Run(*targets, signals->get());
}

}  // namespace echoprobe::exporter
