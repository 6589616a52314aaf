#pragma once

// What tests that need root check and arrange, shared by the unit and the end-to-end tests:
// the capabilities root may lack in a container, and a mount namespace of the calling thread's
// own for tests that mount over system paths (/dev, /etc/resolv.conf) and must not change them
// for anyone else.

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

namespace echoprobe {

// Whether the calling thread holds `capability` (CAP_SYS_ADMIN, say) in its effective set: root
// in a container may lack some.
inline bool HoldsEffectiveCapability(int capability) {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("CapEff:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> capability & 1U) != 0;
  return false;
}

// The names of the `capabilities` (each a number and its name) that the calling thread lacks
// in its effective set, joined by ", ", or "" when it holds them all.
inline std::string MissingCapabilities(
    std::initializer_list<std::pair<int, const char*>> capabilities) {
  std::string missing;
  for (const auto& [capability, name] : capabilities)
    if (!HoldsEffectiveCapability(capability))
      missing += (missing.empty() ? "" : ", ") + std::string(name);
  return missing;
}

// Why the calling thread cannot have a private mount namespace and mount in it, or "" when it
// can: not being root, or lacking CAP_SYS_ADMIN.
inline std::string MissingMountPrivilege() {
  if (geteuid() != 0) return "needs root: mounts in a mount namespace of its own";
  if (!HoldsEffectiveCapability(CAP_SYS_ADMIN))
    return "needs root with CAP_SYS_ADMIN: mounts in a mount namespace of its own";
  return "";
}

// Why the calling thread cannot make a network namespace and use raw sockets there, or "" when
// it can: not being root, or lacking CAP_NET_ADMIN (systemd-nspawn without --private-network)
// or CAP_NET_RAW.
inline std::string MissingNetworkPrivilege() {
  if (geteuid() != 0) return "needs root: raw sockets in a network namespace";
  if (!HoldsEffectiveCapability(CAP_NET_ADMIN) || !HoldsEffectiveCapability(CAP_NET_RAW))
    return "needs root with CAP_NET_ADMIN and CAP_NET_RAW: raw sockets in a network namespace";
  return "";
}

// Moves the calling thread (and the processes it starts afterwards) into a new mount namespace
// whose mounts are all private, so that nothing mounted there shows anywhere else. Returns an
// error text, or "" on success. Needs root.
//
// In a plain chroot "/" is not a mount point, so it cannot be named to the kernel, and the
// mount that holds it may be shared with the namespace the test came from. The namespace's own
// root can be named: joining the namespace the thread is already in moves its root there; it
// then goes back to the directory it was rooted in, and to its working directory.
inline std::string EnterPrivateMountNamespace() {
  const auto error_text = [](const std::string& context) {
    return context + ": " + std::strerror(errno);
  };
  if (unshare(CLONE_NEWNS) != 0) return error_text("unshare mount namespace");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  if (errno != EINVAL) return error_text("make mounts private");
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int working = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int own = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  std::string error;
  if (root < 0 || working < 0)
    error = error_text("open the root and working directories");
  else if (own < 0)
    error = error_text("\"/\" is not a mount point, and /proc/thread-self/ns/mnt");
  else if (setns(own, CLONE_NEWNS) != 0)
    error = error_text("join the own mount namespace at its root");
  else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    error = error_text("make mounts private");
  // Back where the thread was, also when a step failed after setns() moved it.
  if (root >= 0 && working >= 0 && own >= 0 &&
      (fchdir(root) != 0 || chroot(".") != 0 || fchdir(working) != 0))
    error = error_text("return to the root directory");
  for (const int fd : {root, working, own})
    if (fd >= 0) close(fd);
  return error;
}

}  // namespace echoprobe
