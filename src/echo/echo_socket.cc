#include "echo/echo_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "echo/resolve.h"

namespace echoprobe {
namespace {

constexpr std::uint32_t kKeepWholePacket = 0xffffffff;
constexpr std::size_t kIpv4MinimumHeader = 20;
// Far more messages than a default receive buffer holds; only a bound, so that a steady
// stream that passes the filters (another probe's replies under our identifier) cannot hold
// start-up back.
constexpr int kMostDiscarded = 4096;

// Sets an int socket option; the error number on failure, else 0.
int SetOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// Lets only echo replies through the kernel's per-type ICMP filter, where it takes one.
void FilterTypes(int fd, Family family) {
  switch (family) {
    case Family::kIPv4: {
      icmp_filter filter{};
      filter.data = ~(1U << ICMP_ECHOREPLY);  // a set bit blocks that type
      setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
      return;
    }
    case Family::kIPv6: {
      icmp6_filter filter{};
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
      setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
      return;
    }
  }
}

// Has the kernel queue only echo replies that carry `identifier`, so that other traffic costs
// no wake-up. A refused filter costs only wake-ups: the session core sorts every message.
void FilterReplies(int fd, Family family, std::uint16_t identifier) {
  FilterTypes(fd, family);
  auto program = ReplyFilter(family, identifier);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
}

// Reads and drops what waits on the socket `fd` (non-blocking), up to kMostDiscarded.
void DiscardQueued(int fd) {
  std::uint8_t byte = 0;  // a datagram read into a shorter buffer is dropped whole
  for (int read = 0; read < kMostDiscarded; ++read) {
    if (recv(fd, &byte, sizeof byte, MSG_DONTWAIT) < 0 && errno != EINTR) return;  // EAGAIN
  }
}

}  // namespace

std::string_view NetworkName(Family family) {
  switch (family) {
    case Family::kIPv4:
      return kNetworkIPv4;
    case Family::kIPv6:
      return kNetworkIPv6;
  }
  return kNetworkIPv4;
}

[[gnu::hot]] std::optional<std::span<const std::uint8_t>> IcmpMessageOf(
    Family family, std::span<const std::uint8_t> delivered) {
  if (family == Family::kIPv6) return delivered;
  // A raw IPv4 socket hands over the IP header too; its length is IHL 32-bit words, more
  // than 20 bytes when the header carries options.
  if (delivered.size() < kIpv4MinimumHeader || (delivered[0] >> 4) != 4) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(delivered[0] & 0x0f) * 4;
  if (header < kIpv4MinimumHeader || header > delivered.size()) return std::nullopt;
  return delivered.subspan(header);
}

std::array<sock_filter, 7> ReplyFilter(Family family, std::uint16_t identifier) {
  // Over IPv4 offsets are taken past the IP header's IHL length.
  const bool ipv4 = family == Family::kIPv4;
  const std::uint16_t mode = ipv4 ? BPF_IND : BPF_ABS;
  return {{
      // X = 4 * (IP version and IHL byte & 0xf); unused over IPv6.
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(static_cast<std::uint16_t>(BPF_LD | BPF_B | mode), 0),  // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EchoReplyType(family), 0, 3),
      BPF_STMT(static_cast<std::uint16_t>(BPF_LD | BPF_H | mode), 4),  // identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kKeepWholePacket),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
}

std::array<sock_filter, 5> EchoReplyFilter(Family family) {
  const std::uint16_t mode = family == Family::kIPv4 ? BPF_IND : BPF_ABS;
  return {{
      // X = 4 * (IP version and IHL byte & 0xf); unused over IPv6.
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(static_cast<std::uint16_t>(BPF_LD | BPF_B | mode), 0),  // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EchoReplyType(family), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kKeepWholePacket),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
}

Result<> SetUpSharedSocket(int fd, Family family) {
  const auto fail = [&](std::string_view call, int code) {
    return std::unexpected(SocketError("listen", family, "", call, code));
  };
  FilterTypes(fd, family);
  auto program = EchoReplyFilter(family);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
    return fail("setsockopt", errno);
  if (int code = family == Family::kIPv4
                     ? SetOption(fd, IPPROTO_IP, IP_TTL, kHopLimit)
                     : SetOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit))
    return fail("setsockopt", code);
  if (int code = SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1)) return fail("setsockopt", code);
  return {};
}

[[gnu::hot]] std::optional<std::int64_t> ArrivalTime(msghdr& header) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec arrival{};
    std::memcpy(&arrival, CMSG_DATA(control), sizeof arrival);
    return Nanoseconds(arrival);
  }
  return std::nullopt;
}

Error SocketError(std::string_view operation, Family family, std::string_view address,
                  std::string_view call, int code) {
  std::string context(operation);
  context += ' ';
  context += NetworkName(family);
  context += ' ';
  context += address;
  return SystemCallError(call, code).Within(context);
}

// Behind a pointer, so that the header names the descriptor and the address without their
// system headers.
struct LinuxEchoSocket::Connection {
  FileDescriptor fd;
  Address peer;
};

Result<FileDescriptor> LinuxEchoSocket::Open(Family family) {
  const bool ipv4 = family == Family::kIPv4;
  const int domain = ipv4 ? AF_INET : AF_INET6;
  const int protocol = ipv4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  FileDescriptor fd(socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  // Errors name the local side, which is bound to nothing: an empty address.
  if (fd.get() < 0) return std::unexpected(SocketError("listen", family, "", "socket", errno));
  return fd;
}

Result<std::unique_ptr<LinuxEchoSocket>> LinuxEchoSocket::SetUp(FileDescriptor fd,
                                                                const Address& peer,
                                                                std::uint16_t identifier) {
  const bool ipv4 = peer.family == Family::kIPv4;
  const auto fail = [&](std::string_view call, int code) {
    return std::unexpected(SocketError("listen", peer.family, "", call, code));
  };
  FilterReplies(fd.get(), peer.family, identifier);
  // What queued before the filters were in place: the kernel hands every echo reply on the
  // host to every raw ICMP socket, so on a host with many probes a new socket's queue fills
  // with their replies, and ours would find no room. No request has gone out yet, so none of
  // our replies can be among them.
  DiscardQueued(fd.get());
  if (int code = SetOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) return fail("setsockopt", code);
  // The hop limit of every request, set once: it stays on the socket. Ancillary data with each
  // request would cost no call either, but over IPv6 it makes the kernel build the options of
  // every packet anew. A group keeps the socket's multicast hop limit, which
  // these options do not change.
  if (int code = ipv4 ? SetOption(fd.get(), IPPROTO_IP, IP_TTL, kHopLimit)
                      : SetOption(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit))
    return fail("setsockopt", code);
  // Receive times from the kernel: a reply's arrival, not the moment we got round to it.
  // Without them the loop reads the wall clock instead.
  SetOption(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
  return std::unique_ptr<LinuxEchoSocket>(
      new LinuxEchoSocket(std::make_unique<Connection>(Connection{std::move(fd), peer})));
}

LinuxEchoSocket::LinuxEchoSocket(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

LinuxEchoSocket::~LinuxEchoSocket() = default;

int LinuxEchoSocket::fd() const { return connection_->fd.get(); }

std::unexpected<SendFailure> LinuxEchoSocket::WriteFailure(std::string_view call, int code) const {
  return std::unexpected(SendFailure{
      code == ENOBUFS || code == EAGAIN,
      SocketError("write", connection_->peer.family, connection_->peer.text, call, code)});
}

[[gnu::hot]] std::expected<void, SendFailure> LinuxEchoSocket::Send(
    std::span<const std::uint8_t> message) {
  // sendmsg only reads through the pointers it is given.
  iovec data{const_cast<std::uint8_t*>(message.data()), message.size()};
  msghdr header{};
  header.msg_name = &connection_->peer.socket_address;
  header.msg_namelen = connection_->peer.length;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  for (;;) {
    if (sendmsg(connection_->fd.get(), &header, 0) >= 0) return {};
    // Error texts name the call "sendto", as they always have: the texts are an interface.
    if (errno != EINTR) return WriteFailure("sendto", errno);
  }
}

[[gnu::hot]] Result<std::optional<ReceivedMessage>> LinuxEchoSocket::Receive(
    std::span<std::uint8_t> buffer) {
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  for (;;) {
    // Without MSG_TRUNC in the call the result counts only what was copied, never past the
    // buffer; the kernel still says in the header's flags that it cut the message short.
    const ssize_t got = recvmsg(connection_->fd.get(), &header, MSG_DONTWAIT);
    if (got >= 0) {
      const auto message =
          IcmpMessageOf(connection_->peer.family, buffer.first(static_cast<std::size_t>(got)));
      return ReceivedMessage{message.value_or(std::span<const std::uint8_t>()), ArrivalTime(header),
                             (header.msg_flags & MSG_TRUNC) != 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) {
      return std::unexpected(SocketError("read", connection_->peer.family, "", "recvmsg", errno));
    }
  }
}

}  // namespace echoprobe
