#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "echo/packet.h"
#include "echo/resolve.h"
#include "echo/system.h"

namespace echoprobe {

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

// One message read from the socket.
struct ReceivedMessage {
  std::size_t size = 0;                     // bytes delivered, at most the buffer's size
  std::optional<std::int64_t> kernel_time;  // arrival on the wall clock, when the kernel said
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
  // Sets the time to live or hop limit kHopLimit for the next write. The loop calls it before
  // it reads the send time into a request, so that this call's cost, or a preemption during
  // it, never counts as round trip.
  virtual std::expected<void, SendFailure> PrepareSend() = 0;
  // Writes one message to the peer.
  virtual std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) = 0;
  // Reads one waiting message into `buffer` without blocking; nothing when none waits.
  virtual Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) = 0;
};

// A raw ICMP (IPv4) or ICMPv6 (IPv6) socket bound to nothing, talking to one peer.
class RawSocket final : public EchoSocket {
 public:
  // Opens the socket for `peer`'s family, broadcast permitted, with kernel receive times.
  static Result<std::unique_ptr<RawSocket>> Open(const Address& peer);

  // Asks the kernel to pass only echo replies that carry `identifier`, so that other
  // traffic costs no wake-up. False when it refused a filter; the session sorts anyway.
  bool FilterReplies(std::uint16_t identifier);

  std::expected<void, SendFailure> PrepareSend() override;
  std::expected<void, SendFailure> Send(std::span<const std::uint8_t> message) override;
  Result<std::optional<ReceivedMessage>> Receive(std::span<std::uint8_t> buffer) override;

  int fd() const { return fd_.get(); }

 private:
  RawSocket(FileDescriptor fd, const Address& peer) : fd_(std::move(fd)), peer_(peer) {}

  // A failed write step: "write NETWORK ADDRESS: CALL: SYSTEM TEXT".
  std::unexpected<SendFailure> WriteFailure(std::string_view call, int code) const;

  FileDescriptor fd_;
  Address peer_;
};

}  // namespace echoprobe
