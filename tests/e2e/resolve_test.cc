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

}  // namespace
}  // namespace echoprobe::e2e
