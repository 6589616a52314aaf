#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace echoprobe::e2e {

// Which output pipe of a running child to read.
enum class Channel { kOut = 0, kErr = 1 };

// A child process whose standard output and error are read line by line while it runs.
class RunningProcess {
 public:
  // Starts `path` with `argv` exactly as given and no standard input; check started() after.
  // With an `output_file`, standard output goes to that file instead of a pipe.
  RunningProcess(const std::string& path, const std::vector<std::string>& argv,
                 const std::string& output_file = "");
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // Kills the child when it still runs and reaps it.
  ~RunningProcess();

  // True when the child was started.
  bool started() const { return pid_ > 0; }
  // The child's process ID.
  pid_t pid() const { return pid_; }
  // When the child was started, on the monotonic clock.
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }

  // The next complete line of `channel` without its line feed, waiting up to `timeout`;
  // nothing when the time runs out or the pipe closes first.
  std::optional<std::string> ReadLine(Channel channel, std::chrono::milliseconds timeout);

  // Reads whatever arrives on both pipes for `duration`.
  void Pump(std::chrono::milliseconds duration);

  // The text read from `channel` but not yet returned as a line.
  const std::string& Pending(Channel channel) const;

  // Closes our end of the child's standard output, as a reader that goes away does.
  void CloseOutput();

  // True while the child has not ended.
  bool Running();

  // Waits up to `timeout` until the child is stopped; false when it never was.
  bool AwaitStopped(std::chrono::milliseconds timeout) const;

  // Waits up to `timeout` for the child to close its pipes and end (killing it after that) and
  // returns how it ended, with the text not yet returned as lines as its output.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  // Polls both pipes until `deadline` or until one read happened; false once both are closed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  // Collects the child's status with waitpid `options`, once it has ended.
  void Reap(int options);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point start_time_;
  std::array<int, 2> fds_{-1, -1};
  std::array<std::string, 2> buffers_;
};

}  // namespace echoprobe::e2e
