#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace echoprobe::exporter {

// An address to listen on: "HOST:PORT", "[IPV6]:PORT" or ":PORT" (every IPv4 address).
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal, or empty
  int port = 0;

  // As the user would write it: "127.0.0.1:9525", "[::1]:9525", ":9525".
  std::string Text() const;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

Result<ListenAddress> ParseListenAddress(std::string_view text);

// A listening, non-blocking TCP socket on `address`. A port in use or an address that is not
// the machine's is an error with the kernel's words.
Result<FileDescriptor> ListenOn(const ListenAddress& address);

}  // namespace echoprobe::exporter
