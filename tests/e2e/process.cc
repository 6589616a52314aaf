/*
 * Runs a program as a child process, collects what it writes and how it ended, and tells callers
 * which binary to test and which privilege is lacking. Both run functions go through one helper,
 * which forks, drains the two output pipes until they close or the deadline passes, and then reaps
 * the child. A default result, with exit status -1, comes back when the pipes cannot be made.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "testing/privileged_tests.h"

namespace echoprobe::e2e {

// The function-local static is built on first call, so kBinary can be initialized from here in any
// source file, whatever order their static initializers run in.
const char* BinaryPath() {
  // A copy: a test that changes the environment cannot pull the path from under the others.
  static const std::string path = [] {
    const char* chosen = std::getenv("ECHOPROBE_BINARY");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : ECHOPROBE_BINARY);
  }();
  return path.c_str();
}

std::vector<char*> ExecArguments(const std::vector<std::string>& argv) {
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  // execv takes non-const pointers but does not modify the strings, so the cast is harmless.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  return arguments;
}

namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

ProcessResult Spawn(const Identity* identity, const std::string& path,
                    const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  // Built before the fork, so that the child need not allocate memory before it execs.
  std::vector<char*> child_argv = ExecArguments(argv);

  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The user ID goes last: once root has given it up, the groups can no longer be changed.
    if (identity != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(identity->gid) != 0 || setuid(identity->uid) != 0))
      _exit(126);
    execv(path.c_str(), child_argv.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // Recomputed each round, so steady output cannot extend the deadline. The cast truncates: 0.9
    // ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A finished pipe has fd -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  // A child ended by the SIGKILL above yields signal 9 and keeps exit_status at -1.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) {
  return Spawn(nullptr, path, argv, timeout);
}

ProcessResult RunProcessAs(uid_t uid, gid_t gid, const std::string& path,
                           const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout) {
  Identity identity{uid, gid};
  return Spawn(&identity, path, argv, timeout);
}

std::string MissingPrivilege() {
  if (geteuid() != 0)
    return "needs root: raw sockets and network namespaces (run the tests as root)";
  const std::string missing = MissingCapabilities({{CAP_NET_ADMIN, "CAP_NET_ADMIN"},
                                                   {CAP_NET_RAW, "CAP_NET_RAW"},
                                                   {CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}});
  if (missing.empty()) return "";
  return "needs root with " + missing +
         ": network namespaces, raw sockets and mounts (systemd-nspawn gives CAP_NET_ADMIN only "
         "with --private-network)";
}

}  // namespace echoprobe::e2e
