/*
 * Checks the wording of SocketError for both networks by comparing whole texts, so that even the
 * space left before the colon by an empty address counts.
 */
#include "echo/raw_socket.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace echoprobe {
namespace {

TEST(SocketError, NamesOperationNetworkAddressCallAndSystemText) {
  struct Case {
    const char* operation;
    Family family;
    const char* address;
    const char* call;
    int code;
    const char* text;
  };
  // The system text is expected to start in lower case: the C library words EPERM as "Operation
  // not permitted", the error says "operation not permitted".
  const Case cases[] = {
      {"listen", Family::kIPv4, "", "socket", EPERM,
       "listen ip4:icmp : socket: operation not permitted"},
      {"listen", Family::kIPv6, "", "socket", EPERM,
       "listen ip6:ipv6-icmp : socket: operation not permitted"},
      {"write", Family::kIPv4, "198.18.0.2", "sendto", ENETUNREACH,
       "write ip4:icmp 198.18.0.2: sendto: network is unreachable"},
      {"write", Family::kIPv6, "fd00::2", "sendto", ENOBUFS,
       "write ip6:ipv6-icmp fd00::2: sendto: no buffer space available"},
      {"read", Family::kIPv4, "", "recvmsg", EBADF, "read ip4:icmp : recvmsg: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SocketError(c.operation, c.family, c.address, c.call, c.code).text(), c.text);
  }
}

}  // namespace
}  // namespace echoprobe
