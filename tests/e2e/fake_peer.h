#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace echoprobe::e2e {

// The address family the fake peer listens on.
enum class Family { kIpv4, kIpv6 };

// What one reply of the fake peer carries.
enum class Answer {
  kEcho,              // the request echoed back, as a real host does
  kForeignUuid,       // the echo with another tracking UUID in its data
  kOtherIdentifier,   // the echo with another identifier
  kEarliestSendTime,  // the echo with the smallest signed 64-bit send time in its data
  kLatestSendTime,    // the echo with the largest signed 64-bit send time in its data
  kDamaged,           // the echo with a bit of its send time flipped after the checksum was
                      // made, as a noisy link delivers it (IPv4 only: over IPv6 the kernel
                      // computes the checksum as it sends)
};

// One reply to send, `delay` after the request arrived.
struct Reply {
  std::chrono::milliseconds delay{0};
  Answer answer = Answer::kEcho;
};

// How the fake peer answers: the replies for each listed sequence number, in order (none is a
// drop), and `otherwise` for every sequence number not listed.
struct Script {
  std::map<std::uint16_t, std::vector<Reply>> by_sequence;
  std::vector<Reply> otherwise{Reply{}};
};

// One echo request as the fake peer received it.
struct Request {
  std::vector<std::uint8_t> message;  // the ICMP or ICMPv6 message, IP header taken off
  int hop_limit = -1;                 // the TTL or hop limit it arrived with, -1 when unknown
  std::int64_t arrival_wall_ns = 0;   // wall clock, nanoseconds since 1970
  std::chrono::steady_clock::time_point arrival;
};

// The big-endian 16-bit field at `offset` of `message`.
std::uint16_t ReadUint16(const std::vector<std::uint8_t>& message, std::size_t offset);

// The big-endian signed 64-bit field at `offset` of `message`.
std::int64_t ReadInt64(const std::vector<std::uint8_t>& message, std::size_t offset);

// The Internet checksum (RFC 1071) of `message`; 0 when a message carries a valid one.
std::uint16_t InternetChecksum(const std::vector<std::uint8_t>& message);

// A host of our own on a raw ICMP or ICMPv6 socket: records every echo request that reaches
// it and answers by a script, on a thread of its own. Switch the kernel's own echo replies
// off in its namespace when it is to answer alone. Needs root.
class FakePeer {
 public:
  // Opens the socket in the calling thread's network namespace, or in the one bound at
  // `namespace_path` (e.g. /run/netns/NAME), and starts answering.
  static std::expected<std::unique_ptr<FakePeer>, std::string> Start(
      Family family, Script script, const std::string& namespace_path = "");

  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  // Stops the thread and closes the socket.
  ~FakePeer();

  // A copy of the requests received so far, in arrival order.
  std::vector<Request> Requests() const;

  // Waits up to `timeout` until at least `count` requests have arrived; true when they have.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  // A reply that falls due at `due`.
  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> message;
    sockaddr_storage to;
    socklen_t to_length;
  };

  FakePeer(Family family, Script script);
  // Opens the stop event and the filtered raw socket; returns an error text or "".
  std::string Open(const std::string& namespace_path);
  // The thread: waits for requests and due replies until stopped.
  void Serve();
  // Reads one request, records it and schedules its replies.
  void Receive();
  // Queues the replies that the script gives for `request`, to go back to `from`.
  void Schedule(const Request& request, const sockaddr_storage& from, socklen_t from_length);
  // Sends every reply whose time has come.
  void SendDue();

  Family family_;
  Script script_;
  int socket_ = -1;
  int stop_ = -1;                     // an eventfd that ends the thread
  std::vector<Scheduled> scheduled_;  // by due time; only the thread touches it
  mutable std::mutex mutex_;          // guards requests_
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace echoprobe::e2e
