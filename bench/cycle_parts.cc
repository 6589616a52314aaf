// What one request cycle of the echo loop is made of, measured part by part over loopback: the
// CPU of one wait for a deadline by each call that can make it, and the CPU of one echo round
// trip through echoprobe's own socket adapter and through a raw socket set up as ping sets up
// its own, with how often the reply was already queued when the write returned. Every loop is
// bounded. Run it as root in a network namespace of its own:
//
//   sudo unshare -n sh -c 'ip link set lo up && build/bench/bench/bench_cycle_parts'
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "base/duration.h"
#include "base/file_descriptor.h"
#include "echo/echo_socket.h"
#include "echo/packet.h"
#include "echo/resolve.h"

namespace echoprobe::bench {
namespace {

constexpr int kPasses = 3;
constexpr int kWaits = 500;
constexpr std::int64_t kWaitPeriod = 2'000'000;
constexpr int kRoundTrips = 20'000;
// One identifier for each socket, whose filter then passes only its own replies.
constexpr std::uint16_t kOurIdentifier = 0x5a5a;
constexpr std::uint16_t kPingLikeIdentifier = 0x5a5b;

// User and system CPU of the process so far, in nanoseconds.
std::int64_t CpuNanoseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto nanoseconds = [](const timeval& value) {
    return static_cast<std::int64_t>(value.tv_sec) * kNanosecondsPerSecond + value.tv_usec * 1000;
  };
  return nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
}

std::int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

// Makes kWaits waits, each until the next deadline of a kWaitPeriod schedule, and prints the
// CPU that one took.
void MeasureWaits(const char* name, const std::function<void(std::int64_t deadline)>& wait) {
  std::int64_t deadline = MonotonicNow();
  const std::int64_t before = CpuNanoseconds();
  for (int i = 0; i < kWaits; ++i) {
    deadline += kWaitPeriod;
    wait(deadline);
  }
  const double each = static_cast<double>(CpuNanoseconds() - before) / kWaits / 1000;
  std::printf("wait, %-36s %6.2f us of CPU\n", name, each);
}

void MeasureAllWaits(int socket_fd, int blocking_fd) {
  MeasureWaits("ppoll of a socket, timeout left", [socket_fd](std::int64_t deadline) {
    const timespec timeout = ToTimespec(std::max<std::int64_t>(deadline - MonotonicNow(), 0));
    pollfd watched{socket_fd, POLLIN, 0};
    ppoll(&watched, 1, &timeout, nullptr);
  });
  MeasureWaits("clock_nanosleep to the deadline", [](std::int64_t deadline) {
    const timespec until = ToTimespec(deadline);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  });
  // ping's way: a read whose receive timeout is the period, set once.
  const timeval period{0, kWaitPeriod / 1000};
  setsockopt(blocking_fd, SOL_SOCKET, SO_RCVTIMEO, &period, sizeof period);
  MeasureWaits("recvmsg with a receive timeout", [blocking_fd](std::int64_t) {
    std::uint8_t byte = 0;
    recv(blocking_fd, &byte, sizeof byte, 0);
  });
}

// An echo request to send, with our layout.
EchoMessage Request(std::uint16_t identifier, std::uint16_t sequence) {
  EchoFields fields;
  fields.type = kIcmpEchoRequest;
  fields.identifier = identifier;
  fields.sequence = sequence;
  return BuildEcho(Family::kIPv4, fields);
}

// Makes kRoundTrips round trips by `round_trip`, which is true when the reply was there right
// after the write, and prints the CPU that one took.
void MeasureRoundTrips(const char* name, const std::function<bool(std::uint16_t)>& round_trip) {
  int at_once = 0;
  const std::int64_t before = CpuNanoseconds();
  for (int i = 0; i < kRoundTrips; ++i) at_once += round_trip(static_cast<std::uint16_t>(i));
  const double each = static_cast<double>(CpuNanoseconds() - before) / kRoundTrips / 1000;
  std::printf("round trip, %-30s %6.2f us of CPU, reply queued at once %d of %d\n", name, each,
              at_once, kRoundTrips);
}

// A raw socket set up as ping sets up its own (seen from outside, in its system calls).
FileDescriptor PingLikeSocket() {
  FileDescriptor fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  icmp_filter types{};
  types.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_SOURCE_QUENCH) |
                 (1U << ICMP_REDIRECT) | (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
  setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &types, sizeof types);
  const int on = 1;
  const int send_buffer = 324;
  const int receive_buffer = 65536;
  setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  auto program = ReplyFilter(Family::kIPv4, kPingLikeIdentifier);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
  return fd;
}

int Run() {
  const auto peer = ParseLiteral("127.0.0.1");
  auto opened = LinuxEchoSocket::Open(Family::kIPv4);
  if (!peer || !opened) {
    std::fprintf(stderr, "bench_cycle_parts: needs root for a raw socket\n");
    return 1;
  }
  auto ours = LinuxEchoSocket::SetUp(std::move(*opened), *peer, kOurIdentifier);
  if (!ours) {
    std::fprintf(stderr, "bench_cycle_parts: %s\n", ours.error().text().c_str());
    return 1;
  }
  const FileDescriptor ping_like = PingLikeSocket();
  // Sockets that nothing reaches: one to poll, one to read with a receive timeout.
  const FileDescriptor idle(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const FileDescriptor blocking(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::array<std::uint8_t, 2048> buffer{};
  for (int pass = 0; pass < kPasses; ++pass) {
    MeasureAllWaits(idle.get(), blocking.get());
    MeasureRoundTrips("echoprobe's socket", [&](std::uint16_t sequence) {
      if (!(*ours)->Send(Request(kOurIdentifier, sequence))) return false;
      auto received = (*ours)->Receive(buffer);
      return received && received->has_value();
    });
    MeasureRoundTrips("set up as ping's", [&](std::uint16_t sequence) {
      const EchoMessage request = Request(kPingLikeIdentifier, sequence);
      sendto(ping_like.get(), request.data(), request.size(), 0,
             reinterpret_cast<const sockaddr*>(&peer->socket_address), peer->length);
      alignas(cmsghdr) std::array<char, 64> control{};
      iovec data{buffer.data(), buffer.size()};
      msghdr header{};
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      return recvmsg(ping_like.get(), &header, MSG_DONTWAIT) > 0;
    });
  }
  return 0;
}

}  // namespace
}  // namespace echoprobe::bench

int main() { return echoprobe::bench::Run(); }
