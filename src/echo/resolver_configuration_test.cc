#include "echo/resolver_configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/privileged_tests.h"

namespace echoprobe {
namespace {

// The end-to-end lookup tests check the reading against the C library's own on a table of
// configurations; these are the edges of the reading itself.
TEST(HostsUseDns, ReadsWhichServicesTheLastHostsLineLists) {
  struct Case {
    std::string_view configuration;
    bool dns;
  };
  using std::string_view_literals::operator""sv;
  const Case cases[] = {
      {"hosts: files dns\n", true},
      {"hosts: files\n", false},
      {"# comment\npasswd: files\nhosts:\tdns\n", true},
      {"hosts: files dns\r\n", true},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", true},
      {"hosts: files dns[NOTFOUND=return]\n", true},
      {"hosts: files [SUCCESS=return]dns\n", true},
      {"hosts: files [ unavail = Return ] dns\n", true},
      {"  hosts: files dns\n", true},
      {"hosts files\n", false},  // the colon is optional
      {"hosts : files\n", false},
      {"hosts:\n", false},  // an empty list: nothing at all
      {"hosts: files #dns\n", false},
      {"hosts: files # dns\n", true},  // no comments after a line's start: "#" is a service
      {"hosts: files DNS\n", false},
      {"hosts:files,dns\n", false},
      {"hosts: files\0 dns\n"sv, false},          // each line is read as a C string
      {"hosts: [NOTFOUND=return] dns\n", false},  // a bracket first ends the list
      // The last hosts line counts, and only lines that end in a newline.
      {"hosts: dns\nhosts: files\n", false},
      {"hosts: files\nhosts: dns\n", true},
      {"hosts: files\nhosts: dns", false},
      {"hosts: files", true},
      // Without a hosts line, the default "files dns".
      {"", true},
      {"passwd: files\n", true},
      {"#hosts: files\n", true},
      {"Hosts: files\n", true},
      {":hosts: files\n", true},
      {"hosts\0: files\n"sv, true},
      // Actions are skipped unread, and other databases' lines are not read at all.
      {"hosts: files [NOTFOUND=bogus] dns\n", true},
      {"hosts: files [notfound=return dns\n", false},
      {"hosts: files []dns\n", true},
      {"passwd: files [bogus]\nhosts: files dns\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration);
    EXPECT_EQ(HostsUseDns(c.configuration), c.dns);
  }
}

// FirstNameServer in a child that sees `resolv_conf` as /etc/resolv.conf, through a bind
// mount in a private mount namespace of its own; nothing is looked up.
std::string FirstNameServerUnder(const std::string& resolv_conf) {
  char path[] = "/tmp/echoprobe-resolv-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return "(no temporary file)";
  const bool written = write(file, resolv_conf.data(), resolv_conf.size()) ==
                       static_cast<ssize_t>(resolv_conf.size());
  close(file);
  int ends[2] = {-1, -1};
  if (!written || pipe(ends) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (!EnterPrivateMountNamespace().empty() ||
        mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      _exit(1);
    const std::string server = FirstNameServer();
    _exit(write(ends[1], server.data(), server.size()) < 0 ? 1 : 0);
  }
  close(ends[1]);
  std::array<char, 256> buffer{};
  const ssize_t got = read(ends[0], buffer.data(), buffer.size());
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return std::string(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
}

// The servers of both families come out of the C library's private layout (see
// FirstNameServer): a C library that keeps them elsewhere fails here.
TEST(FirstNameServer, ReadsTheCLibrarysFirstServerOfEitherFamily) {
  if (const std::string missing = MissingMountPrivilege(); !missing.empty())
    GTEST_SKIP() << missing << ": binds a resolv.conf over /etc/resolv.conf";
  struct Case {
    const char* resolv_conf;
    const char* server;
  };
  const Case cases[] = {
      {"nameserver 198.18.0.53\n", "198.18.0.53:53"},
      {"nameserver fd00::53\n", "[fd00::53]:53"},
      {"nameserver fe80::53%lo\n", "[fe80::53%lo]:53"},
      {"nameserver fd00::53\nnameserver 198.18.0.53\n", "[fd00::53]:53"},
      {"nameserver 198.18.0.53\nnameserver fd00::53\n", "198.18.0.53:53"},
      {"nameserver bogus\nnameserver fd00::54\n", "[fd00::54]:53"},
      {"search example\n", "127.0.0.1:53"},  // none listed: the C library's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolv_conf);
    EXPECT_EQ(FirstNameServerUnder(c.resolv_conf), c.server);
  }
}

}  // namespace
}  // namespace echoprobe
