#pragma once

#include <sys/types.h>

#include <optional>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace echoprobe::exporter {

// What the keeper reports about a prober life.
struct KeeperReport {
  enum class Kind : int { kStarted = 1, kStartFailed = 2, kEnded = 3 };
  Kind kind = Kind::kStarted;
  pid_t pid = -1;
  int status = 0;  // kEnded: the wait status; kStartFailed: the error number of fork
};

// A small single-threaded process, forked from the exporter before it starts any thread, that
// holds the prober's raw sockets and forks each life of the prober with them. It opens the two
// sockets at its start, with CAP_NET_RAW raised around those calls alone, and then gives up
// every privilege for good, so that neither it nor the exporter ever needs privilege again,
// however often the prober is started. It leads the process group of the probers and kills the
// group once the exporter is gone, however the exporter ended: it learns that from its control
// socket, which the kernel closes when the exporter dies, even by SIGKILL or the OOM killer.
class Keeper {
 public:
  // Forks the keeper. Call it while the process has a single thread.
  static Result<Keeper> Start();

  Keeper(Keeper&&) = default;
  Keeper& operator=(Keeper&&) = default;

  // The keeper's process ID, which is also the probers' process group.
  pid_t pid() const { return pid_; }
  // The exporter's end of the control socket, to wait on for reports.
  int control() const { return control_.get(); }

  // Asks for a prober life whose channel is `channel` (the prober's end of a socket pair).
  Result<> StartProber(const FileDescriptor& channel) const;
  // The next report, without blocking; nothing when none waits. An error once the keeper is
  // gone.
  Result<std::optional<KeeperReport>> ReadReport() const;

 private:
  Keeper(pid_t pid, FileDescriptor control) : pid_(pid), control_(std::move(control)) {}

  pid_t pid_;
  FileDescriptor control_;
};

}  // namespace echoprobe::exporter
