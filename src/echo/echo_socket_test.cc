/*
 * Tests the echo socket from its pure helpers up to real traffic. Error texts and header stripping
 * are checked on plain values. The other tests need network privileges and run in a fresh network
 * namespace, where LoopbackSender plays the peer by sending hand-made ICMP messages over loopback
 * to a raw socket. Messages carry sequence numbers, and a closing one numbered kLastSequence ends
 * the reading, so a test learns which messages the kernel dropped without waiting for silence. The
 * closing message must therefore be sent last and must itself pass the filter.
 */
#include "echo/echo_socket.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "echo/resolve.h"
#include "testing/privileged_tests.h"

namespace echoprobe {
namespace {

// The two bytes differ, so a filter that compared them in the wrong order would be noticed.
constexpr std::uint16_t kIdentifier = 0x4d2f;
// Marks the message that a test sends last, to know that everything before it has arrived.
constexpr std::uint16_t kLastSequence = 999;

const char* FamilyName(Family family) { return family == Family::kIPv4 ? "ipv4" : "ipv6"; }

// Runs `body` on a thread of its own in a new network namespace with only loopback up, and
// the kernel's own echo replies off there, so that what reaches its sockets is what it sent.
void InNetworkNamespace(const std::function<void()>& body) {
  // The unshare below moves only the calling thread, so the test's own thread keeps its namespace.
  // An ASSERT that fails in here returns from this lambda alone: the body is then skipped, and the
  // caller carries on after the join.
  std::thread thread([&body] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const FileDescriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    ASSERT_EQ(ioctl(control.get(), SIOCGIFFLAGS, &loopback), 0) << std::strerror(errno);
    // The flags were read first so that setting IFF_UP keeps the others. The OR is done in int,
    // hence the cast back to short.
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(control.get(), SIOCSIFFLAGS, &loopback), 0) << std::strerror(errno);
    // /proc/sys/net shows the network namespace of the thread that opens it.
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
    std::ofstream("/proc/sys/net/ipv6/icmp/echo_ignore_all") << "1\n";
    body();
  });
  // The thread holds the body by reference, and bodies refer to the caller's variables, so it must
  // end before this function returns.
  thread.join();
}

// An ICMP message of `type` with our layout, over IPv4 with a valid checksum.
std::vector<std::uint8_t> Message(Family family, std::uint8_t type, std::uint16_t identifier,
                                  std::uint16_t sequence, std::size_t size = kEchoMessageSize) {
  EchoFields fields;
  fields.type = type;
  fields.identifier = identifier;
  fields.sequence = sequence;
  const EchoMessage whole = BuildEcho(family, fields);
  std::vector<std::uint8_t> message(whole.begin(), whole.end());
  // A smaller size cuts the message off and a larger one pads it with zeros, which leaves
  // BuildEcho's checksum out of date.
  message.resize(size);
  // The checksum sits in bytes 2 and 3, so a shorter message has no room for one. Over IPv6 the
  // kernel fills it in, because it also covers the addresses.
  if (family == Family::kIPv4 && size >= 4) {
    // The sum is taken with its own field at zero; old bytes left there would be counted in.
    message[2] = message[3] = 0;
    const std::uint16_t checksum = InternetChecksum(message);
    message[2] = static_cast<std::uint8_t>(checksum >> 8);
    message[3] = static_cast<std::uint8_t>(checksum);
  }
  return message;
}

// Sends ICMP messages to the loopback address of one family as a peer would: over IPv4 in a
// datagram of our own making, whose header carries `option_bytes` of no-operation options.
class LoopbackSender {
 public:
  // On Linux an IPPROTO_RAW socket expects the caller to supply the IPv4 header, which is what
  // lets Send add options. The IPv6 socket takes the ICMPv6 message alone.
  explicit LoopbackSender(Family family)
      : family_(family),
        fd_(family == Family::kIPv4 ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)
                                    : socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)) {}

  // True when the kernel took the message.
  bool Send(std::span<const std::uint8_t> message, std::size_t option_bytes = 0) const {
    if (family_ == Family::kIPv6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      return sendto(fd_.get(), message.data(), message.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    }
    // The options must be a multiple of 4 bytes and at most 40, since the header length is a
    // four-bit count of 32-bit words.
    const std::size_t header = 20 + option_bytes;
    std::vector<std::uint8_t> datagram(header, 0);
    // Version 4 goes in the high half and the length in words in the low half: 4 option bytes make
    // 24 / 4 = 6, so 0x46, and 40 make 60 / 4 = 15, so 0x4f.
    datagram[0] = static_cast<std::uint8_t>(0x40 | header / 4);
    datagram[8] = 64;            // time to live
    datagram[9] = IPPROTO_ICMP;  // the kernel fills in length, checksum and source
    const std::uint32_t destination = htonl(INADDR_LOOPBACK);
    std::memcpy(&datagram[16], &destination, sizeof destination);
    // A no-operation option is the single byte 1, so any number of them fills the space exactly.
    // Without options the range is empty.
    std::fill(datagram.begin() + 20, datagram.end(), 1);  // no-operation options
    datagram.insert(datagram.end(), message.begin(), message.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    return sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
  }

 private:
  Family family_;
  FileDescriptor fd_;
};

// A raw socket of `family` with nothing set on it.
FileDescriptor PlainRawSocket(Family family) {
  // Serves to show what the kernel does without SetUp: with one filter alone, or with broadcast
  // not permitted.
  return FileDescriptor(
      family == Family::kIPv4
          ? socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP)
          : socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6));
}

