#include "exporter/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/system_error.h"

namespace echoprobe::exporter {
namespace {

// How many connections the kernel queues before the server takes them: a burst of scrapers
// and idle clients arriving at once is taken in order instead of refused.
constexpr int kBacklog = 4096;

bool IsIpv6(const ListenAddress& address) { return address.host.find(':') != std::string::npos; }

// The socket address of `address`, and its size.
Result<socklen_t> SocketAddress(const ListenAddress& address, sockaddr_storage& storage) {
  storage = {};
  if (IsIpv6(address)) {
    auto& ip6 = reinterpret_cast<sockaddr_in6&>(storage);
    ip6.sin6_family = AF_INET6;
    ip6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
    if (inet_pton(AF_INET6, address.host.c_str(), &ip6.sin6_addr) != 1) {
      return Fail("not an IP address: " + address.host);
    }
    return sizeof ip6;
  }
  auto& ip4 = reinterpret_cast<sockaddr_in&>(storage);
  ip4.sin_family = AF_INET;
  ip4.sin_port = htons(static_cast<std::uint16_t>(address.port));
  if (!address.host.empty() && inet_pton(AF_INET, address.host.c_str(), &ip4.sin_addr) != 1) {
    return Fail("not an IP address: " + address.host);
  }
  return sizeof ip4;
}

Result<FileDescriptor> BoundSocket(const ListenAddress& address) {
  sockaddr_storage storage;
  auto size = SocketAddress(address, storage);
  if (!size) return std::unexpected(size.error());
  FileDescriptor fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(SystemCallError("socket", errno));
  // So that a port that only lingers after a previous run is free.
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // "[::]:PORT" means IPv6 only; ":PORT" is the way to every IPv4 address.
  if (storage.ss_family == AF_INET6)
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), *size) != 0) {
    return std::unexpected(Error(SystemErrorText(errno)));
  }
  if (listen(fd.get(), kBacklog) != 0) return std::unexpected(SystemCallError("listen", errno));
  return fd;
}

}  // namespace

std::string ListenAddress::Text() const {
  const std::string port_text = std::to_string(port);
  if (IsIpv6(*this)) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return Fail("want ADDRESS:PORT, got \"" + std::string(text) + "\"");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return Fail("not a port: \"" + std::string(port_text) + "\"");
  }
  return ListenAddress{std::string(host), port};
}

Result<FileDescriptor> ListenOn(const ListenAddress& address) {
  auto fd = BoundSocket(address);
  if (!fd) return std::unexpected(fd.error().Within("listening on " + address.Text()));
  return fd;
}

}  // namespace echoprobe::exporter
