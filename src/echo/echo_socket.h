#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/error.h"

namespace echoprobe {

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

}  // namespace echoprobe
