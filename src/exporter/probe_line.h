#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace echoprobe::exporter {

// The figures of one JSON report line of the probe that the exporter uses.
struct ProbeLine {
  std::int64_t replies = 0;        // "n"
  double loss_percent = 0;         // "bad_pct"
  std::int64_t round_trip_ms = 0;  // "last"
};

// The figures of `line`, or nothing when it is not a report line of `echoprobe -o json`.
std::optional<ProbeLine> ParseProbeLine(std::string_view line);

// The number of requests the probe had sent when it wrote `line`: the one count whose loss,
// computed as the probe computes it, is exactly `bad_pct`. Nothing when no count gives it.
std::optional<std::int64_t> RequestsSent(const ProbeLine& line);

}  // namespace echoprobe::exporter
