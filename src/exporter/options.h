#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace echoprobe::exporter {

// Where the exporter listens when --listen is not given.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:9525";
// The probe that the packages install.
inline constexpr std::string_view kDefaultProbe = "/usr/bin/echoprobe";
// Round-trip bucket bounds in whole milliseconds: the probe reports whole milliseconds, so a
// reading of v ms falls in the bucket le=v/1000 exactly.
inline const std::vector<int> kDefaultBucketsMs = {1,   2,   3,   5,   10,   20,   30,  50,
                                                   100, 200, 300, 500, 1000, 2000, 5000};

inline constexpr std::string_view kUsage =
    "usage: echoprobe-exporter [--listen ADDRESS:PORT] [--targets-file FILE] [--probe PATH]\n"
    "                          [--buckets-ms MS,MS,...] [TARGET...]\n";

// What the command line asks of the exporter.
struct Options {
  std::string listen{kDefaultListen};
  std::string targets_file;  // empty: none
  std::string probe{kDefaultProbe};
  std::vector<int> buckets_ms = kDefaultBucketsMs;
  std::vector<std::string> targets;  // given as arguments
  bool help = false;
};

// The options in `arguments` (argument zero left out).
Result<Options> ParseOptions(std::span<const std::string_view> arguments);

// Bucket bounds from "1,2,5": positive whole milliseconds in increasing order.
Result<std::vector<int>> ParseBuckets(std::string_view text);

}  // namespace echoprobe::exporter
