#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace echoprobe::exporter {

// What the exporter and its prober say to each other over their socket pair: fixed-size
// structs in the machine's own byte order (both ends are the same program on the same
// machine), several to a datagram. Every field is checked by the side that reads it.

// The exporter's commands to the prober.
enum class CommandKind : std::uint32_t {
  kAdd = 1,     // start a session for a target
  kRemove = 2,  // end the target's session
};

// One command. A target is named by the exporter's number for it, which it never gives twice
// in one prober's life.
struct Command {
  CommandKind kind = CommandKind::kAdd;
  std::uint32_t target = 0;
  std::int64_t interval = 0;    // nanoseconds between requests; kAdd only
  std::uint8_t family = 0;      // 4 or 6; kAdd only
  std::uint8_t has_source = 0;  // 1: send from `source`
  std::uint8_t reserved[2] = {};
  std::uint32_t scope_id = 0;      // of an IPv6 link-local address
  std::uint8_t address[16] = {};   // the IPv4 address in the first four bytes
  std::uint8_t source[16] = {};    // the same for the address to send from
  std::uint32_t payload_size = 0;  // bytes of echo data, the core's 24 at the least
  std::uint32_t reserved_tail[3] = {};
};
static_assert(std::is_trivially_copyable_v<Command> && sizeof(Command) == 72);

// What the prober reports.
enum class RecordKind : std::uint8_t {
  kSent = 1,           // a request was written (value: requests tried in this session so far)
  kSendFailed = 2,     // a request could not be written (value: as kSent; code: its errno)
  kReply = 3,          // a counted reply (value: round trip in nanoseconds; flags: kLateFlag)
  kDuplicate = 4,      // a second reply to a request already answered
  kSocketMissing = 5,  // the target's family has no socket (code: the errno of opening it)
  kReceiveFailed = 6,  // a read of a socket failed (target: kAllTargets; code: its errno)
};

// A counted reply that came after the next request had gone out.
inline constexpr std::uint8_t kLateFlag = 1;
// The target of a record about the prober as a whole.
inline constexpr std::uint32_t kAllTargets = 0xffffffff;

struct Record {
  std::uint32_t target = 0;
  RecordKind kind = RecordKind::kSent;
  std::uint8_t flags = 0;
  std::uint16_t code = 0;
  std::int64_t value = 0;
};
static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) == 16);

// The largest datagram either side writes: whole structs, well under a socket's buffer.
inline constexpr std::size_t kMostRecordsPerDatagram = 1024;
inline constexpr std::size_t kMostCommandsPerDatagram = 256;

// The prober's descriptors, at the same numbers in every life, so that its system-call filter
// can name them.
inline constexpr int kProberIPv4Socket = 3;
inline constexpr int kProberIPv6Socket = 4;
inline constexpr int kProberChannel = 5;

}  // namespace echoprobe::exporter
