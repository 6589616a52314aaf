#include "exporter/prober.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "echo/echo_socket.h"
#include "echo/random_source.h"
#include "exporter/prober_engine.h"
#include "exporter/prober_protocol.h"

namespace echoprobe::exporter {
namespace {

// The exit statuses of a prober that gave up; the exporter logs them and starts another.
constexpr int kConfinementFailed = 3;
constexpr int kExporterNotReading = 4;
// Records the exporter has not taken yet: far more than a second of 10,000 targets' records.
constexpr std::size_t kMostPendingRecords = 1 << 20;
// Messages read with one call, and how many such reads a wake-up makes at most before it
// sees to the requests due.
constexpr unsigned kBatch = 64;
constexpr int kMostBatches = 32;
// An IPv4 header with every option; a reply is read with room for it.
constexpr std::size_t kLongestIpHeader = 60;
// The socket's receive buffer: replies of many targets may arrive between two reads.
constexpr int kReceiveBuffer = 4 << 20;

constexpr CallRule Any(int call) { return {call, 0, {}}; }
constexpr CallRule On(int call, int fd) {
  return {call, 1, {ArgumentCheck{0, ~0U, static_cast<std::uint32_t>(fd)}}};
}
constexpr ArgumentCheck kNotExecutable{2, PROT_EXEC, 0};
constexpr ArgumentCheck kPrivateAnonymous{3, MAP_TYPE | MAP_ANONYMOUS, MAP_PRIVATE | MAP_ANONYMOUS};

// The loop's calls: its wait, the clocks where the vDSO cannot read them, requests and
// replies on the two raw sockets only, commands and records on the channel only, the line of a
// refused call on standard error, UUIDs, the heap, and the end.
constexpr CallRule kProberCalls[] = {
#if defined(__arm__)
    Any(SYS_ppoll_time64),
    Any(SYS_clock_gettime64),
    On(SYS_recvmmsg_time64, kProberIPv4Socket),
    On(SYS_recvmmsg_time64, kProberIPv6Socket),
#endif
    Any(SYS_ppoll),
    Any(SYS_clock_gettime),
    Any(SYS_restart_syscall),
    On(SYS_sendmsg, kProberIPv4Socket),
    On(SYS_sendmsg, kProberIPv6Socket),
    On(SYS_recvmmsg, kProberIPv4Socket),
    On(SYS_recvmmsg, kProberIPv6Socket),
    On(SYS_read, kProberChannel),
    On(SYS_write, kProberChannel),
    On(SYS_write, STDERR_FILENO),
    Any(SYS_getrandom),
    Any(SYS_brk),
#if defined(__arm__)
    {SYS_mmap2, 2, {kNotExecutable, kPrivateAnonymous}},
#else
    {SYS_mmap, 2, {kNotExecutable, kPrivateAnonymous}},
#endif
    Any(SYS_munmap),
    {SYS_madvise, 1, {ArgumentCheck{2, ~0U, MADV_DONTNEED}}},
    Any(SYS_exit_group),
};

std::int64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

std::int64_t WallNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

int SocketOf(Family family) {
  return family == Family::kIPv4 ? kProberIPv4Socket : kProberIPv6Socket;
}

class SocketWriter final : public RequestWriter {
 public:
  int Write(Family family, const PeerAddress& peer, const std::uint8_t* source,
            std::span<const std::uint8_t> message) override {
    iovec data{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr header{};
    header.msg_name = const_cast<PeerAddress*>(&peer);
    header.msg_namelen = family == Family::kIPv4 ? sizeof peer.ipv4 : sizeof peer.ipv6;
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    // The source address, where the target's group names one, as the packet's own.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
    if (source != nullptr) {
      header.msg_control = control.data();
      header.msg_controllen = family == Family::kIPv4 ? CMSG_SPACE(sizeof(in_pktinfo))
                                                      : CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* part = CMSG_FIRSTHDR(&header);
      if (family == Family::kIPv4) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, source, sizeof info.ipi_spec_dst);
        part->cmsg_level = IPPROTO_IP;
        part->cmsg_type = IP_PKTINFO;
        part->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(part), &info, sizeof info);
      } else {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, source, sizeof info.ipi6_addr);
        part->cmsg_level = IPPROTO_IPV6;
        part->cmsg_type = IPV6_PKTINFO;
        part->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(part), &info, sizeof info);
      }
    }
    for (;;) {
      if (sendmsg(SocketOf(family), &header, 0) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
};

// Buffers for one recvmmsg call, each as long as the longest reply a target asks for.
struct ReceiveBatch {
  explicit ReceiveBatch(std::size_t message_size) { Resize(message_size); }
  void Resize(std::size_t message_size) {
    size = message_size;
    bytes.assign(size * kBatch, 0);
    for (unsigned i = 0; i < kBatch; ++i) {
      data[i] = {bytes.data() + i * size, size};
      headers[i].msg_hdr.msg_iov = &data[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
  void Reset() {
    for (unsigned i = 0; i < kBatch; ++i) {
      headers[i].msg_hdr.msg_control = controls[i].data();
      headers[i].msg_hdr.msg_controllen = controls[i].size();
      headers[i].msg_hdr.msg_flags = 0;
    }
  }
  std::span<const std::uint8_t> Message(unsigned i, std::size_t length) const {
    return std::span<const std::uint8_t>(bytes).subspan(i * size, std::min(length, size));
  }

  std::size_t size = 0;
  std::vector<std::uint8_t> bytes;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> controls{};
  std::array<iovec, kBatch> data{};
  std::array<mmsghdr, kBatch> headers{};
};

class Prober {
 public:
  Prober(std::array<int, 2> socket_errors)
      : socket_errors_(socket_errors),
        engine_(random_, socket_errors),
        batch_(kEchoMessageSize + kLongestIpHeader) {}

  [[noreturn]] void Run() {
    for (;;) {
      ReceiveAll();
      engine_.SendDue(MonotonicNow(), WallNow(), writer_);
      // Over a short path the replies are already there.
      ReceiveAll();
      Flush();
      Wait();
    }
  }

 private:
  // Every wake-up costs the same whatever it does, so they are gathered on a grid of ticks:
  // requests due within one tick go out together at its end (each target's grid stays its
  // own: only its lateness within the tick is shared), and once a reply has woken the loop,
  // the sockets are read again only at the next tick. The kernel's receive time stamps keep
  // the round trips exact however late a reply is read.
  static constexpr std::int64_t kTick = 10'000'000;

  void Wait() {
    const std::int64_t now = MonotonicNow();
    const bool watch_sockets = now >= sockets_quiet_until_;
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    watched[count++] = {kProberChannel,
                        static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
    for (const Family family : {Family::kIPv4, Family::kIPv6}) {
      if (watch_sockets && socket_errors_[family == Family::kIPv4 ? 0 : 1] == 0)
        watched[count++] = {SocketOf(family), POLLIN, 0};
    }
    std::optional<std::int64_t> deadline;
    if (const auto next = engine_.NextSend()) deadline = (*next + kTick - 1) / kTick * kTick;
    if (!watch_sockets)
      deadline = std::min(deadline.value_or(sockets_quiet_until_), sockets_quiet_until_);
    timespec timeout{};
    if (deadline) timeout = ToTimespec(std::max<std::int64_t>(0, *deadline - now));
    if (ppoll(watched.data(), count, deadline ? &timeout : nullptr, nullptr) <= 0) return;
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadCommands();
    for (nfds_t i = 1; i < count; ++i) {
      if (watched[i].revents & POLLIN) sockets_quiet_until_ = MonotonicNow() + kTick;
    }
  }

  void ReceiveAll() {
    for (const Family family : {Family::kIPv4, Family::kIPv6}) {
      if (socket_errors_[family == Family::kIPv4 ? 0 : 1] == 0) Receive(family);
    }
  }

  void ReadCommands() {
    std::array<Command, kMostCommandsPerDatagram> commands{};
    for (;;) {
      const ssize_t got = read(kProberChannel, commands.data(), sizeof commands);
      // The exporter closed its end, or has gone: nothing is left to do.
      if (got == 0) _exit(0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        _exit(0);
      }
      const std::int64_t now = MonotonicNow();
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(Command); ++i)
        engine_.Apply(commands[i], now);
      if (engine_.largest_message() + kLongestIpHeader > batch_.size)
        batch_.Resize(engine_.largest_message() + kLongestIpHeader);
    }
  }

  void Receive(Family family) {
    for (int round = 0; round < kMostBatches; ++round) {
      batch_.Reset();
      const int got =
          recvmmsg(SocketOf(family), batch_.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          engine_.records().push_back(Record{kAllTargets, RecordKind::kReceiveFailed, 0,
                                             static_cast<std::uint16_t>(errno), 0});
        }
        return;
      }
      std::optional<std::int64_t> wall;
      for (int i = 0; i < got; ++i) {
        mmsghdr& received = batch_.headers[static_cast<std::size_t>(i)];
        const auto message =
            IcmpMessageOf(family, batch_.Message(static_cast<unsigned>(i), received.msg_len));
        if (!message) continue;
        auto arrival = ArrivalTime(received.msg_hdr);
        if (!arrival) {
          if (!wall) wall = WallNow();
          arrival = wall;
        }
        engine_.OnMessage(family, *message, *arrival);
      }
      if (static_cast<unsigned>(got) < kBatch) return;
    }
  }

  // Hands the records to the exporter, as far as its end takes them.
  void Flush() {
    std::vector<Record>& records = engine_.records();
    pending_.insert(pending_.end(), records.begin(), records.end());
    records.clear();
    while (!pending_.empty()) {
      const std::size_t count = std::min(pending_.size(), kMostRecordsPerDatagram);
      std::array<Record, kMostRecordsPerDatagram> datagram;
      std::copy_n(pending_.begin(), count, datagram.begin());
      const ssize_t wrote = write(kProberChannel, datagram.data(), count * sizeof(Record));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) _exit(0);
        break;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    if (pending_.size() > kMostPendingRecords) _exit(kExporterNotReading);
  }

  std::array<int, 2> socket_errors_;
  LinuxRandomSource random_;
  ProberEngine engine_;
  SocketWriter writer_;
  ReceiveBatch batch_;
  std::deque<Record> pending_;
  std::int64_t sockets_quiet_until_ = 0;
};

// Sets up the sockets the prober has; one that cannot be set up counts as missing.
std::array<int, 2> SetUpSockets(std::array<int, 2> socket_errors) {
  for (const Family family : {Family::kIPv4, Family::kIPv6}) {
    int& error = socket_errors[family == Family::kIPv4 ? 0 : 1];
    if (error != 0) continue;
    if (!SetUpSharedSocket(SocketOf(family), family)) {
      error = errno != 0 ? errno : EINVAL;
      continue;
    }
    setsockopt(SocketOf(family), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  return socket_errors;
}

bool ConfineProber() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  LinuxConfineSystem system;
  if (auto abi = system.LandlockAbi()) {
    LandlockRuleset ruleset = DenyAllRuleset(*abi);
    if (!kBuildConfinement.files) ruleset.handled_access_fs = 0;
    if (!(ruleset == LandlockRuleset{}) && system.RestrictSelf(ruleset) != 0) return false;
  }
  if (!kBuildConfinement.system_calls) return true;
  const std::vector<sock_filter> program =
      SystemCallFilter(ProberCallRules(), {static_cast<std::uint32_t>(getpid()), 0});
  const SystemStatus status = system.InstallFilter(program);
  return status == 0 || status == ENOSYS || status == EOPNOTSUPP;
}

}  // namespace

std::span<const CallRule> ProberCallRules() { return kProberCalls; }

void RunProber(std::array<int, 2> socket_errors) {
  prctl(PR_SET_NAME, "echoprober", 0, 0, 0);
  const std::array<int, 2> errors = SetUpSockets(socket_errors);
  // The prober's heap before confinement: the loop then only reuses what it holds.
  auto prober = std::make_unique<Prober>(errors);
  if (!ConfineProber()) _exit(kConfinementFailed);
  prober->Run();
}

}  // namespace echoprobe::exporter
