#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace echoprobe::exporter {

// Whether the server asks for a client certificate, insists on one, and checks it against
// the client CAs; named as web configuration files name them.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// The TLS side of a web configuration, with the files it names read.
struct TlsSettings {
  std::string certificate_pem;
  std::string key_pem;
  std::string client_ca_pem;  // empty: none
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  // The protocol versions offered, as a GnuTLS priority string.
  std::string priorities;
};

// What --web.config.file asks of the HTTP side: TLS, users with bcrypt password hashes, and
// headers put on every response. Empty, it asks for plain HTTP open to all.
struct WebConfig {
  std::optional<TlsSettings> tls;
  std::map<std::string, std::string, std::less<>> users;  // name, hash
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> warnings;  // settings read but not acted on
};

// The web configuration in the YAML file at `path`; the files it names are taken relative to
// that file's directory. An empty path: the empty configuration.
Result<WebConfig> LoadWebConfig(const std::string& path);

// The same from `text`, with `directory` for relative file names.
Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& directory);

// Whether `password` is the one `hash` was made from (crypt(3)'s bcrypt, "$2y$" and kin),
// comparing the hashes in constant time.
bool PasswordMatches(std::string_view password, const std::string& hash);

// Whether two secrets are the same, in a time that depends on their lengths alone.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace echoprobe::exporter
