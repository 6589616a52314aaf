#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace echoprobe::exporter {

// A small process, forked from the exporter before it starts any thread, that leads the
// process group every probe joins and kills that group once the exporter is gone, however
// the exporter ended. It learns that from a pipe whose write end only the exporter holds:
// the kernel closes it when the exporter dies, even by SIGKILL or the OOM killer. (A parent
// death signal alone would not do: the kernel clears it when the probe executes a binary
// with file capabilities.)
class Keeper {
 public:
  // Forks the keeper. Call it while the process has a single thread.
  static Result<Keeper> Start();

  Keeper(Keeper&&) = default;
  Keeper& operator=(Keeper&&) = default;

  // The keeper's process ID, which is also the probes' process group.
  pid_t pid() const { return pid_; }

 private:
  Keeper(pid_t pid, FileDescriptor lifeline) : pid_(pid), lifeline_(std::move(lifeline)) {}

  pid_t pid_;
  FileDescriptor lifeline_;  // the write end; never written, only held
};

}  // namespace echoprobe::exporter
