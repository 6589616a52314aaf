#pragma once

// A seccomp filter run as the kernel runs it, shared by the filter's unit tests and the check
// of traced runs (tests/confine/trace_check.cc): both judge calls by the program the probe
// installs, not by a copy of its intent.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace echoprobe {

// The audit architecture of this build's calls, and one of another architecture.
#if defined(__x86_64__)
inline constexpr std::uint32_t kBuildArchitecture = AUDIT_ARCH_X86_64;
inline constexpr std::uint32_t kForeignArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kBuildArchitecture = AUDIT_ARCH_AARCH64;
inline constexpr std::uint32_t kForeignArchitecture = AUDIT_ARCH_ARM;
#elif defined(__arm__)
inline constexpr std::uint32_t kBuildArchitecture = AUDIT_ARCH_ARM;
inline constexpr std::uint32_t kForeignArchitecture = AUDIT_ARCH_AARCH64;
#endif

// The action `program` returns for `data`, for the instructions a system-call filter needs;
// nothing for any other instruction, a load past the data, or a run off the program's end.
inline std::optional<std::uint32_t> RunSeccompFilter(std::span<const sock_filter> program,
                                                     const seccomp_data& data) {
  std::uint32_t accumulator = 0;
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& instruction = program[at];
    switch (instruction.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (instruction.k + sizeof accumulator > sizeof data) return std::nullopt;
        std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + instruction.k,
                    sizeof accumulator);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        at += accumulator == instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        at += accumulator >= instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        at += (accumulator & instruction.k) != 0 ? instruction.jt : instruction.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= instruction.k;
        break;
      case BPF_RET | BPF_K:
        return instruction.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace echoprobe
