/*
 * Builds the network that a test runs in, by system calls for the caller's own namespace and by
 * shell commands for a second one linked to it. EnterPrivateNetwork() comes first where a test
 * wants isolation, because the sysctl writes, the commands and the near link all act on the
 * namespace current at the time of the call. Failures travel back as text, and a sequence of steps
 * ends at its first failure.
 */
#include "namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace echoprobe::e2e {

std::string EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Opened after unshare(), since a socket belongs to the namespace it was created in: the ioctls
  // below then reach the new loopback, not the old one.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("get lo flags: ") + std::strerror(errno);
  } else {
    // The flags were read first so that setting IFF_UP keeps the others as they are.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      error = std::string("set lo up: ") + std::strerror(errno);
  }
  close(fd);
  return error;
}

std::string SetSysctl(const std::string& name, const std::string& value) {
  std::string path = "/proc/sys/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // Saved before close(), which may overwrite errno.
  int saved = errno;
  close(fd);
  return ok ? "" : path + ": " + std::strerror(saved);
}

std::string SilenceKernelEcho() {
  std::string error = SetSysctl("net/ipv4/icmp_echo_ignore_all", "1");
  return error.empty() ? SetSysctl("net/ipv6/icmp/echo_ignore_all", "1") : error;
}

std::string RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == 0) return "";
  if (status < 0) return command + ": " + std::strerror(errno);
  // The wait status holds the exit code in its second byte: a command that exits with 1 gives
  // status 256, reported here as 1.
  return command + ": exit status " + std::to_string(WEXITSTATUS(status));
}

LinkedNamespace::LinkedNamespace() : name_("echoprobe-e2e-" + std::to_string(getpid())) {}

LinkedNamespace::~LinkedNamespace() {
  if (created_) RunCommand("ip netns delete " + name_);
}

std::string LinkedNamespace::Create(const std::string& near_prefix, const std::string& far_prefix) {
  // A namespace of that name left by an earlier, killed run of this process ID goes first.
  RunCommand("ip netns delete " + name_ + " 2>/dev/null");
  if (std::string error = RunCommand("ip netns add " + name_); !error.empty()) return error;
  // Set before the links are made, so that the destructor also removes a namespace whose setup
  // failed halfway.
  created_ = true;
  std::string near = std::string(kNearLink);
  std::string far = std::string(kFarLink);
  // `ip -n` would also give each command a mount namespace of its own, made a slave of "/",
  // which fails where "/" is not a mount point (a plain chroot); the link settings need the
  // network namespace alone.
  std::string in_far = "nsenter --net=" + path() + " ip ";
  // The order matters: the first command makes both ends, placing the far one straight into the
  // new namespace, and the later ones need them to exist.
  const std::string commands[] = {
      "ip link add " + near + " type veth peer name " + far + " netns " + name_,
      "ip addr add " + near_prefix + " dev " + near,
      "ip link set " + near + " up",
      in_far + "addr add " + far_prefix + " dev " + far,
      in_far + "link set " + far + " up",
      in_far + "link set lo up",
  };
  for (const std::string& command : commands)
    if (std::string error = RunCommand(command); !error.empty()) return error;
  return "";
}

}  // namespace echoprobe::e2e