// A raw socket opened and set up for `peer` as the program does it.
Result<std::unique_ptr<LinuxEchoSocket>> OpenedFor(const Address& peer) {
  auto fd = LinuxEchoSocket::Open(peer.family);
  if (!fd) return std::unexpected(fd.error());
  return LinuxEchoSocket::SetUp(std::move(*fd), peer, kIdentifier);
}

// The sequence numbers of the ICMP messages read from `fd` until the one numbered
// kLastSequence, which is left out; waits at most a second for each.
std::vector<std::uint16_t> SequencesUntilTheLast(int fd, Family family) {
  std::vector<std::uint16_t> sequences;
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // A timeout or a poll error fails the test but still returns what was read, so the caller's
    // comparison shows how far it got.
    if (poll(&readable, 1, 1000) != 1) {
      ADD_FAILURE() << "the last message never came";
      return sequences;
    }
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    // The sockets passed in are non-blocking, so a read that finds nothing returns at once and the
    // wait starts again.
    if (got < 0) continue;
    const auto message =
        IcmpMessageOf(family, std::span(buffer).first(static_cast<std::size_t>(got)));
    if (!message) {
      ADD_FAILURE() << "a malformed datagram";
      continue;
    }
    const std::uint16_t sequence = ReadEcho(*message).sequence;
    // Messages are queued in the order sent, so whatever was sent earlier and is not in the list
    // by now was dropped.
    if (sequence == kLastSequence) return sequences;
    sequences.push_back(sequence);
  }
}

