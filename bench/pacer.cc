// The least a prober can do to keep a 1 s schedule: an absolute timerfd schedule, and at each
// tick one echo request carrying the real-time clock read just before it is written. The
// spacing benchmark runs it beside the probes to show how late this machine wakes any such
// loop at that moment:
//
//   bench_pacer ADDRESS COUNT
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wire.h"

namespace echoprobe::bench {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr int kMaxCount = 100;

int Fail(const char* what) {
  std::fprintf(stderr, "bench_pacer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// An echo request with `stamp` as the first 8 data bytes, big-endian, like echoprobe's.
EchoMessage Request(int family, std::uint16_t identifier, std::uint16_t sequence,
                    std::int64_t stamp) {
  EchoMessage message{};
  message[0] = EchoRequestType(FamilyOf(family));
  Write16(message, 4, identifier);
  Write16(message, 6, sequence);
  const auto bits = static_cast<std::uint64_t>(stamp);
  for (int i = 0; i < 8; ++i) message[8 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // Over IPv6 the kernel computes the checksum of a raw ICMPv6 socket.
  if (family == AF_INET) Write16(message, 2, InternetChecksum(message));
  return message;
}

int Main(int argc, char** argv) {
  int count = 0;
  const auto address = argc == 3 ? ParseAddress(argv[1]) : std::nullopt;
  const char* end = argc == 3 ? argv[2] + std::strlen(argv[2]) : nullptr;
  if (!address || !IsLoopback(*address) || std::from_chars(argv[2], end, count).ptr != end ||
      count < 1 || count > kMaxCount) {
    std::fputs("usage: bench_pacer LOOPBACK-ADDRESS COUNT (1 to 100)\n", stderr);
    return 1;
  }
  const int fd = OpenRawSocket(address->family, false);
  if (fd < 0) return Fail("socket");
  if (!DropEverything(fd)) return Fail("filter");
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer < 0) return Fail("timerfd_create");
  const std::int64_t start = MonotonicNow();
  const auto identifier = static_cast<std::uint16_t>(getpid());
  for (int sequence = 0; sequence < count; ++sequence) {
    const std::int64_t due = start + sequence * kSecond;
    itimerspec setting{};
    setting.it_value = {static_cast<time_t>(due / kSecond), static_cast<long>(due % kSecond)};
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
      return Fail("timerfd_settime");
    }
    std::uint64_t expirations = 0;
    if (read(timer, &expirations, sizeof expirations) < 0) return Fail("read");
    const auto message =
        Request(address->family, identifier, static_cast<std::uint16_t>(sequence), RealtimeNow());
    if (sendto(fd, message.data(), message.size(), 0, address->get(), address->length) < 0) {
      return Fail("sendto");
    }
  }
  close(timer);
  close(fd);
  return 0;
}

}  // namespace
}  // namespace echoprobe::bench

int main(int argc, char** argv) { return echoprobe::bench::Main(argc, argv); }
