#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "namespace.h"
#include "observe.h"
#include "process.h"

namespace echoprobe::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the parent leaves the probe at exec.
struct Inheritance {
  std::vector<int> closed;       // standard descriptors that are not open
  bool signals_ignored = false;  // SIGPIPE ignored and blocked, SIGINT ignored
};

// The built probe, started as root by a parent that leaves it `inheritance`, its standard
// output and error on pipes unless closed.
class InheritingProbe {
 public:
  InheritingProbe(const Inheritance& inheritance, const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> argv{"echoprobe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> child_argv = ExecArguments(argv);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : inheritance.closed) close(fd);
      sigset_t broken_pipe;
      sigemptyset(&broken_pipe);
      sigaddset(&broken_pipe, SIGPIPE);
      signal(SIGPIPE, inheritance.signals_ignored ? SIG_IGN : SIG_DFL);
      sigprocmask(inheritance.signals_ignored ? SIG_BLOCK : SIG_UNBLOCK, &broken_pipe, nullptr);
      if (inheritance.signals_ignored) signal(SIGINT, SIG_IGN);
      execv(kBinary, child_argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  InheritingProbe(const InheritingProbe&) = delete;
  InheritingProbe& operator=(const InheritingProbe&) = delete;
  ~InheritingProbe() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseOut();
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // Closes the reading end of its standard output, as a reader that goes away does.
  void CloseOut() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Its wait status once it ends within `timeout`; nothing when it still runs then.
  std::optional<int> Wait(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      if (!status_) std::this_thread::sleep_for(milliseconds(10));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// Everything left on `fd` until its writer closes it, waiting up to a few seconds.
std::string Rest(int fd) {
  std::string text;
  while (auto more = ReadLines(fd, 1, seconds(3))) text += *more;
  return text;
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

TEST(ClosedStandardDescriptors, GetNullSoThatNeitherSocketNorTimerTakesTheirPlace) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  const ClosedCase cases[] = {
      {"standard output closed", {1}},
      {"standard error closed", {2}},
      {"all three closed", {0, 1, 2}},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two replies: the second comes a second after the first, time enough to look.
    InheritingProbe probe({c.closed, false}, {"-d", "127.0.0.1", "-c", "2"});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(AwaitSocket(probe.pid(), seconds(5)));
    for (int fd = 0; fd <= 2; ++fd) {
      SCOPED_TRACE("descriptor " + std::to_string(fd));
      const std::string target = DescriptorTarget(probe.pid(), fd);
      const bool was_closed = std::count(c.closed.begin(), c.closed.end(), fd) != 0;
      if (was_closed) {
        EXPECT_EQ(target, "/dev/null");
      } else {
        EXPECT_FALSE(target.starts_with("socket:") || target.starts_with("anon_inode:")) << target;
      }
    }
    const std::optional<int> status = probe.Wait(seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running after two replies";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const bool out_open = std::count(c.closed.begin(), c.closed.end(), 1) == 0;
    const bool err_open = std::count(c.closed.begin(), c.closed.end(), 2) == 0;
    const std::string out = Rest(probe.out());
    if (out_open) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    }
    if (err_open) {
      EXPECT_EQ(Rest(probe.err()), "");
    }
  }
}

TEST(BrokenPipe, EndsTheRunAtTheNextLineWhenTheParentIgnoredAndBlockedIt) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  InheritingProbe probe({{}, true}, {"-d", "127.0.0.1"});
  ASSERT_TRUE(probe.started());
  // The header and the first row, as `head -n 2` reads them.
  ASSERT_TRUE(ReadLines(probe.out(), 2, seconds(5)).has_value()) << Rest(probe.err());

  auto status = StatusFields(probe.pid());
  EXPECT_FALSE(MaskHolds(status["SigIgn"], SIGPIPE));
  EXPECT_FALSE(MaskHolds(status["SigBlk"], SIGPIPE));
  EXPECT_TRUE(MaskHolds(status["SigIgn"], SIGINT)) << "an ignored SIGINT must stay ignored";
  // Still ignored in deed: the run goes on past an interrupt.
  ASSERT_EQ(kill(probe.pid(), SIGINT), 0);
  EXPECT_TRUE(ReadLines(probe.out(), 1, seconds(3)).has_value());

  probe.CloseOut();
  const std::optional<int> ended = probe.Wait(seconds(3));
  ASSERT_TRUE(ended.has_value()) << "still running after the reader went away";
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGPIPE) << *ended;
  EXPECT_EQ(Rest(probe.err()), "");
}

}  // namespace
}  // namespace echoprobe::e2e
