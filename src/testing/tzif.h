#pragma once

// TZif data (RFC 8536) built from its parts, for the tests of the time zone reader and of the
// log's time stamp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace echoprobe {

// The parts of a TZif file; the defaults make a valid version 2 file of one type, UTC.
struct TzifParts {
  struct Type {
    std::int32_t offset = 0;
    std::uint8_t daylight = 0;
    std::uint8_t abbreviation = 0;
  };
  struct Leap {
    std::int64_t time = 0;
    std::int32_t correction = 0;
  };
  char version = '2';  // '\0' for version 1
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> type_indices;
  std::vector<Type> types = {Type{}};
  std::string characters = std::string("UTC\0", 4);
  std::vector<Leap> leaps;
  std::string footer;  // the TZ rule between the footer's line feeds, version 2 and later
};

// The bytes of a TZif file of `parts`: for version 2 and later a minimal version 1 block
// (one type, one character) and then the data with 64-bit times; for version 1 the data
// with 32-bit times.
inline std::vector<std::uint8_t> BuildTzif(const TzifParts& parts) {
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const auto header = [&](char version, std::size_t leaps, std::size_t transitions,
                          std::size_t types, std::size_t characters) {
    out.insert(out.end(), {'T', 'Z', 'i', 'f', static_cast<std::uint8_t>(version)});
    out.insert(out.end(), 15, 0);
    for (std::size_t count :
         {std::size_t{0}, std::size_t{0}, leaps, transitions, types, characters}) {
      put(count, 4);
    }
  };
  const auto block = [&](std::size_t width) {
    for (std::int64_t time : parts.times) put(static_cast<std::uint64_t>(time), width);
    out.insert(out.end(), parts.type_indices.begin(), parts.type_indices.end());
    for (const auto& type : parts.types) {
      put(static_cast<std::uint32_t>(type.offset), 4);
      out.push_back(type.daylight);
      out.push_back(type.abbreviation);
    }
    out.insert(out.end(), parts.characters.begin(), parts.characters.end());
    for (const auto& leap : parts.leaps) {
      put(static_cast<std::uint64_t>(leap.time), width);
      put(static_cast<std::uint32_t>(leap.correction), 4);
    }
  };
  const auto full_header = [&](char version) {
    header(version, parts.leaps.size(), parts.times.size(), parts.types.size(),
           parts.characters.size());
  };
  if (parts.version == '\0') {
    full_header('\0');
    block(4);
    return out;
  }
  header(parts.version, 0, 0, 1, 1);
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0});  // one type, UTC, and one NUL
  full_header(parts.version);
  block(8);
  out.push_back('\n');
  out.insert(out.end(), parts.footer.begin(), parts.footer.end());
  out.push_back('\n');
  return out;
}

}  // namespace echoprobe
