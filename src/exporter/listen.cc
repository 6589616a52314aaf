#include "exporter/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "base/system_error.h"

namespace echoprobe::exporter {
namespace {

std::string Text(const ListenAddress& address) {
  const std::string port = std::to_string(address.port);
  if (address.host.find(':') != std::string::npos) return "[" + address.host + "]:" + port;
  return address.host + ":" + port;
}

// Binds a socket to `address` and lets it go again, for the kernel's word on it.
Result<> TryBind(const ListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_INET;
  if (address.host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto& ip6 = reinterpret_cast<sockaddr_in6&>(storage);
    ip6.sin6_family = AF_INET6;
    ip6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
    if (inet_pton(AF_INET6, address.host.c_str(), &ip6.sin6_addr) != 1) {
      return Fail("not an IP address: " + address.host);
    }
    size = sizeof ip6;
  } else {
    auto& ip4 = reinterpret_cast<sockaddr_in&>(storage);
    ip4.sin_family = AF_INET;
    ip4.sin_port = htons(static_cast<std::uint16_t>(address.port));
    if (!address.host.empty() && inet_pton(AF_INET, address.host.c_str(), &ip4.sin_addr) != 1) {
      return Fail("not an IP address: " + address.host);
    }
    size = sizeof ip4;
  }
  const FileDescriptor socket_fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return std::unexpected(SystemCallError("socket", errno));
  // As the HTTP server will, so that a port that only lingers after a previous run is free.
  const int on = 1;
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return std::unexpected(Error(SystemErrorText(errno)));
  }
  return {};
}

}  // namespace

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

Result<std::unique_ptr<prometheus::Exposer>> Listen(const ListenAddress& address) {
  const std::string context = "listening on " + Text(address);
  if (auto bound = TryBind(address); !bound) return std::unexpected(bound.error().Within(context));
  // The HTTP server's port list: a bare port means every IPv4 address.
  const std::string ports = address.host.empty() ? std::to_string(address.port) : Text(address);
  // A scraper that sends half a request and waits holds a server thread until the time-out;
  // Prometheus's own scrape time-out is 10 s, so no answer is worth waiting for longer.
  std::vector<std::string> server_options = {"listening_ports",    ports,  "num_threads", "2",
                                             "request_timeout_ms", "10000"};
  try {
    return std::make_unique<prometheus::Exposer>(std::move(server_options));
  } catch (const std::exception& failure) {
    return Fail(context + ": " + failure.what());
  }
}

}  // namespace echoprobe::exporter
