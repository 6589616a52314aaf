#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace echoprobe::fuzz {

// Reads typed values off the front of a fuzzer's input; past its end every value is zero.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }

  // The next byte, or 0 when none is left.
  std::uint8_t TakeByte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t byte = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return byte;
  }

  // The next `sizeof(T)` bytes as an unsigned or signed integer, most significant first.
  template <typename T>
  T TakeInteger() {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits = (bits << 8) | TakeByte();
    return static_cast<T>(bits);
  }

  // Up to `count` bytes, fewer when the input runs out.
  std::span<const std::uint8_t> TakeBytes(std::size_t count) {
    const std::size_t taken = std::min(count, bytes_.size());
    const std::span<const std::uint8_t> front = bytes_.first(taken);
    bytes_ = bytes_.subspan(taken);
    return front;
  }

  // Up to `count` bytes as text.
  std::string_view TakeText(std::size_t count) {
    const std::span<const std::uint8_t> front = TakeBytes(count);
    return {reinterpret_cast<const char*>(front.data()), front.size()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Ends the run with a crash that libFuzzer records: a property of the code under test does
// not hold.
[[noreturn]] inline void Fail(std::string_view property) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

// Fails unless `holds`.
inline void Require(bool holds, std::string_view property) {
  if (!holds) Fail(property);
}

}  // namespace echoprobe::fuzz
