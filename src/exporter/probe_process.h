#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace echoprobe::exporter {

// A running `echoprobe -d TARGET -o json` and the read ends of its standard output and error.
struct ProbeProcess {
  pid_t pid = -1;
  FileDescriptor out;
  FileDescriptor err;
};

// How a probe is started.
struct ProbeLaunch {
  std::string probe;          // the binary
  pid_t group = -1;           // the keeper's process group, which it joins
  bool pass_net_raw = false;  // give it CAP_NET_RAW as an ambient capability
};

// Starts the probe for `target` with /dev/null on its standard input, a pipe on each of its
// standard output and error, the default signal dispositions and an empty signal mask. The
// error when it cannot be executed is the one execve gave ("starting PATH: ...").
Result<ProbeProcess> StartProbe(const ProbeLaunch& launch, const std::string& target);

}  // namespace echoprobe::exporter
