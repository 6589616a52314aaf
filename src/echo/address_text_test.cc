/*
 * Checks the text made from binary addresses. The first test turns literals into binary with
 * inet_pton, formats them with AddressText and compares the result with inet_ntop's, then does the
 * same for IPv6 addresses built group by group. The second fills in socket addresses by hand and
 * compares NameServerText with fixed strings, port and scope included.
 */
#include "echo/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>
#include <string>

namespace echoprobe {
namespace {

TEST(AddressText, WritesWhatInetNtopWrites) {
  const char* const literals[] = {
      "0.0.0.0",
      "255.255.255.255",
      "198.18.0.2",
      "10.0.0.1",
      "::",
      "::1",
      "::2",
      "1::",
      "fd00::53",
      "fe80::1:0:0:1",
      "1:0:0:1:0:0:0:1",
      "1:0:0:2:0:0:3:4",
      "1:2:3:4:5:6:7:8",
      "0:1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:0",
      "1:0:2:0:3:0:4:0",
      "::ffff:198.18.0.53",
      "::ffff:0.0.0.0",
      "::198.18.0.53",
      "::0.0.1.0",
      "::ffff:0:1.2.3.4",
      "0:0:0:0:0:1:1.2.3.4",
      "::ffff:ffff:ffff",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:db8::ff00:42:8329",
  };
  // INET6_ADDRSTRLEN is the larger of the two families' limits, so one buffer serves both.
  const auto expected = [](int family, const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return std::string(text);
  };
  for (const char* literal : literals) {
    SCOPED_TRACE(literal);
    in_addr ipv4{};
    in6_addr ipv6{};
    // inet_pton returns 1 only for text of the family asked for, so "::1" fails here and is parsed
    // as IPv6 below.
    if (inet_pton(AF_INET, literal, &ipv4) == 1) {
      EXPECT_EQ(AddressText(ipv4), expected(AF_INET, &ipv4));
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, literal, &ipv6), 1);
      EXPECT_EQ(AddressText(ipv6), expected(AF_INET6, &ipv6));
    }
  }
  // Every pattern of zero and nonzero groups, with the embedded-IPv4 forms among them.
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    for (std::uint16_t value : {std::uint16_t{1}, std::uint16_t{0xffff}, std::uint16_t{0xab0}}) {
      in6_addr ipv6{};
      for (int group = 0; group < 8; ++group) {
        // Bit g of the pattern stands for group g: pattern 0x81 with value 1 fills groups 0 and 7,
        // giving 1::1.
        if ((pattern >> group & 1U) == 0) continue;
        // Groups are stored high byte first, so 0xab0 becomes 0x0a, 0xb0.
        ipv6.s6_addr[2 * group] = static_cast<std::uint8_t>(value >> 8);
        ipv6.s6_addr[2 * group + 1] = static_cast<std::uint8_t>(value);
      }
      SCOPED_TRACE(expected(AF_INET6, &ipv6));
      EXPECT_EQ(AddressText(ipv6), expected(AF_INET6, &ipv6));
    }
  }
}

TEST(NameServerText, NamesTheAddressAndPort) {
  struct Case {
    const char* address;
    std::uint16_t port;
    std::uint32_t scope;
    std::string text;
  };
  const Case cases[] = {
      {"198.18.0.53", 53, 0, "198.18.0.53:53"},
      {"127.0.0.1", 5353, 0, "127.0.0.1:5353"},
      {"fd00::53", 53, 0, "[fd00::53]:53"},
      {"::ffff:198.18.0.53", 53, 0, "[::ffff:198.18.0.53]:53"},
      {"fe80::1", 53, if_nametoindex("lo"), "[fe80::1%lo]:53"},
      {"fe80::1", 53, 4000000, "[fe80::1%4000000]:53"},  // no such interface
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    if (inet_pton(AF_INET, c.address, &ipv4.sin_addr) == 1) {
      ipv4.sin_family = AF_INET;
      ipv4.sin_port = htons(c.port);
      EXPECT_EQ(NameServerText(ipv4), c.text);
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &ipv6.sin6_addr), 1);
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(c.port);
      // A scope of 0 adds no % part, as the fd00::53 case shows.
      ipv6.sin6_scope_id = c.scope;
      EXPECT_EQ(NameServerText(ipv6), c.text);
    }
  }
}

}  // namespace
}  // namespace echoprobe
