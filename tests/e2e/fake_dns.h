#pragma once

// A name server and resolver files of the test's own, so that the binary's host name lookups
// go where a test says, inside namespaces the test creates:
//
//   ASSERT_EQ(EnterPrivateNetwork(), "");
//   FakeDns dns(DnsTable{{"peer.test", {"198.18.0.2", "fd00::2"}}});
//   ASSERT_EQ(dns.Start("127.0.0.1"), "");
//   ResolverFiles files;
//   ASSERT_EQ(files.Mount({.resolv_conf = "nameserver 127.0.0.1\n",
//                          .nsswitch_conf = "hosts: files dns\n",
//                          .hosts = "127.0.0.1 localhost\n"}),
//             "");
//   ProcessResult result = RunProcess(kBinary, {"echoprobe", "-d", "peer.test", "-c", "1"});
//
// Both act on the calling thread and the processes it starts afterwards: the server listens in
// the caller's network namespace, the files are shown in a private mount namespace of the
// caller's. The real files under /etc are never written.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace echoprobe::e2e {

// The addresses FakeDns gives each name: IPv4 ones in A answers, IPv6 ones in AAAA answers.
// Names are lower case and without a final dot ("peer.test"); questions match them in any case.
using DnsTable = std::map<std::string, std::vector<std::string>>;

// A DNS server over UDP for a private network namespace. Each question (one a query, as the C
// library's resolver sends them) gets the table's addresses of the type asked, none for a known
// name without such addresses, and NXDOMAIN for a name not in the table. Every answer can be
// held back by a delay, so a test can look at a process while its lookup is waiting; questions
// are answered one after another, so the A and AAAA answers of one lookup come a delay apart.
class FakeDns {
 public:
  explicit FakeDns(DnsTable table, std::chrono::milliseconds delay = {});
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;
  // Stops answering, also in the middle of a delay, and closes the socket.
  ~FakeDns();

  // Listens on UDP port 53 of `address` ("127.0.0.1", "127.0.0.53", "::1") in the caller's
  // network namespace and answers from a thread of its own. Returns an error text, or "" on
  // success. Needs root (the port is privileged).
  std::string Start(const std::string& address);

  // The questions received so far, in order, as "name type" ("peer.test AAAA"; a type other
  // than A and AAAA by number: "peer.test 15").
  std::vector<std::string> Questions() const;

 private:
  void Serve();
  // Waits `delay_`; false when stopped meanwhile.
  bool Wait() const;

  DnsTable table_;
  std::chrono::milliseconds delay_;
  int socket_ = -1;
  int stop_ = -1;  // an eventfd that wakes the thread to end
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;
};

// The files the C library's resolver reads, as a test wants them.
struct ResolverConfiguration {
  std::string resolv_conf;    // shown as /etc/resolv.conf
  std::string nsswitch_conf;  // shown as /etc/nsswitch.conf
  std::string hosts;          // shown as /etc/hosts
};

// Shows a ResolverConfiguration in place of the real files to the calling thread and the
// processes it starts afterwards, until the object goes: it moves the thread into a private
// mount namespace whose mounts do not propagate back, writes the files into a temporary
// directory and binds each over its /etc path there. Needs root.
class ResolverFiles {
 public:
  ResolverFiles() = default;
  ResolverFiles(const ResolverFiles&) = delete;
  ResolverFiles& operator=(const ResolverFiles&) = delete;
  // Unmounts the files and removes the directory; the real files show again.
  ~ResolverFiles();

  // Returns an error text, or "" on success. At most once per object.
  std::string Mount(const ResolverConfiguration& configuration);

 private:
  std::string directory_;
  std::vector<std::string> mounted_;  // the /etc paths bound over
  std::vector<std::string> created_;  // those of them that did not exist, made to bind over
};

}  // namespace echoprobe::e2e
