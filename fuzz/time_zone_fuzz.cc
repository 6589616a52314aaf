// Feeds any bytes to the time zone reader, as TZif data and as a POSIX TZ rule, and reads the
// local time of whatever it accepts at the ends of time, around 1970 and 2038, and at instants
// the input chooses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "echo/time_zone.h"
#include "fuzz/fuzz_input.h"

namespace echoprobe::fuzz {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A rule's offsets are at most 24:59:59 from UTC, and daylight saving time by default an hour
// more; a file's are int32 offsets less int32 leap corrections.
constexpr std::int64_t kRuleOffsetBound = 25 * 3600 + 3600;
constexpr std::int64_t kFileOffsetBound = std::int64_t{1} << 32;

// The instants to read at: fixed ones, and each eight-byte word of the input's last 32 bytes,
// each with its neighbours.
std::vector<std::int64_t> Instants(std::span<const std::uint8_t> data) {
  std::vector<std::int64_t> instants = {kMin,
                                        kMin + 1,
                                        -(std::int64_t{1} << 56) - 1,
                                        -2'208'988'800,
                                        -1,
                                        0,
                                        1,
                                        2'147'483'647,
                                        2'147'483'648,
                                        4'102'444'800,
                                        (std::int64_t{1} << 56) + 1,
                                        kMax - 1,
                                        kMax};
  const auto tail = data.last(std::min<std::size_t>(data.size(), 32));
  FuzzInput words(tail.data(), tail.size());
  while (!words.empty()) {
    const auto word = std::clamp(words.TakeInteger<std::int64_t>(), kMin + 1, kMax - 1);
    instants.insert(instants.end(), {word - 1, word, word + 1});
  }
  return instants;
}

// Reads `zone` at every instant: within `bound` of UTC unless saturated, the same twice, and a
// leap second only where the zone may have one. A rule takes at most two offsets.
void CheckZone(const TimeZone& zone, std::span<const std::int64_t> instants, std::int64_t bound,
               bool is_rule) {
  std::vector<std::int64_t> offsets;
  for (std::int64_t t : instants) {
    const LocalReading reading = zone.LocalAt(t);
    const LocalReading again = zone.LocalAt(t);
    Require(reading.seconds == again.seconds && reading.leap_second == again.leap_second,
            "a reading repeats");
    const bool saturated = reading.seconds == kMin || reading.seconds == kMax;
    if (!saturated) {
      // No overflow: |t| and the offset are both far below 2^63 here or the sum saturated.
      const std::int64_t offset = reading.seconds - t;
      Require(offset >= -bound && offset <= bound, "the offset is bounded");
      if (is_rule && std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) {
        offsets.push_back(offset);
      }
    }
    if (is_rule) Require(!reading.leap_second, "a rule has no leap seconds");
  }
  Require(offsets.size() <= 2, "a rule has a standard and a daylight saving offset");
}

}  // namespace
}  // namespace echoprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using echoprobe::TimeZone;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto instants = echoprobe::fuzz::Instants(bytes);
  if (const auto zone = TimeZone::FromTzif(bytes)) {
    echoprobe::fuzz::CheckZone(*zone, instants, echoprobe::fuzz::kFileOffsetBound, false);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto zone = TimeZone::FromRule(text)) {
    echoprobe::fuzz::CheckZone(*zone, instants, echoprobe::fuzz::kRuleOffsetBound, true);
  }
  return 0;
}
