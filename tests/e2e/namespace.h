#pragma once

#include <string>

namespace echoprobe::e2e {

// Moves the calling thread (and every process and thread it starts afterwards) into a new,
// private network namespace whose loopback is up. Returns an error text, or "" on success.
// The namespace goes away with the last process in it. Needs root.
std::string EnterPrivateNetwork();

// Writes `value` to the sysctl file /proc/sys/`name` of the current network namespace
// (e.g. "net/ipv4/icmp_echo_ignore_all"). Returns an error text, or "" on success.
std::string SetSysctl(const std::string& name, const std::string& value);

// Switches the kernel's own ICMP and ICMPv6 echo replies off in the current network namespace,
// so that a fake peer answers alone. Returns an error text, or "" on success.
std::string SilenceKernelEcho();

// Runs `command` through the shell in the caller's network namespace. Returns an error text
// naming the command, or "" when it exited with status 0.
std::string RunCommand(const std::string& command);

// A second network namespace, named and bound under /run/netns, joined to the caller's by a
// veth pair: "near" on the caller's side, "far" in the other one, both up.
class LinkedNamespace {
 public:
  // The caller's end of the veth pair, and the other namespace's end.
  static constexpr const char* kNearLink = "ep-near";
  static constexpr const char* kFarLink = "ep-far";

  // Picks a name unique to this process; nothing exists until Create().
  LinkedNamespace();
  LinkedNamespace(const LinkedNamespace&) = delete;
  LinkedNamespace& operator=(const LinkedNamespace&) = delete;
  // Deletes the namespace, and with it the veth pair.
  ~LinkedNamespace();

  // Creates the namespace and the pair, and gives the near end `near_prefix` and the far end
  // `far_prefix` (e.g. "198.18.0.1/24"). Returns an error text, or "" on success.
  std::string Create(const std::string& near_prefix, const std::string& far_prefix);

  // The namespace's name, for `ip -n` or `ip netns exec`.
  const std::string& name() const { return name_; }
  // The file that holds the namespace, for setns().
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace echoprobe::e2e
