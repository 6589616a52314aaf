// End-to-end cases of host name lookups: the real binary in a private network and mount
// namespace, with resolver files of the test's own and a fake name server.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_dns.h"
#include "namespace.h"
#include "process.h"

namespace echoprobe::e2e {
namespace {

// A hosts file without any name the cases look up.
constexpr const char* kHosts = "127.0.0.1 localhost\n::1 localhost\n";

TEST(Lookup, ResolvesANameThroughTheConfiguredServer) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  FakeDns dns(DnsTable{{"peer.test", {"127.0.0.1"}}});
  ASSERT_EQ(dns.Start("127.0.0.1"), "");
  ResolverFiles files;
  ASSERT_EQ(files.Mount({.resolv_conf = "nameserver 127.0.0.1\n",
                         .nsswitch_conf = "hosts: files dns\n",
                         .hosts = kHosts}),
            "");
  ProcessResult result = RunProcess(kBinary, {"echoprobe", "-d", "PEER.test", "-c", "1"});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The header and one row: the name's address answered over loopback.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
  const std::vector<std::string> questions = dns.Questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), "peer.test A"), questions.end());
}

struct FailedLookupCase {
  const char* name;
  std::string resolv_conf;
  std::string nsswitch_conf;
  const char* asked;  // the fake server that gets the questions, or nullptr for none
  std::string err;
};

// A name that does not exist (NXDOMAIN from the fake servers) or no server that answers: the
// error names the server the C library really asked, the fake that got the questions, or none
// when the hosts database does not include DNS.
TEST(Lookup, FailsNamingTheServerAsked) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  const std::string on_ipv4 = "lookup missing.test on 127.0.0.1:53: no such host\n";
  const FailedLookupCase cases[] = {
      {"indented name server line before the real one",
       "  nameserver 127.0.0.9\nnameserver 127.0.0.1\n", "hosts: files dns\n", "127.0.0.1",
       on_ipv4},
      {"unparsable name server before the real one", "nameserver bogus\nnameserver 127.0.0.1\n",
       "hosts: files dns\n", "127.0.0.1", on_ipv4},
      {"hosts from files only", "nameserver 127.0.0.1\n", "hosts: files\n", nullptr,
       "lookup missing.test: no such host\n"},
      {"files, then dns", "nameserver 127.0.0.1\n", "hosts: files dns\n", "127.0.0.1", on_ipv4},
      {"no hosts line: the default includes dns", "nameserver 127.0.0.1\n", "passwd: files\n",
       "127.0.0.1", on_ipv4},
      {"no server listening", "nameserver 127.0.0.9\n", "hosts: files dns\n", nullptr,
       "lookup missing.test on 127.0.0.9:53: temporary failure in name resolution\n"},
      {"IPv6 server", "nameserver ::1\nnameserver 127.0.0.1\n", "hosts: dns files\n", "::1",
       "lookup missing.test on [::1]:53: no such host\n"},
  };
  for (const FailedLookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDns ipv4(DnsTable{});
    FakeDns ipv6(DnsTable{});
    ASSERT_EQ(ipv4.Start("127.0.0.1"), "");
    ASSERT_EQ(ipv6.Start("::1"), "");
    ResolverFiles files;
    ASSERT_EQ(
        files.Mount(
            {.resolv_conf = c.resolv_conf, .nsswitch_conf = c.nsswitch_conf, .hosts = kHosts}),
        "");
    ProcessResult result = RunProcess(kBinary, {"echoprobe", "-d", "missing.test"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    const std::string asked = c.asked == nullptr ? "" : c.asked;
    EXPECT_EQ(!ipv4.Questions().empty(), asked == "127.0.0.1");
    EXPECT_EQ(!ipv6.Questions().empty(), asked == "::1");
  }
}

// The C library is the oracle for the hosts database: over a table of nsswitch.conf texts,
// the error names the server exactly when the C library's lookup asked it. (A hosts line
// with no service before its first bracket is left out: glibc 2.36 then reads freed or
// unset memory in __nss_module_load, which AddressSanitizer's layout turns into a crash.)
TEST(Lookup, NamesTheServerExactlyWhenTheCLibraryAskedIt) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  const char* const configurations[] = {
      "hosts: files dns\n",
      "hosts: files\n",
      "hosts: dns\n",
      "hosts:\tfiles mdns4_minimal [NOTFOUND=return] dns myhostname\n",
      "hosts: files [SUCCESS=return]dns\n",
      "hosts: files dns[NOTFOUND=return]\n",
      "  hosts files dns\n",
      "hosts : files\n",
      "hosts: files DNS\n",
      "hosts: files #dns\n",
      "hosts: files # dns\n",
      "# hosts: files\npasswd: files\n",
      "Hosts: files\n",
      "hosts: dns\nhosts: files\n",
      "hosts: files\nhosts: dns\n",
      "hosts: files\nhosts: dns",
      "hosts: files",
      "",
  };
  for (const char* configuration : configurations) {
    SCOPED_TRACE(configuration);
    FakeDns dns(DnsTable{});
    ASSERT_EQ(dns.Start("127.0.0.1"), "");
    ResolverFiles files;
    ASSERT_EQ(files.Mount({.resolv_conf = "nameserver 127.0.0.1\n",
                           .nsswitch_conf = configuration,
                           .hosts = kHosts}),
              "");
    ProcessResult result = RunProcess(kBinary, {"echoprobe", "-d", "missing.test"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 2);
    // Only the server part: where a listed service cannot be loaded, the reason is the C
    // library's own ("device or resource busy" on 2.36), whichever server was asked.
    const bool asked = !dns.Questions().empty();
    const std::string prefix =
        asked ? "lookup missing.test on 127.0.0.1:53: " : "lookup missing.test: ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
  }
}

}  // namespace
}  // namespace echoprobe::e2e
