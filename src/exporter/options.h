#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exporter/listen_address.h"
#include "exporter/log.h"

namespace echoprobe::exporter {

// Where the exporter listens when no --web.listen-address is given.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:9525";
// The path the metrics are served at unless --web.telemetry-path says otherwise.
inline constexpr std::string_view kDefaultTelemetryPath = "/metrics";
// The probe that the packages install.
inline constexpr std::string_view kDefaultProbe = "/usr/bin/echoprobe";
// Round-trip bucket bounds in seconds, from a tenth of a millisecond (a reply on the same
// machine) to ten seconds (a link that is all but down).
inline const std::vector<double> kDefaultBucketsSeconds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
// How often names among the targets are looked up again.
inline constexpr std::chrono::milliseconds kDefaultResolveInterval = std::chrono::seconds(60);
// Connections the HTTP side holds at once, in all and from one client address. Past either,
// the connection that has waited longest without a request makes room for the new one.
inline constexpr int kDefaultMaxConnections = 1024;
inline constexpr int kDefaultMaxConnectionsPerAddress = 256;

inline constexpr std::string_view kUsage =
    "usage: echoprobe-exporter [OPTION...] [TARGET...]\n"
    "  --web.listen-address ADDRESS:PORT  listen here (repeatable; default 127.0.0.1:9525;\n"
    "                                     --listen is the same)\n"
    "  --web.telemetry-path PATH          serve the metrics here (default /metrics)\n"
    "  --web.config.file FILE             TLS and basic authentication settings (YAML)\n"
    "  --web.max-connections N            connections held at once (default 1024)\n"
    "  --web.max-connections-per-address N  from one client address (default 256)\n"
    "  --targets-file FILE                targets, one a line or file_sd (.json, .yml);\n"
    "                                     read again at SIGHUP\n"
    "  --targets.resolve-interval DURATION  look names up again this often (default 60s)\n"
    "  --rtt.buckets S,S,...              round-trip bucket bounds in seconds\n"
    "  --buckets-ms MS,MS,...             the same bounds in milliseconds\n"
    "  --probe PATH                       ignored: the exporter probes by itself\n"
    "  --log.level LEVEL                  debug, info, warn or error (default info)\n"
    "  --log.format FORMAT                logfmt or json (default logfmt)\n"
    "  --version                          print the version and end\n"
    "  -h, --help                         print this and end\n";

// What the command line asks of the exporter.
struct Options {
  std::vector<ListenAddress> listen_addresses;  // never empty after ParseOptions
  std::string telemetry_path{kDefaultTelemetryPath};
  std::string web_config_file;  // empty: plain HTTP, no authentication
  int max_connections = kDefaultMaxConnections;
  int max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  std::string targets_file;  // empty: none
  std::chrono::milliseconds resolve_interval = kDefaultResolveInterval;
  std::string probe{kDefaultProbe};
  std::vector<double> buckets_seconds = kDefaultBucketsSeconds;
  LogLevel log_level = LogLevel::kInfo;
  LogFormat log_format = LogFormat::kLogfmt;
  std::vector<std::string> targets;  // given as arguments, as the user wrote them
  bool help = false;
  bool version = false;
};

// The options in `arguments` (argument zero left out).
Result<Options> ParseOptions(std::span<const std::string_view> arguments);

// Bucket bounds in seconds from "0.5,1,2.5": positive numbers in increasing order, in a unit
// of which `per_second` make a second (1000 for milliseconds).
Result<std::vector<double>> ParseBuckets(std::string_view text, double per_second);

// A duration as Prometheus writes them: "500ms", "60s", "1m30s", "2h"; positive.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace echoprobe::exporter
