/*
 * Checks how text becomes a peer address, without asking a name server. Literals go through
 * Resolve and are compared both as errors show them and as the socket address holds them, the
 * latter through Destination. The choice among several addresses is tested on PickAddress
 * directly, with LookupResult building the addrinfo list that getaddrinfo would otherwise return.
 */
#include "echo/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>

namespace echoprobe {
namespace {

// The port-0 socket address inside `address`, as text with its scope, to compare with.
std::string Destination(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == Family::kIPv4) {
    sockaddr_in ipv4{};
    EXPECT_EQ(address.length, sizeof ipv4);
    // Copied out to an object of its real type rather than read through a cast pointer.
    std::memcpy(&ipv4, &address.socket_address, sizeof ipv4);
    EXPECT_EQ(ipv4.sin_family, AF_INET);
    EXPECT_EQ(ipv4.sin_port, 0);
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return text;
  }
  sockaddr_in6 ipv6{};
  EXPECT_EQ(address.length, sizeof ipv6);
  std::memcpy(&ipv6, &address.socket_address, sizeof ipv6);
  EXPECT_EQ(ipv6.sin6_family, AF_INET6);
  EXPECT_EQ(ipv6.sin6_port, 0);
  inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text);
  return std::string(text) + " scope " + std::to_string(ipv6.sin6_scope_id);
}

TEST(Resolve, UsesLiteralAddressesDirectly) {
  // Asked of the system rather than assumed, because the expected scope of "fe80::1%lo" is
  // whatever index the interface has here.
  const std::string loopback_index = std::to_string(if_nametoindex("lo"));
  struct Case {
    const char* text;
    Family family;
    std::string shown;        // how errors name it
    std::string destination;  // where requests go
  };
  // The shown text is the normal form, not the input: "fd00::0002" becomes "fd00::2". A zone is
  // kept as written, so "%1" stays a number while the scope holds the index.
  const Case cases[] = {
      {"127.0.0.1", Family::kIPv4, "127.0.0.1", "127.0.0.1"},
      {"198.18.0.2", Family::kIPv4, "198.18.0.2", "198.18.0.2"},
      {"255.255.255.255", Family::kIPv4, "255.255.255.255", "255.255.255.255"},
      {"::1", Family::kIPv6, "::1", "::1 scope 0"},
      {"fd00::0002", Family::kIPv6, "fd00::2", "fd00::2 scope 0"},
      {"::ffff:127.0.0.1", Family::kIPv4, "127.0.0.1", "127.0.0.1"},
      {"::ffff:c612:2", Family::kIPv4, "198.18.0.2", "198.18.0.2"},
      {"fe80::1%lo", Family::kIPv6, "fe80::1%lo", "fe80::1 scope " + loopback_index},
      {"fe80::1%1", Family::kIPv6, "fe80::1%1", "fe80::1 scope 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Checked before Resolve, which would otherwise send a text that is no literal to the C
    // library's resolver.
    ASSERT_TRUE(ParseLiteral(c.text));
    auto resolved = Resolve(c.text);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->family, c.family);
    EXPECT_EQ(resolved->text, c.shown);
    EXPECT_EQ(Destination(*resolved), c.destination);
  }
}

TEST(Resolve, TakesNoLiteralForAName) {
  // Near misses: a trailing dot, an empty zone, an unknown interface, five parts, two "::" and
  // brackets. Only ParseLiteral is called, so none of them is looked up.
  for (const char* text : {"localhost", "127.0.0.1.", "fe80::1%", "fe80::1%no-such-interface0",
                           "1.2.3.4.5", "::1::2", "[::1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLiteral(text));
  }
}

TEST(Resolve, RefusesAnEmptyAddress) {
  auto resolved = Resolve("");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "addr cannot be empty");
}

// A lookup result of the given addresses, in order.
class LookupResult {
 public:
  explicit LookupResult(std::initializer_list<const char*> addresses) {
    for (const char* text : addresses) {
      auto literal = ParseLiteral(text);
      // A skipped text adds to neither entries_ nor names_, which keeps their indexes and those of
      // storage_ in step.
      if (!literal) {
        ADD_FAILURE() << text;
        continue;
      }
      // Mapped addresses are kept as IPv6 entries, as a lookup may return them.
      in6_addr ipv6{};
      if (std::strchr(text, ':') && inet_pton(AF_INET6, text, &ipv6) == 1) {
        sockaddr_in6 entry{};
        entry.sin6_family = AF_INET6;
        entry.sin6_addr = ipv6;
        // The index is the entry's own, taken before the push_back below. storage_ has room for 8
        // addresses, so a list must not be longer.
        std::memcpy(&storage_[entries_.size()], &entry, sizeof entry);
        entries_.push_back(
            addrinfo{0, AF_INET6, SOCK_DGRAM, 0, sizeof entry, nullptr, nullptr, nullptr});
      } else {
        std::memcpy(&storage_[entries_.size()], &literal->socket_address, literal->length);
        entries_.push_back(
            addrinfo{0, AF_INET, SOCK_DGRAM, 0, literal->length, nullptr, nullptr, nullptr});
      }
      names_.push_back(text);
    }
    // The pointers are set in a second pass because push_back may move the entries while the
    // vector grows, which would leave earlier ai_next pointers dangling.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].ai_addr = reinterpret_cast<sockaddr*>(&storage_[i]);
      entries_[i].ai_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
    }
  }

  // A copy's entries would still point into the storage of the original.
  LookupResult(const LookupResult&) = delete;
  LookupResult& operator=(const LookupResult&) = delete;

  const addrinfo* list() const { return entries_.empty() ? nullptr : entries_.data(); }

  // The text of the address that `entry` holds.
  std::string NameOf(const addrinfo* entry) const {
    // The entry must be one of this list's own, not null: its distance from the first entry is the
    // index of its name.
    return names_[static_cast<std::size_t>(entry - entries_.data())];
  }

 private:
  std::vector<addrinfo> entries_;
  sockaddr_storage storage_[8] = {};
  std::vector<std::string> names_;
};

TEST(Resolve, PicksTheAddressFamilyByTheName) {
  struct Case {
    const char* name;
    // Built in place from the braces in the table below, so the deleted copy constructor is not
    // needed.
    LookupResult result;
    const char* picked;
  };
  // For "mapped.example" the mapped address counts as IPv4 and wins over the earlier fd00::1. For
  // "a:b" both entries count as IPv4, so no IPv6 address is found and the first entry is taken.
  const Case cases[] = {
      {"dual.example", LookupResult{"fd00::1", "198.18.0.1", "198.18.0.2"}, "198.18.0.1"},
      {"v6only.example", LookupResult{"fd00::1", "fd00::2"}, "fd00::1"},
      {"mapped.example", LookupResult{"fd00::1", "::ffff:198.18.0.3"}, "::ffff:198.18.0.3"},
      {"fd00::1%x", LookupResult{"198.18.0.1", "fd00::2"}, "fd00::2"},
      {"a:b", LookupResult{"198.18.0.1", "::ffff:198.18.0.3"}, "198.18.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.NameOf(PickAddress(c.result.list(), c.name)), c.picked);
  }
}

}  // namespace
}  // namespace echoprobe
