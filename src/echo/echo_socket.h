#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "echo/packet.h"

// The Linux side names these only by reference or as results, so the core and the fakes that
// include this header for the interface do not take in the system's socket headers.
struct sock_filter;  // NOLINT(readability-identifier-naming): the kernel's, <linux/filter.h>
struct msghdr;       // NOLINT(readability-identifier-naming): the kernel's, <sys/socket.h>

namespace echoprobe {

class FileDescriptor;  // base/file_descriptor.h
struct Address;        // echo/resolve.h

// One message read from the socket.
struct ReceivedMessage {
  // The ICMP message, inside the buffer read into, with whatever the kernel put in front of it
  // taken off; empty when that was malformed.
  std::span<const std::uint8_t> message;
  std::optional<std::int64_t> kernel_time;  // arrival on the wall clock, when the kernel said
  bool truncated = false;                   // longer than the buffer, so cut short
};

// Why a write failed.
struct SendFailure {
  bool out_of_buffer_space = false;  // worth writing again after a short pause
  Error error;
};

// The socket as the echo loop uses it: write requests to the peer, read what arrives.
class EchoSocket {
 public:
  virtual ~EchoSocket() = default;
  // Writes one message to the peer, with the time to live or hop limit of every request.
  virtual std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) = 0;
  // Reads one waiting message into `buffer` without blocking; nothing when none waits.
  virtual Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) = 0;
};

// How errors name the network of a socket.
inline constexpr std::string_view kNetworkIPv4 = "ip4:icmp";
inline constexpr std::string_view kNetworkIPv6 = "ip6:ipv6-icmp";
// The time to live (IPv4) or hop limit (IPv6) of every request.
inline constexpr int kHopLimit = 64;

// The network name of `family` in error texts.
std::string_view NetworkName(Family family);

// "operation network address: call: system text", e.g.
// "write ip4:icmp 198.18.0.2: sendto: network is unreachable"; the address is empty for a
// socket bound to nothing ("listen ip4:icmp : socket: operation not permitted").
Error SocketError(std::string_view operation, Family family, std::string_view address,
                  std::string_view call, int code);

// The ICMP message inside what a raw socket of `family` delivered: over IPv4 what follows the
// IP header (whose length comes from its IHL field, options included), over IPv6 all of it.
// Nothing when an IPv4 header is malformed or longer than the bytes delivered.
std::optional<std::span<const std::uint8_t>> IcmpMessageOf(Family family,
                                                           std::span<const std::uint8_t> delivered);

// A classic BPF program for a raw socket of `family` that keeps echo replies carrying
// `identifier` and drops the rest. Over IPv4 the program sees the IP header first. Its caller
// includes <linux/filter.h> to use it.
std::array<sock_filter, 7> ReplyFilter(Family family, std::uint16_t identifier);

// A classic BPF program for a raw socket of `family` that keeps every echo reply, whatever
// its identifier: the filter of a socket that many sessions share, each with its own.
std::array<sock_filter, 5> EchoReplyFilter(Family family);

// Sets up `fd`, opened by LinuxEchoSocket::Open, as the socket that many sessions of `family`
// share: the kernel passes it only echo replies, sends with the hop limit of every request and
// gives receive times. Which session a reply is for is left to the reader.
Result<> SetUpSharedSocket(int fd, Family family);

// The kernel's arrival time in the control messages of `header` (read from a socket set up
// for receive times), when it gave one.
std::optional<std::int64_t> ArrivalTime(msghdr& header);

// A raw ICMP (IPv4) or ICMPv6 (IPv6) socket bound to nothing, talking to one peer; it hands
// on the ICMP messages it reads, whatever the kernel puts in front of them taken off.
class LinuxEchoSocket final : public EchoSocket {
 public:
  // Opens a raw socket of `family`: the one call that needs CAP_NET_RAW, and nothing else.
  static Result<FileDescriptor> Open(Family family);
  // Sets up `fd`, opened by Open for `peer`'s family: has the kernel pass it only echo replies
  // that carry `identifier`, and drops what came before that; permits broadcast, sets the hop
  // limit and asks for kernel receive times.
  static Result<std::unique_ptr<LinuxEchoSocket>> SetUp(FileDescriptor fd, const Address& peer,
                                                        std::uint16_t identifier);
  ~LinuxEchoSocket() override;

  std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) override;
  Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) override;

  int fd() const;

 private:
  // The descriptor and the peer, whose types are defined beside the system calls that use them.
  struct Connection;

  explicit LinuxEchoSocket(std::unique_ptr<Connection> connection);

  // A failed write step: "write NETWORK ADDRESS: CALL: SYSTEM TEXT".
  std::unexpected<SendFailure> WriteFailure(std::string_view call, int code) const;

  std::unique_ptr<Connection> connection_;
};

}  // namespace echoprobe
