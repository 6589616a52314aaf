#pragma once

#include <prometheus/exposer.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace echoprobe::exporter {

// An address to listen on: "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every IPv4 address).
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal, or empty
  int port = 0;
};

Result<ListenAddress> ParseListenAddress(std::string_view text);

// Serves /metrics on `address`. A port in use or an address that is not the machine's is an
// error here, with the kernel's words, rather than a failure inside the HTTP server.
Result<std::unique_ptr<prometheus::Exposer>> Listen(const ListenAddress& address);

}  // namespace echoprobe::exporter
