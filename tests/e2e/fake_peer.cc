/*
 * Plays the far end of a ping on a raw ICMP or ICMPv6 socket: its thread takes in echo requests
 * and sends the replies that a script lists for their sequence numbers, altered and delayed as it
 * says. Start opens the descriptors, in another network namespace if asked, before it launches the
 * thread. Serve wakes for a request, a due reply or the stop; Receive passes each request to
 * Schedule, which queues replies for SendDue. The queue is used by the thread alone and needs no
 * lock, while the list of requests is shared with callers under the mutex.
 */
#include "fake_peer.h"

#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace echoprobe::e2e {

namespace {

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
// Offsets count from the ICMP type byte. The 8-byte header has the identifier at 4 and the
// sequence number at 6; the payload begins with an 8-byte send time, so the UUID starts at 8 + 8 =
// 16.
constexpr std::size_t kIdentifierOffset = 4;
constexpr std::size_t kSendTimeOffset = 8;
constexpr std::size_t kUuidOffset = 16;
constexpr std::size_t kUuidSize = 16;

std::string SystemError(const std::string& call) { return call + ": " + std::strerror(errno); }

std::int64_t WallNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The seconds are widened before the multiplication so that the product is computed in 64 bits.
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Checks no length: the callers write at offsets 2 and 4, inside the 8 bytes that Receive demands
// of a message.
void WriteUint16(std::vector<std::uint8_t>& message, std::size_t offset, std::uint16_t value) {
  message[offset] = static_cast<std::uint8_t>(value >> 8);
  message[offset + 1] = static_cast<std::uint8_t>(value);
}

void WriteInt64(std::vector<std::uint8_t>& message, std::size_t offset, std::int64_t value) {
  // A message too short to hold the whole value is left as it is, so a script may ask for a
  // changed send time even on a short request.
  if (message.size() < offset + 8) return;
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < 8; ++i)
    message[offset + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

// Lets only echo requests through to the socket, so the peer never sees its own replies.
std::string PassOnlyEchoRequests(int fd, Family family) {
  if (family == Family::kIpv4) {
    // A set bit blocks the type of that number, so the mask clears bit 8 alone: ~0x100 is
    // 0xfffffeff.
    icmp_filter filter{~(1u << kEchoRequestV4)};
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0)
      return SystemError("setsockopt ICMP_FILTER");
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0)
      return SystemError("setsockopt IP_RECVTTL");
    return "";
  }
  icmp6_filter filter;
  // The filter has no value yet at this point; blocking everything sets all of it before the one
  // type is let through.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(kEchoRequestV6, &filter);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
    return SystemError("setsockopt ICMP6_FILTER");
  int on = 1;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0)
    return SystemError("setsockopt IPV6_RECVHOPLIMIT");
  return "";
}

// The TTL or hop limit carried as ancillary data, or -1.
int HopLimitOf(msghdr& header) {
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
    bool ttl = item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL;
    bool hop_limit = item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_HOPLIMIT;
    if (!ttl && !hop_limit) continue;
    int value = 0;
    // Copied instead of read through an int pointer, because CMSG_DATA does not promise the
    // alignment an int needs.
    std::memcpy(&value, CMSG_DATA(item), sizeof value);
    return value;
  }
  return -1;
}

}  // namespace

std::uint16_t ReadUint16(const std::vector<std::uint8_t>& message, std::size_t offset) {
  return static_cast<std::uint16_t>(message[offset] << 8 | message[offset + 1]);
}

// Needs 8 bytes from `offset` on. The shifts are done unsigned, and the final cast brings a
// negative value back.
std::int64_t ReadInt64(const std::vector<std::uint8_t>& message, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | message[offset + i];
  return static_cast<std::int64_t>(value);
}

