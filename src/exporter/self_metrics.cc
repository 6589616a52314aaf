/*
 * Gives the exporter's figures about itself in two ways. The build and the configuration's state
 * are gauges in the Prometheus registry, set at the start and at each reload and kept between
 * scrapes. The process figures are not stored: each Collect reads /proc and the descriptor limit
 * anew and builds the metric families from them. What cannot be read is left out or given as 0, so
 * a scrape still succeeds. The build's description serves both the version text and the labels of
 * the build metric.
 */
#include "exporter/self_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/file_descriptor.h"

#ifndef ECHOPROBE_VERSION
#error "ECHOPROBE_VERSION comes from CMake's project version"
#endif
#ifndef ECHOPROBE_REVISION
// A build that passes no revision still compiles, unlike one without a version.
#define ECHOPROBE_REVISION "unknown"
#endif

namespace echoprobe::exporter {
namespace {

#if defined(__x86_64__)
// The names are those Go uses for its platforms, so x86-64 is "amd64" and 32-bit x86 is "386".
constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "arm64";
#elif defined(__arm__)
constexpr std::string_view kArchitecture = "arm";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "386";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

#if defined(__clang__)
// Clang is asked for first because it defines __GNUC__ as well and would otherwise pass for gcc.
constexpr std::string_view kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc " __VERSION__;
#else
constexpr std::string_view kCompiler = "unknown";
#endif

// A file of /proc whole: its size reads as 0, so it is read to its end.
std::string ReadProcFile(const char* path) {
  const FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  // An empty text stands for a file that cannot be opened; BootTime then gives 0 and
  // ParseProcessStat nothing.
  if (file.get() < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  // The size is checked before each read, so the text stops growing once it holds 64 KiB and can
  // pass that by less than one buffer. A read error ends the loop like the end of the file and
  // keeps what came before.
  while (text.size() < 65536 && (got = read(file.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The machine's boot time from /proc/stat's "btime" line, in Unix seconds.
double BootTime() {
  const std::string stat = ReadProcFile("/proc/stat");
  // The leading newline ties the match to the start of a line. The 7 skips the searched text
  // itself, and strtod stops at the end of the number.
  const std::size_t at = stat.find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtod(stat.c_str() + at + 7, nullptr);
}

double OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = readdir(directory)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the directory's own descriptor
}

// One family with a single metric without labels. The value must go into the member that fits the
// type, because that is the one written out; a type other than Counter is treated as a gauge.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {metric}};
}

}  // namespace

BuildInfo ThisBuild() {
  // Static, so that it is put together once and a view of it stays valid after the return.
  static const std::string platform = "linux/" + std::string(kArchitecture);
  return {ECHOPROBE_VERSION, ECHOPROBE_REVISION, kCompiler, platform};
}

// Ends with a newline, since --version writes the text out as it is.
std::string VersionText() {
  const BuildInfo build = ThisBuild();
  std::string text = "echoprobe-exporter, version ";
  text += build.version;
  text += " (revision: ";
  text += build.revision;
  text += ")\n  compiler: ";
  text += build.compiler;
  text += "\n  platform: ";
  text += build.platform;
  text += '\n';
  return text;
}

// The registry owns the gauges and the members only refer to them, so it must outlive this object.
// Both gauges read 0 until the first ConfigReloaded.
SelfMetrics::SelfMetrics(prometheus::Registry& registry)
    : last_reload_successful_(
          prometheus::BuildGauge()
              .Name("echoprobe_exporter_config_last_reload_successful")
              .Help("1 when the last reading of the configuration (the targets) was taken, 0 "
                    "when it was refused and the previous one stayed")
              .Register(registry)
              .Add({})),
      last_reload_success_time_(
          prometheus::BuildGauge()
              .Name("echoprobe_exporter_config_last_reload_success_timestamp_seconds")
              .Help("When the configuration was last taken (Unix time)")
              .Register(registry)
              .Add({})) {
  // The information is in the labels; the constant 1 lets queries join them to other metrics by
  // multiplication.
  const BuildInfo build = ThisBuild();
  prometheus::BuildGauge()
      .Name("echoprobe_exporter_build_info")
      .Help("Always 1; the labels say which build of the exporter runs")
      .Register(registry)
      .Add({{"version", std::string(build.version)},
            {"revision", std::string(build.revision)},
            {"compiler", std::string(build.compiler)},
            {"platform", std::string(build.platform)}})
      .Set(1);
}

void SelfMetrics::ConfigReloaded(bool ok, double wall_seconds) {
  last_reload_successful_.Set(ok ? 1 : 0);
  // A refused reload leaves the time alone: taken at 100 and refused at 200, the gauges read 0 and
  // 100.
  if (ok) last_reload_success_time_.Set(wall_seconds);
}

std::optional<ProcessStat> ParseProcessStat(std::string_view text, double ticks_per_second,
                                            double page_bytes, double boot_time_seconds) {
  // The command name, in parentheses, may hold spaces and parentheses itself.
  const std::size_t name_end = text.rfind(')');
  // Searching from the end finds the parenthesis that closes the name: for "7 (a) b) S 1" the rest
  // is " S 1".
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(name_end + 1);
  // Fields from the third (state) on; utime is the 14th, rss the 24th.
  double fields[25] = {};
  // Indexes are the field numbers of /proc/self/stat, so the first three places stay unused.
  // Stopping at 24 also avoids the next field, a memory limit whose unlimited value does not fit
  // in a long long.
  for (int field = 3; field <= 24; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    // The text ended before field 24. Nothing is returned rather than figures with zeros in them.
    if (end == 0) return std::nullopt;
    // Field 3, the state, is a letter, so it is stepped over without being parsed.
    if (field > 3) {
      long long value = 0;
      const std::string_view item = rest.substr(0, end);
      const auto [stop, error] = std::from_chars(item.data(), item.data() + item.size(), value);
      // The whole item must be a number: "12x" is refused although its start would parse.
      if (error != std::errc() || stop != item.data() + item.size()) return std::nullopt;
      fields[field] = static_cast<double>(value);
    }
    rest.remove_prefix(end);
  }
  // With 100 ticks a second, 250 user and 50 system ticks make 3 seconds, and a start at tick 5000
  // is 50 seconds after boot. Resident memory is counted in pages, virtual memory already in
  // bytes.
  return ProcessStat{
      .cpu_seconds = (fields[14] + fields[15]) / ticks_per_second,
      .resident_bytes = fields[24] * page_bytes,
      .virtual_bytes = fields[23],
      .start_time_seconds = boot_time_seconds + fields[22] / ticks_per_second,
  };
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  // Read once, as the kernel's figure can shift when the clock is set; the reported start time
  // thus stays the same from scrape to scrape. Initialisation of a static is thread-safe, so
  // scrapes may run at the same time.
  static const double boot_time = BootTime();
  const auto stat =
      ParseProcessStat(ReadProcFile("/proc/self/stat"), static_cast<double>(sysconf(_SC_CLK_TCK)),
                       static_cast<double>(sysconf(_SC_PAGESIZE)), boot_time);
  // Without a readable stat the four families are missing, which a query can tell from a real 0.
  if (stat) {
    families.push_back(Family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpu_seconds));
    families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, stat->resident_bytes));
    families.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, stat->virtual_bytes));
    families.push_back(Family("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, stat->start_time_seconds));
  }
  families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                            MetricType::Gauge, OpenDescriptors()));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit, the one that makes open fail. No limit is given as the largest 64-bit
    // integer.
    families.push_back(
        Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
               limit.rlim_cur == RLIM_INFINITY ? static_cast<double>(INT64_MAX)
                                               : static_cast<double>(limit.rlim_cur)));
  }
  return families;
}

}  // namespace echoprobe::exporter
