#pragma once

#include <cstdint>
#include <span>

namespace echoprobe {

// A source of random bytes: the system's, or a fixed one in tests and benchmarks.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(std::span<std::uint8_t> bytes) = 0;
};

// The kernel's random source: nothing but getrandom calls, which open no file.
class LinuxRandomSource final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> bytes) override;
};

}  // namespace echoprobe
