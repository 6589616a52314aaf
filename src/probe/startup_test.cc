#include "probe/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/privileged_tests.h"

namespace echoprobe {
namespace {

constexpr std::uint64_t kRaw = kRawNetworkCapability;

// Runs `steps` in a child process, so that this test process keeps its descriptors, signals
// and privileges, and returns the child's exit status: 0 when every step held, else the
// number of the first that did not.
template <typename Steps>
int InChild(Steps steps) {
  pid_t pid = fork();
  if (pid == 0) _exit(steps());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether `fd` is open on the same file as `expected`.
bool SameFile(int fd, const struct stat& expected) {
  struct stat actual{};
  return fstat(fd, &actual) == 0 && actual.st_dev == expected.st_dev &&
         actual.st_ino == expected.st_ino && actual.st_rdev == expected.st_rdev;
}

TEST(StartUp, PutsNullOnEveryClosedStandardDescriptorAndLeavesTheOpenOnes) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"standard output closed", {1}},
      {"standard error closed", {2}},
      {"all three closed", {0, 1, 2}},
      {"standard input closed", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failed_step = InChild([&] {
      struct stat null_device{};
      struct stat kept{};
      // A pipe stands for what the parent left open: it must still be there afterwards.
      int pipe_fds[2];
      if (stat("/dev/null", &null_device) != 0 || pipe(pipe_fds) != 0) return 1;
      for (int fd = 0; fd <= 2; ++fd) {
        if (dup2(pipe_fds[1], fd) != fd) return 2;
      }
      if (fstat(pipe_fds[1], &kept) != 0) return 3;
      for (int fd : c.closed) close(fd);
      if (!StartUp()) return 4;
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (!SameFile(fd, was_closed ? null_device : kept)) return 10 + fd;
      }
      // The pipe's own descriptors were inherited and are closed: what the run opens next
      // lands just past the standard descriptors.
      int next = open("/dev/null", O_RDONLY);
      return next == STDERR_FILENO + 1 ? 0 : 5;
    });
    EXPECT_EQ(failed_step, 0);
  }
}

// Makes close_range fail with ENOSYS in this process, as on a kernel before 5.9.
bool HideCloseRange() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

TEST(CloseInheritedDescriptors, ClosesEveryOneAboveTwoWithAndWithoutCloseRange) {
  for (const bool close_range : {true, false}) {
    SCOPED_TRACE(close_range ? "close_range" : "a kernel without close_range");
    const int failed_step = InChild([close_range] {
      if (!close_range && !HideCloseRange()) return 1;
      // Descriptors in the first block, past it, and at the limit's last place.
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1024) return 2;
      const int last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
      for (const int fd : {3, 9, 300, last}) {
        if (dup2(STDIN_FILENO, fd) != fd) return 3;
      }
      CloseInheritedDescriptors();
      for (const int fd : {3, 9, 300, last}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 4;
      }
      return fcntl(STDERR_FILENO, F_GETFD) != -1 ? 0 : 5;
    });
    EXPECT_EQ(failed_step, 0);
  }
}

TEST(StartUp, FailsWhenNullCannotBeOpenedForAClosedDescriptor) {
  if (const std::string missing = MissingMountPrivilege(); !missing.empty())
    GTEST_SKIP() << missing << ": hides /dev/null there";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int failed_step = InChild([&] {
    // An empty /dev, seen by this child alone.
    if (!EnterPrivateMountNamespace().empty() || mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
      return 1;
    close(STDOUT_FILENO);
    auto result = OpenStandardDescriptors();
    if (result) return 2;
    const std::string& text = result.error().text();
    return write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 3;
  });
  close(pipe_fds[1]);
  char text[256];
  const ssize_t got = read(pipe_fds[0], text, sizeof text);
  close(pipe_fds[0]);
  ASSERT_EQ(failed_step, 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
            "opening /dev/null: no such file or directory");
}

TEST(StartUp, RestoresTheBrokenPipeSignalAndLeavesIgnoredInterruptsIgnored) {
  int failed_step = InChild([] {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    // As a daemon or a language runtime may leave them.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &broken_pipe, nullptr) != 0) return 1;
    if (!StartUp()) return 2;
    struct sigaction action{};
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) return 3;
    sigset_t blocked;
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGPIPE)) return 4;
    if (sigaction(SIGINT, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) return 5;
    if (sigaction(SIGHUP, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) return 6;
    return 0;
  });
  EXPECT_EQ(failed_step, 0);
}

// Whether a raw ICMP socket opens now; it is closed at once.
bool RawSocketOpens() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(StartUp, NarrowsASetUserIdProcessToAPermittedRawNetworkOnTheRealKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: stands in for a set-user-ID root start";
  constexpr uid_t kNobody = 65534;
  int failed_step = InChild([] {
    // What exec leaves a set-user-ID root binary run by nobody.
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, 0, 0) != 0) return 1;
    LinuxPrivilegeSystem system;
    if (!StartUp(system)) return 2;
    ProcessIds ids = system.Ids();
    if (ids.effective_uid != kNobody || ids.saved_uid != kNobody) return 3;
    auto narrowed = system.Capabilities();
    if (!narrowed || narrowed->effective != 0 || narrowed->permitted != kRaw) return 4;
    if (prctl(PR_GET_DUMPABLE) != 0) return 5;
    if (RawSocketOpens()) return 6;  // nothing is in effect before the bracket
    if (!RaiseRawNetwork(system) || !RawSocketOpens()) return 7;
    LowerRawNetwork(system);
    auto lowered = system.Capabilities();
    if (!lowered || lowered->effective != 0 || lowered->permitted != kRaw) return 8;
    if (!DropPrivileges(system)) return 9;
    auto dropped = system.Capabilities();
    if (!dropped || dropped->permitted != 0 || RawSocketOpens()) return 10;
    return 0;
  });
  EXPECT_EQ(failed_step, 0);
}

TEST(StartUp, MakesTheProcessNonDumpable) {
  int failed_step = InChild([] {
    if (prctl(PR_SET_DUMPABLE, 1) != 0) return 1;
    if (!StartUp()) return 2;
    return prctl(PR_GET_DUMPABLE) == 0 ? 0 : 3;
  });
  EXPECT_EQ(failed_step, 0);
}

}  // namespace
}  // namespace echoprobe