// The Internet checksum (RFC 1071). A copy of the probe's own on purpose: a test that shared
// the code it tests would pass with its faults.
std::uint16_t InternetChecksum(const std::vector<std::uint8_t>& message) {
  // An odd last byte counts as the high half of a word. Carries are added back in until 16 bits
  // are left: 0xffff + 0x0003 = 0x10002 folds to 0x0003, and the result is 0xfffc.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < message.size(); i += 2) {
    std::uint32_t high = message[i];
    std::uint32_t low = i + 1 < message.size() ? message[i + 1] : 0;
    sum += high << 8 | low;
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::expected<std::unique_ptr<FakePeer>, std::string> FakePeer::Start(
    Family family, Script script, const std::string& namespace_path) {
  std::unique_ptr<FakePeer> peer(new FakePeer(family, std::move(script)));
  // On failure no thread exists yet, and the peer's destructor closes whatever Open had opened.
  // The thread below gets the plain pointer, which stays valid when the unique_ptr moves to the
  // caller.
  if (std::string error = peer->Open(namespace_path); !error.empty()) return std::unexpected(error);
  peer->thread_ = std::thread([raw = peer.get()] { raw->Serve(); });
  return peer;
}

FakePeer::FakePeer(Family family, Script script) : family_(family), script_(std::move(script)) {}

FakePeer::~FakePeer() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // The write makes the eventfd readable, on which Serve returns. joinable is asked again
    // because a detached thread can't be joined.
    if (write(stop_, &one, sizeof one) != sizeof one) thread_.detach();
    if (thread_.joinable()) thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (stop_ >= 0) close(stop_);
}

std::string FakePeer::Open(const std::string& namespace_path) {
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) return SystemError("eventfd");
  auto open_socket = [this]() -> std::string {
    int domain = family_ == Family::kIpv4 ? AF_INET : AF_INET6;
    int protocol = family_ == Family::kIpv4 ? IPPROTO_ICMP : IPPROTO_ICMPV6;
    socket_ = socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (socket_ < 0) return SystemError("socket");
    return PassOnlyEchoRequests(socket_, family_);
  };
  if (namespace_path.empty()) return open_socket();
  // A socket belongs to the namespace of the thread that made it; a helper thread enters
  // the other namespace so that the caller's stays as it is.
  std::string error;
  std::thread helper([&] {
    int ns = open(namespace_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      error = SystemError("open " + namespace_path);
      return;
    }
    if (setns(ns, CLONE_NEWNET) != 0)
      error = SystemError("setns " + namespace_path);
    else
      error = open_socket();
    close(ns);
  });
  // Waits for the helper before `error` is read, so the two threads don't touch it, or socket_, at
  // the same time.
  helper.join();
  return error;
}

