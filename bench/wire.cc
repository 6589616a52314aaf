/*
 * Gives the benchmark helpers their raw ICMP sockets, clock readings, address parsing and packet
 * byte handling. A socket from OpenRawSocket can be given a kernel filter, is waited on with
 * WaitReadable and read with ReceiveStamped; IcmpOf then finds the ICMP message in the bytes read.
 * Receive times and RealtimeNow are both real-time clock nanoseconds, so they can be subtracted
 * directly, while MonotonicNow counts from another origin and must not be mixed with them. No
 * state is kept here between calls: sockets belong to the caller, and failures come back as return
 * values.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace echoprobe::bench {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t Now(clockid_t clock_id) {
  timespec now{};
  clock_gettime(clock_id, &now);
  return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

// The length counts instructions, not bytes. The kernel copies the program during the call, so
// callers may pass an array on their stack.
bool Attach(int fd, std::span<sock_filter> program) {
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

}  // namespace

std::int64_t RealtimeNow() { return Now(CLOCK_REALTIME); }

std::int64_t MonotonicNow() { return Now(CLOCK_MONOTONIC); }

void SleepUntil(clockid_t clock_id, std::int64_t deadline) {
  timespec until{static_cast<time_t>(deadline / kNanosecondsPerSecond),
                 static_cast<long>(deadline % kNanosecondsPerSecond)};
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait. The
  // error number is the return value here, not errno.
  while (clock_nanosleep(clock_id, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string literal(text);
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.family = AF_INET;
    address.length = sizeof(sockaddr_in);
    return address;
  }
  if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    address.family = AF_INET6;
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

bool IsLoopback(const Address& address) {
  if (address.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

Family FamilyOf(int family) { return family == AF_INET ? Family::kIPv4 : Family::kIPv6; }

int OpenRawSocket(int family, bool timestamps) {
  const int protocol = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return -1;
  const int on = 1;
  // Room for a whole flood second, so that a busy moment never costs a probe packet.
  const int buffer = 8 << 20;
  // The FORCE variants go past the system's buffer limits and need CAP_NET_ADMIN; a refusal fails
  // the whole open.
  if ((timestamps && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0) {
    // close may overwrite errno, and the caller needs the reason for the first failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool DropEverything(int fd) {
  // A filter returns how many bytes to keep, and 0 discards the packet.
  sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  return Attach(fd, program);
}

bool DropFlood(int fd, int family) {
  // A raw IPv4 socket's filter sees the IP header first, a raw ICMPv6 socket's the ICMPv6
  // header; the marker sits at ICMP offset 8, the first data byte.
  const std::uint8_t reply = EchoReplyType(FamilyOf(family));
  if (family == AF_INET) {
    // The first load sets X to the IP header length, so a first byte of 0x45 gives 20, the type is
    // read at 20 and the marker at 28. Jump counts are relative to the next instruction: another
    // type skips 3 and another marker skips 1, both landing on the final return, which keeps the
    // packet.
    sock_filter program[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_IND, 8),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFloodMarker, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    return Attach(fd, program);
  }
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFloodMarker, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),
  };
  return Attach(fd, program);
}

std::optional<Stamped> ReceiveStamped(int fd, std::span<std::uint8_t> buffer) {
  Stamped stamped;
  iovec vector{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_name = &stamped.from;
  message.msg_namelen = sizeof stamped.from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  stamped.size = static_cast<std::size_t>(got);
  stamped.from_length = message.msg_namelen;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    // Without a timestamp message, as on a socket opened without timestamps, the time stays 0.
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_TIMESTAMPNS) {
      timespec time{};
      std::memcpy(&time, CMSG_DATA(header), sizeof time);
      stamped.time = time.tv_sec * kNanosecondsPerSecond + time.tv_nsec;
    }
  }
  return stamped;
}

bool WaitReadable(int fd, int stop_fd) {
  std::array<pollfd, 2> wanted{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
  while (poll(wanted.data(), wanted.size(), -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The stop descriptor wins when both are ready, so waiting data cannot delay a stop.
  return (wanted[1].revents & POLLIN) == 0 && (wanted[0].revents & POLLIN) != 0;
}

std::span<const std::uint8_t> IcmpOf(int family, std::span<const std::uint8_t> delivered) {
  if (family != AF_INET) return delivered;
  if (delivered.empty()) return {};
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header = (delivered[0] & 0x0f) * 4u;
  if (header > delivered.size()) return {};
  return delivered.subspan(header);
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += Read16(bytes, i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (bytes.size() % 2 == 1) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  // Carries have been folded back in by now: 0xffff + 0x0002 = 0x10001 folds to 0x0002, giving
  // 0xfffd.
  return static_cast<std::uint16_t>(~sum);
}

// The caller must ensure that offset + 1 lies within the bytes.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

void Write16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

bool RunRealtime(int priority) {
  sched_param parameter{};
  parameter.sched_priority = priority;
  // Processes forked from this thread start under the normal policy again.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameter) == 0;
}

}  // namespace echoprobe::bench
