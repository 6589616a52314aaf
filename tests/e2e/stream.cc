/*
 * Runs a child process with its output on pipes and gathers what it writes in one buffer per
 * channel. The reading calls all go through ReadSome, which drains both pipes whichever channel is
 * wanted, so a child cannot stall on a full pipe that nobody is looking at. A descriptor of -1
 * marks a channel with nothing more to read, though its buffer may still hold text. The wait
 * status is stored once the child is reaped, and signals are sent only before that, while the pid
 * still belongs to the child.
 */
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "observe.h"

namespace echoprobe::e2e {

namespace {

// Rounds up, so 0.4 ms left gives 1 and not 0, which would make poll return at once and the
// callers spin until the deadline. A past deadline gives 0, as a negative timeout would make poll
// wait forever.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RunningProcess::RunningProcess(const std::string& path, const std::vector<std::string>& argv,
                               const std::string& output_file) {
  int out_pipe[2];
  int err_pipe[2];
  if (output_file.empty()) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  } else {
    // Output to a file has no reading end; poll skips negative descriptors.
    out_pipe[0] = -1;
    out_pipe[1] = open(output_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (out_pipe[1] < 0) return;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  // Built before the fork, so that the child need not allocate memory between fork and exec.
  std::vector<char*> child_argv = ExecArguments(argv);

  start_time_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // As from a shell: a reader that goes away ends the child by the broken-pipe signal,
    // whatever this test process does with that signal.
    signal(SIGPIPE, SIG_DFL);
    execv(path.c_str(), child_argv.data());
    _exit(127);
  }
  // The parent must drop its writing ends, or the pipes would never report end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  fds_ = {out_pipe[0], err_pipe[0]};
  if (pid_ < 0) {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    fds_ = {-1, -1};
  }
}

void RunningProcess::CloseOutput() {
  if (fds_[0] >= 0) close(fds_[0]);
  fds_[0] = -1;
}

RunningProcess::~RunningProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Reap(0);
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

// Returns false only when both channels are closed or poll fails; a timeout or an interrupted poll
// gives true, so callers must check the deadline themselves.
bool RunningProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> polled{pollfd{fds_[0], POLLIN, 0}, pollfd{fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  int ready = poll(polled.data(), polled.size(), MillisecondsUntil(deadline));
  if (ready < 0 && errno != EINTR) return false;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].fd < 0 || polled[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds_[i], buffer, sizeof buffer);
    if (n > 0) {
      buffers_[i].append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

std::optional<std::string> RunningProcess::ReadLine(Channel channel,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& buffer = buffers_[static_cast<std::size_t>(channel)];
  for (;;) {
    // Buffered lines come first, even with a zero timeout or a closed channel; an unfinished line
    // stays in the buffer.
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (fds_[static_cast<std::size_t>(channel)] < 0 ||
        std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline))
      return std::nullopt;
  }
}

void RunningProcess::Pump(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
  }
}

const std::string& RunningProcess::Pending(Channel channel) const {
  return buffers_[static_cast<std::size_t>(channel)];
}

bool RunningProcess::Running() {
  if (pid_ > 0 && !status_) Reap(WNOHANG);
  return pid_ > 0 && !status_;
}

bool RunningProcess::AwaitStopped(std::chrono::milliseconds timeout) const {
  return pid_ > 0 && e2e::AwaitStopped(pid_, timeout);
}

// Waits for both pipes to end, not for the exit itself. With a zero timeout a child whose pipes
// are open is killed at once. The result holds only output that ReadLine has not taken.
ProcessResult RunningProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((fds_[0] >= 0 || fds_[1] >= 0) && std::chrono::steady_clock::now() < deadline)
    ReadSome(deadline);
  if (fds_[0] >= 0 || fds_[1] >= 0) {
    result.timed_out = true;
    if (pid_ > 0 && !status_) {
      // Must be read before the kill, while the process still shows what it was doing.
      result.activity = Activity(pid_);
      kill(pid_, SIGKILL);
    }
  }
  if (pid_ > 0 && !status_) Reap(0);
  if (status_ && WIFEXITED(*status_)) result.exit_status = WEXITSTATUS(*status_);
  if (status_ && WIFSIGNALED(*status_)) result.signal = WTERMSIG(*status_);
  result.out = std::move(buffers_[0]);
  result.err = std::move(buffers_[1]);
  buffers_ = {};
  return result;
}

void RunningProcess::Reap(int options) {
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &status, options);
  } while (reaped < 0 && errno == EINTR);
  // With WNOHANG, waitpid gives 0 for a running child, which leaves the status empty.
  if (reaped == pid_) status_ = status;
}

}  // namespace echoprobe::e2e