std::vector<Request> FakePeer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakePeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so requests that came earlier count too. False
  // means that fewer than `count` had arrived when the time ran out.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakePeer::Serve() {
  for (;;) {
    timespec wait{0, 0};
    // Null lets ppoll wait without limit, which fits an empty queue: then only a request or the
    // stop can bring work.
    timespec* wait_pointer = nullptr;
    if (!scheduled_.empty()) {
      // The queue is sorted by due time, so its front sets the timeout. An overdue reply would
      // give a negative time, which ppoll rejects, hence the floor of zero.
      auto left = std::max(scheduled_.front().due - std::chrono::steady_clock::now(),
                           std::chrono::steady_clock::duration::zero());
      auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(nanoseconds / 1'000'000'000),
              static_cast<decltype(wait.tv_nsec)>(nanoseconds % 1'000'000'000)};
      wait_pointer = &wait;
    }
    pollfd polled[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // After an interruption by a signal revents are zero, so the loop sends what is due and waits
    // again.
    if (ppoll(polled, 2, wait_pointer, nullptr) < 0 && errno != EINTR) return;
    if (polled[1].revents != 0) return;
    if (polled[0].revents != 0) Receive();
    // Runs after each wake-up: a timeout sets no event, and a reply without delay is due as soon
    // as Receive has queued it.
    SendDue();
  }
}

void FakePeer::Receive() {
  std::uint8_t buffer[1500];
  alignas(cmsghdr) char control[256];
  sockaddr_storage from{};
  iovec vector{buffer, sizeof buffer};
  msghdr header{};
  header.msg_name = &from;
  header.msg_namelen = sizeof from;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  // Must not block, since neither the stop nor a due reply could wake the thread here.
  ssize_t length = recvmsg(socket_, &header, MSG_DONTWAIT);
  if (length <= 0) return;

  Request request;
  request.arrival_wall_ns = WallNanoseconds();
  request.arrival = std::chrono::steady_clock::now();
  request.hop_limit = HopLimitOf(header);
  std::size_t start = 0;
  // A raw IPv4 socket delivers the IP header too; its length is in the low nibble.
  if (family_ == Family::kIpv4) start = std::size_t{buffer[0] & 0x0fu} * 4;
  // With the usual 20-byte IPv4 header (low nibble 5, times 4) at least 28 bytes are needed.
  // Schedule relies on the 8 bytes of ICMP header when it reads and writes its fields.
  if (static_cast<std::size_t>(length) < start + 8) return;
  request.message.assign(buffer + start, buffer + length);

  // Comes before the move into the list, as it reads the request. A caller woken by the
  // notification may therefore find a request whose replies are queued but not yet sent.
  Schedule(request, from, header.msg_namelen);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  arrived_.notify_all();
}

void FakePeer::Schedule(const Request& request, const sockaddr_storage& from,
                        socklen_t from_length) {
  std::uint16_t sequence = ReadUint16(request.message, 6);
  auto listed = script_.by_sequence.find(sequence);
  // A sequence number listed with no replies gets silence; `otherwise` serves only those that are
  // not listed.
  const auto& replies = listed != script_.by_sequence.end() ? listed->second : script_.otherwise;
  for (const Reply& reply : replies) {
    // Each reply starts from a fresh copy, so several replies to one request don't build on each
    // other's changes.
    std::vector<std::uint8_t> message = request.message;
    message[0] = family_ == Family::kIpv4 ? kEchoReplyV4 : kEchoReplyV6;
    switch (reply.answer) {
      case Answer::kEcho:
        break;
      case Answer::kForeignUuid:
        // Another valid version-4 UUID: only bytes outside the version and variant change.
        for (std::size_t i = 0; i < kUuidSize && kUuidOffset + i < message.size(); ++i)
          if (i != 6 && i != 8) message[kUuidOffset + i] ^= 0xa5;
        break;
      case Answer::kOtherIdentifier:
        // The cast lets an identifier of 0xffff wrap to 0.
        WriteUint16(message, kIdentifierOffset,
                    static_cast<std::uint16_t>(ReadUint16(message, kIdentifierOffset) + 1));
        break;
      case Answer::kEarliestSendTime:
        WriteInt64(message, kSendTimeOffset, std::numeric_limits<std::int64_t>::min());
        break;
      case Answer::kLatestSendTime:
        WriteInt64(message, kSendTimeOffset, std::numeric_limits<std::int64_t>::max());
        break;
      // Nothing is changed yet: the damage is done after the IPv4 checksum has been computed, so
      // that the checksum does not cover it.
      case Answer::kDamaged:
        break;
    }
    // The checksum is computed with its own field at zero, and the request's value no longer fits
    // because the type byte has changed.
    WriteUint16(message, 2, 0);
    // Over IPv6 the kernel fills in the checksum of a raw ICMPv6 socket.
    if (family_ == Family::kIpv4) WriteUint16(message, 2, InternetChecksum(message));
    // 2^40 ns later, some 18 minutes: taken as it stands, a round trip far off the wire's.
    if (reply.answer == Answer::kDamaged) message[kSendTimeOffset + 2] ^= 0x01;
    // Due times count from the arrival, so the time spent preparing replies does not add to the
    // delay.
    scheduled_.push_back({request.arrival + reply.delay, std::move(message), from, from_length});
  }
  // Serve and SendDue rely on the earliest reply being in front. The stable sort keeps replies
  // with equal due times in the order they were queued.
  std::stable_sort(scheduled_.begin(), scheduled_.end(),
                   [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
}

void FakePeer::SendDue() {
  auto now = std::chrono::steady_clock::now();
  while (!scheduled_.empty() && scheduled_.front().due <= now) {
    // A reference into the queue, so the reply is erased only after sendto has used it.
    const Scheduled& reply = scheduled_.front();
    sendto(socket_, reply.message.data(), reply.message.size(), 0,
           reinterpret_cast<const sockaddr*>(&reply.to), reply.to_length);
    scheduled_.erase(scheduled_.begin());
  }
}

}  // namespace echoprobe::e2e