TEST(SocketError, NamesOperationNetworkAddressCallAndSystemText) {
  struct Case {
    const char* operation;
    Family family;
    const char* address;
    const char* call;
    int code;
    const char* text;
  };
  // An empty address still gets its separating space, which is why those texts have a space before
  // the colon.
  const Case cases[] = {
      {"listen", Family::kIPv4, "", "socket", EPERM,
       "listen ip4:icmp : socket: operation not permitted"},
      {"listen", Family::kIPv6, "", "socket", EPERM,
       "listen ip6:ipv6-icmp : socket: operation not permitted"},
      {"write", Family::kIPv4, "198.18.0.2", "sendto", ENETUNREACH,
       "write ip4:icmp 198.18.0.2: sendto: network is unreachable"},
      {"write", Family::kIPv6, "fd00::2", "sendto", ENOBUFS,
       "write ip6:ipv6-icmp fd00::2: sendto: no buffer space available"},
      {"read", Family::kIPv4, "", "recvmsg", EBADF, "read ip4:icmp : recvmsg: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SocketError(c.operation, c.family, c.address, c.call, c.code).text(), c.text);
  }
}

TEST(IcmpMessageOf, SkipsTheIPv4HeaderByItsLength) {
  struct Case {
    const char* name;
    std::uint8_t version_and_length;
    std::size_t delivered;
    std::optional<std::size_t> offset;  // where the ICMP message starts, if anywhere
  };
  // The low half of the first byte counts 32-bit words: 0x46 means 6 * 4 = 24 bytes, and 0x4f
  // means 60, more than the 40 delivered in that case. 0x44 gives 16, below the minimum of 20. A
  // header alone is still well formed and yields an empty message, not nothing.
  const Case cases[] = {
      {"plain header", 0x45, 52, 20},
      {"header with options", 0x46, 56, 24},
      {"longest header", 0x4f, 92, 60},
      {"header alone", 0x45, 20, 20},
      {"shorter than its header", 0x4f, 40, std::nullopt},
      {"header length below 20", 0x44, 52, std::nullopt},
      {"not version 4", 0x65, 52, std::nullopt},
      {"shorter than a minimal header", 0x45, 19, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> delivered(c.delivered, 0);
    if (!delivered.empty()) delivered[0] = c.version_and_length;
    const auto message = IcmpMessageOf(Family::kIPv4, delivered);
    ASSERT_EQ(message.has_value(), c.offset.has_value());
    if (!message || !c.offset) continue;
    // Comparing pointers, not bytes, shows that the result is a view into the delivered buffer.
    EXPECT_EQ(message->data(), delivered.data() + *c.offset);
    EXPECT_EQ(message->size(), c.delivered - *c.offset);
  }
}

TEST(IcmpMessageOf, TakesIPv6MessagesWhole) {
  // Seven bytes that begin like an IPv4 header but are too few for one: they come back whole only
  // if no header is looked for.
  const std::vector<std::uint8_t> delivered(7, 0x45);
  const auto message =
      IcmpMessageOf(Family::kIPv6, delivered).value_or(std::span<const std::uint8_t>());
  EXPECT_EQ(message.data(), delivered.data());
  EXPECT_EQ(message.size(), delivered.size());
  // Even an empty delivery gives a value over IPv6, an empty message.
  EXPECT_TRUE(IcmpMessageOf(Family::kIPv6, {}));
}

TEST(ReplyFilter, KeepsOnlyEchoRepliesWithTheIdentifierInTheKernel) {
  // Without the privilege the test is skipped with the reason, not failed.
  if (const std::string missing = MissingNetworkPrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  struct Case {
    const char* name;
    std::uint8_t ipv4_type, ipv6_type;
    std::uint16_t identifier;
    std::size_t size;
    std::size_t option_bytes;  // over IPv4
    bool kept;
  };
  constexpr std::uint8_t kReply = kIcmpEchoReply, kReply6 = kIcmp6EchoReply;
  // Each rejected case breaks one condition. kIdentifier ^ 0x0100 is 0x4c2f, which differs in the
  // high byte only. The unreachable messages carry our identifier in the same place, so only their
  // type gives them away. Five bytes end inside the identifier at bytes 4 and 5; a load past the
  // end makes a classic BPF program drop the packet.
  const Case cases[] = {
      {"our echo reply", kReply, kReply6, kIdentifier, kEchoMessageSize, 0, true},
      {"behind four bytes of ip options", kReply, kReply6, kIdentifier, kEchoMessageSize, 4, true},
      {"behind the most ip options", kReply, kReply6, kIdentifier, kEchoMessageSize, 40, true},
      {"longer than we send", kReply, kReply6, kIdentifier, 1000, 0, true},
      {"other identifier", kReply, kReply6, kIdentifier ^ 0x0100, kEchoMessageSize, 0, false},
      {"identifier bytes swapped", kReply, kReply6, 0x2f4d, kEchoMessageSize, 0, false},
      {"other identifier behind options", kReply, kReply6, 7, kEchoMessageSize, 8, false},
      {"echo request", kIcmpEchoRequest, kIcmp6EchoRequest, kIdentifier, kEchoMessageSize, 0,
       false},
      {"destination unreachable", 3, 1, kIdentifier, kEchoMessageSize, 0, false},
      {"too short to hold an identifier", kReply, kReply6, kIdentifier, 5, 0, false},
  };
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(FamilyName(family));
    InNetworkNamespace([&] {
      // A socket belongs to the namespace of the thread that creates it, so it has to be opened
      // inside the body.
      const FileDescriptor filtered = PlainRawSocket(family);
      ASSERT_GE(filtered.get(), 0) << std::strerror(errno);
      auto program = ReplyFilter(family, kIdentifier);
      // This holds only a pointer to the instructions, so the array must be a named variable that
      // lives until setsockopt has copied them.
      const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
      ASSERT_EQ(setsockopt(filtered.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter),
                0);
      const LoopbackSender sender(family);
      std::vector<std::uint16_t> expected;
      // Numbered from 1: a message too short to hold its number would read as 0.
      for (std::uint16_t sequence = 1; const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // IPv6 has no such header options. Skipping before the increment keeps the numbers
        // consecutive.
        if (family == Family::kIPv6 && c.option_bytes > 0) continue;
        const std::uint8_t type = family == Family::kIPv4 ? c.ipv4_type : c.ipv6_type;
        ASSERT_TRUE(
            sender.Send(Message(family, type, c.identifier, sequence, c.size), c.option_bytes))
            << std::strerror(errno);
        // Over IPv4 the first four cases are kept, giving 1, 2, 3, 4. Over IPv6 two of those are
        // skipped, leaving 1 and 2.
        if (c.kept) expected.push_back(sequence);
        ++sequence;
      }
      ASSERT_TRUE(sender.Send(Message(family, EchoReplyType(family), kIdentifier, kLastSequence)));
      EXPECT_EQ(SequencesUntilTheLast(filtered.get(), family), expected);
    });
  }
}

TEST(LinuxEchoSocket, HandsOnTheIcmpMessageBehindAnyIPv4Header) {
  if (const std::string missing = MissingNetworkPrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  InNetworkNamespace([] {
    auto socket = OpenedFor(*ParseLiteral("127.0.0.1"));
    ASSERT_TRUE(socket) << socket.error().text();
    const LoopbackSender sender(Family::kIPv4);
    std::array<std::uint8_t, 2048> buffer{};
    // The ICMP message then starts at byte 20, 24 or 60 of the datagram.
    for (std::size_t option_bytes : {0u, 4u, 40u}) {
      SCOPED_TRACE(testing::Message() << option_bytes << " bytes of options");
      const auto sent = Message(Family::kIPv4, kIcmpEchoReply, kIdentifier, 1);
      ASSERT_TRUE(sender.Send(sent, option_bytes));
      pollfd readable{(*socket)->fd(), POLLIN, 0};
      // Receive never blocks, so the arrival has to be awaited here first.
      ASSERT_EQ(poll(&readable, 1, 1000), 1);
      auto received = (*socket)->Receive(buffer);
      // The outer result tells whether the read worked, the inner optional whether a message was
      // waiting.
      ASSERT_TRUE(received && received->has_value());
      // The message is a view into the buffer, so it must be compared before the next Receive
      // overwrites it.
      const ReceivedMessage& message = **received;
      EXPECT_EQ(std::vector(message.message.begin(), message.message.end()), sent);
      EXPECT_FALSE(message.truncated);
      EXPECT_TRUE(message.kernel_time.has_value());
    }
    // Three messages were sent and three read, so the queue is empty. That is a success without a
    // value, not an error.
    auto none = (*socket)->Receive(buffer);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  });
}

TEST(LinuxEchoSocket, SetUpDropsWhatQueuedBeforeItsFilters) {
  if (const std::string missing = MissingNetworkPrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(FamilyName(family));
    InNetworkNamespace([family] {
      const Address peer = *ParseLiteral(family == Family::kIPv4 ? "127.0.0.1" : "::1");
      auto fd = LinuxEchoSocket::Open(family);
      ASSERT_TRUE(fd) << fd.error().text();
      // Between the opening and the set-up the socket takes everything, even our own replies.
      const LoopbackSender sender(family);
      // These have the right type and identifier, so the filters alone would let them through;
      // only the discarding in SetUp can remove them.
      for (std::uint16_t sequence = 0; sequence < 20; ++sequence) {
        ASSERT_TRUE(sender.Send(Message(family, EchoReplyType(family), kIdentifier, sequence)));
      }
      pollfd readable{fd->get(), POLLIN, 0};
      // Makes sure that something is queued before SetUp runs; with an empty queue the check below
      // would prove nothing.
      ASSERT_EQ(poll(&readable, 1, 1000), 1);
      // The descriptor moves into the socket, so from here on it is reached through fd().
      auto socket = LinuxEchoSocket::SetUp(std::move(*fd), peer, kIdentifier);
      ASSERT_TRUE(socket) << socket.error().text();
      std::array<std::uint8_t, 2048> buffer{};
      auto none = (*socket)->Receive(buffer);
      ASSERT_TRUE(none);
      EXPECT_FALSE(none->has_value());
      ASSERT_TRUE(sender.Send(Message(family, EchoReplyType(family), kIdentifier, 20)));
      ASSERT_TRUE(sender.Send(Message(family, EchoReplyType(family), kIdentifier, kLastSequence)));
      // Exactly 20 shows both that the early replies 0 to 19 are gone and that the socket still
      // accepts replies sent after the set-up.
      EXPECT_EQ(SequencesUntilTheLast((*socket)->fd(), family), std::vector<std::uint16_t>{20});
    });
  }
}

TEST(LinuxEchoSocket, SendsToABroadcastAddress) {
  if (const std::string missing = MissingNetworkPrivilege(); !missing.empty())
    GTEST_SKIP() << missing;
  InNetworkNamespace([] {
    const Address broadcast = *ParseLiteral("127.255.255.255");
    // Without permission the kernel refuses a broadcast destination.
    const FileDescriptor plain = PlainRawSocket(Family::kIPv4);
    // The same request goes through both sockets, so the difference in outcome comes from the
    // socket's set-up.
    const EchoMessage request = BuildEcho(Family::kIPv4, {.type = kIcmpEchoRequest});
    EXPECT_LT(
        sendto(plain.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&broadcast.socket_address), broadcast.length),
        0);
    // Read straight after the refused call, before another system call can change errno.
    EXPECT_EQ(errno, EACCES);
    auto socket = OpenedFor(broadcast);
    ASSERT_TRUE(socket) << socket.error().text();
    auto sent = (*socket)->Send(request);
    EXPECT_TRUE(sent) << sent.error().error.text();
  });
}

}  // namespace
}  // namespace echoprobe
