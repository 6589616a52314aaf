#include "exporter/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "echo/echo_socket.h"
#include "exporter/capabilities.h"
#include "exporter/prober.h"
#include "exporter/prober_protocol.h"

namespace echoprobe::exporter {
namespace {

// What the exporter asks of the keeper: one byte, with the channel's descriptor attached.
constexpr char kStartRequest = 's';
// Descriptors are moved above this before they take their places in a prober.
constexpr int kFirstFreeDescriptor = 16;

struct RawSockets {
  std::array<int, 2> fds{-1, -1};
  std::array<int, 2> errors{0, 0};
};

RawSockets OpenRawSockets() {
  RawSockets sockets;
  RaiseNetRaw();
  for (const Family family : {Family::kIPv4, Family::kIPv6}) {
    const std::size_t index = family == Family::kIPv4 ? 0 : 1;
    auto fd = LinuxEchoSocket::Open(family);
    if (fd) {
      sockets.fds[index] = fcntl(fd->get(), F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    } else {
      sockets.errors[index] = errno != 0 ? errno : EPERM;
    }
    if (fd && sockets.fds[index] < 0) sockets.errors[index] = errno;
  }
  return sockets;
}

void Report(int control, KeeperReport report) {
  (void)!send(control, &report, sizeof report, MSG_NOSIGNAL);
}

// A prober life in the child of the keeper: its descriptors at their places, then the loop.
[[noreturn]] void BecomeProber(pid_t keeper, const RawSockets& sockets, int channel) {
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != keeper) _exit(1);
  const int moved_channel = fcntl(channel, F_DUPFD, kFirstFreeDescriptor);
  if (moved_channel < 0) _exit(1);
  const std::array<std::pair<int, int>, 3> places = {{{sockets.fds[0], kProberIPv4Socket},
                                                      {sockets.fds[1], kProberIPv6Socket},
                                                      {moved_channel, kProberChannel}}};
  for (const auto& [from, to] : places) {
    if (from >= 0 && dup2(from, to) < 0) _exit(1);
    if (from < 0) close(to);
  }
  syscall(SYS_close_range, kProberChannel + 1, ~0U, 0);
  fcntl(kProberChannel, F_SETFL, O_NONBLOCK);
  for (const int signal_number : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  RunProber(sockets.errors);
}

void StartLife(int control, const RawSockets& sockets, int channel) {
  const pid_t keeper = getpid();
  const pid_t pid = fork();
  if (pid == 0) BecomeProber(keeper, sockets, channel);
  if (pid < 0) {
    Report(control, {KeeperReport::Kind::kStartFailed, -1, errno});
    return;
  }
  Report(control, {KeeperReport::Kind::kStarted, pid, 0});
}

// A request from the exporter; false once the exporter has gone.
bool TakeRequest(int control, const RawSockets& sockets) {
  char request = 0;
  iovec data{&request, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> space{};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = space.data();
  header.msg_controllen = space.size();
  const ssize_t got = recvmsg(control, &header, MSG_CMSG_CLOEXEC);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  int channel = -1;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS)
      std::memcpy(&channel, CMSG_DATA(part), sizeof channel);
  }
  if (request == kStartRequest && channel >= 0) StartLife(control, sockets, channel);
  if (channel >= 0) close(channel);
  return true;
}

void ReapLives(int control) {
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    Report(control, {KeeperReport::Kind::kEnded, pid, status});
  }
}

// The keeper's whole life: the sockets, no privilege, then the exporter's requests and the
// ends of its probers, until the exporter has gone; then it ends its group, itself last.
[[noreturn]] void Keep(int control) {
  prctl(PR_SET_NAME, "echoprobe-keep", 0, 0, 0);
  // The keeper and its probers hold no pipe of whoever started the exporter but its standard
  // error, where a prober's refused call is named: a reader of the exporter's output sees its
  // end with the exporter's.
  if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  const RawSockets sockets = OpenRawSockets();
  if (!GiveUpPrivilege()) kill(0, SIGKILL);
  // Signals meant for the exporter's terminal or unit do not end the keeper early: it goes
  // when the exporter has gone, and not before.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  const int child_ended = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  for (;;) {
    std::array<pollfd, 2> watched = {{{control, POLLIN, 0}, {child_ended, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    if (watched[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (read(child_ended, &info, sizeof info) > 0) {
      }
      ReapLives(control);
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !TakeRequest(control, sockets))
      break;
  }
  kill(0, SIGKILL);
  _exit(0);
}

}  // namespace

Result<Keeper> Keeper::Start() {
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(SystemCallError("socketpair", errno));
  FileDescriptor exporter_end(ends[0]);
  FileDescriptor keeper_end(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(SystemCallError("fork", errno));
  if (pid == 0) {
    exporter_end = FileDescriptor();
    setpgid(0, 0);
    Keep(keeper_end.get());
  }
  // Both sides set the group, so that it exists before either goes on.
  if (setpgid(pid, pid) != 0 && errno != EACCES) {
    return std::unexpected(SystemCallError("setpgid", errno));
  }
  fcntl(exporter_end.get(), F_SETFL, O_NONBLOCK);
  return Keeper(pid, std::move(exporter_end));
}

Result<> Keeper::StartProber(const FileDescriptor& channel) const {
  char request = kStartRequest;
  iovec data{&request, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> space{};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = space.data();
  header.msg_controllen = space.size();
  cmsghdr* part = CMSG_FIRSTHDR(&header);
  part->cmsg_level = SOL_SOCKET;
  part->cmsg_type = SCM_RIGHTS;
  part->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = channel.get();
  std::memcpy(CMSG_DATA(part), &fd, sizeof fd);
  for (;;) {
    if (sendmsg(control_.get(), &header, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(SystemCallError("asking the keeper", errno));
  }
}

Result<std::optional<KeeperReport>> Keeper::ReadReport() const {
  KeeperReport report;
  for (;;) {
    const ssize_t got = recv(control_.get(), &report, sizeof report, MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof report)) return report;
    if (got == 0) return Fail("the keeper of the prober ended");
    if (got > 0) return Fail("the keeper's report is malformed");
    if (errno == EAGAIN) return std::nullopt;
    if (errno != EINTR)
      return std::unexpected(SystemCallError("reading the keeper's report", errno));
  }
}

}  // namespace echoprobe::exporter
