/*
 * Reads an exporter's web configuration, a YAML file with TLS settings, users with bcrypt hashes
 * and extra headers, into a WebConfig. LoadWebConfig reads the file, ParseWebConfig parses its
 * text, and ParseRoot hands each top-level section to a function that fills its part of the config
 * or returns an error naming the key. Certificates and keys are loaded and tried out while
 * parsing, so a bad pair is an error here and not at the first connection. PasswordMatches and
 * SameSecret work apart from this, on a password or secret and what it is compared with.
 */
#include "exporter/web_config.h"

#include <crypt.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/file_descriptor.h"
#include "base/system_error.h"

namespace echoprobe::exporter {
namespace {

// A file named in a web configuration: certificates and keys are small.
constexpr std::size_t kFileLimit = 1 << 20;

// The headers a web configuration may add, as other exporters allow them.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {
    "Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "X-XSS-Protection",
    "Strict-Transport-Security"};

// The names are those of Go's crypto/tls, which other exporters use in these files. They are
// compared exactly, with upper and lower case.
constexpr std::pair<std::string_view, ClientAuth> kClientAuths[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// TLS versions by their names in web configurations, oldest first, with GnuTLS's names.
constexpr std::pair<std::string_view, std::string_view> kVersions[] = {{"TLS10", "VERS-TLS1.0"},
                                                                       {"TLS11", "VERS-TLS1.1"},
                                                                       {"TLS12", "VERS-TLS1.2"},
                                                                       {"TLS13", "VERS-TLS1.3"}};

// A relative name is taken from `directory`, so "tls/cert.pem" in "/etc/exporter" is
// "/etc/exporter/tls/cert.pem"; an absolute name, or an empty directory, leaves the name as it is.
// `key` only opens the error text, to say which setting named the file.
Result<std::string> ReadNamedFile(const std::string& directory, const std::string& name,
                                  std::string_view key) {
  const std::string path =
      name.starts_with('/') || directory.empty() ? name : directory + "/" + name;
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(SystemCallError(std::string(key) + " " + path, errno));
  std::string text;
  char buffer[8192];
  ssize_t got = 0;
  while ((got = read(file.get(), buffer, sizeof buffer)) > 0 && text.size() < kFileLimit) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // The loop ends at the end of the file as well as on a failed read; only the sign of `got` tells
  // them apart, and errno is still that of the read.
  if (got < 0) return std::unexpected(SystemCallError(std::string(key) + " " + path, errno));
  return text;
}

// GnuTLS's words for `code`, starting in lower case and without a full stop.
std::string TlsErrorText(int code) {
  std::string text = LibraryMessageText(gnutls_strerror(code));
  while (text.ends_with('.')) text.pop_back();
  return text;
}

// Loads the pair and the client CAs as the server will, so that a bad file is named here.
Result<> CheckCredentials(const TlsSettings& tls) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
    return Fail("cannot allocate TLS credentials");
  }
  // Owns the credentials from here on, so that each return below frees them. They serve the check
  // alone and are not handed on.
  const std::unique_ptr<gnutls_certificate_credentials_st,
                        decltype(&gnutls_certificate_free_credentials)>
      owner(credentials, &gnutls_certificate_free_credentials);
  // GnuTLS's type has a pointer to bytes that are not const, hence the cast. The datum copies
  // nothing: the string has to stay alive and unchanged while it is in use, which the strings of
  // `tls` do here.
  const auto datum = [](const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
  };
  const gnutls_datum_t certificate = datum(tls.certificate_pem);
  const gnutls_datum_t key = datum(tls.key_pem);
  // Takes certificate and key together, since a key that does not belong to the certificate is an
  // error too. The message names both files because the code does not tell which one is at fault.
  if (const int code =
          gnutls_certificate_set_x509_key_mem(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM);
      code < 0) {
    return Fail("cert_file and key_file: " + TlsErrorText(code));
  }
  if (!tls.client_ca_pem.empty()) {
    const gnutls_datum_t authorities = datum(tls.client_ca_pem);
    // Returns how many certificates were taken, or a negative code. Zero is no error to GnuTLS but
    // is one here: with no authority loaded, no client certificate could be verified.
    const int count =
        gnutls_certificate_set_x509_trust_mem(credentials, &authorities, GNUTLS_X509_FMT_PEM);
    if (count < 0) return Fail("client_ca_file: " + TlsErrorText(count));
    if (count == 0) return Fail("client_ca_file: no certificate in it");
  }
  return {};
}

// Gives the text as written in the file, whatever it looks like, so 56 or true without quotes is a
// string as well. Lists, maps and empty values are refused under the name in `key`.
Result<std::string> Scalar(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return Fail(std::string(key) + ": want a string");
  return node.Scalar();
}

// Builds GnuTLS's priority string: all versions are taken out of NORMAL and those of the range put
// back, newest first. With neither limit given the range is TLS12 to TLS13, which makes
// "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2".
Result<std::string> Priorities(const std::string& min_version, const std::string& max_version) {
  // The place in kVersions serves as the version's rank, so that table has to stay ordered from
  // oldest to newest. An unknown name gives -1.
  const auto index = [](const std::string& name) {
    for (std::size_t i = 0; i < std::size(kVersions); ++i) {
      if (kVersions[i].first == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int low = min_version.empty() ? index("TLS12") : index(min_version);
  const int high = max_version.empty() ? index("TLS13") : index(max_version);
  if (low < 0)
    return Fail("min_version: want TLS10, TLS11, TLS12 or TLS13, got \"" + min_version + "\"");
  if (high < 0)
    return Fail("max_version: want TLS10, TLS11, TLS12 or TLS13, got \"" + max_version + "\"");
  // The defaults take part in this: max_version TLS11 alone is refused, as the lower limit is then
  // TLS12, rank 2 against rank 1.
  if (low > high) return Fail("min_version is above max_version");
  std::string priorities = "NORMAL:-VERS-ALL";
  for (int i = high; i >= low; --i) priorities += ":+" + std::string(kVersions[i].second);
  return priorities;
}

// The strings of tls_server_config, each key once.
struct TlsKeys {
  std::string cert_file, key_file, cert, key, client_auth_type, client_ca_file, client_ca,
      min_version, max_version;
};

// Sorts the keys of the section into `keys` without judging their values, which ParseTls does once
// it has them all. An unknown key is an error, so a misspelled setting does not pass unnoticed.
Result<> ReadTlsKeys(const YAML::Node& node, TlsKeys& keys, WebConfig& config) {
  const std::pair<std::string_view, std::string*> strings[] = {
      {"cert_file", &keys.cert_file},
      {"key_file", &keys.key_file},
      {"cert", &keys.cert},
      {"key", &keys.key},
      {"client_auth_type", &keys.client_auth_type},
      {"client_ca_file", &keys.client_ca_file},
      {"client_ca", &keys.client_ca},
      {"min_version", &keys.min_version},
      {"max_version", &keys.max_version}};
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    bool known = false;
    for (const auto& [name, field] : strings) {
      if (key != name) continue;
      auto value = Scalar(item.second, "tls_server_config: " + key);
      if (!value) return std::unexpected(value.error());
      *field = *std::move(value);
      known = true;
    }
    if (known) continue;
    // These keys leave a file usable, with a warning in the config that they have no effect.
    // client_allowed_sans below is an error instead: passing over it would let in clients that the
    // file means to keep out.
    if (key == "cipher_suites" || key == "curve_preferences" ||
        key == "prefer_server_cipher_suites") {
      config.warnings.push_back("tls_server_config: " + key +
                                " is not acted on: GnuTLS's own choice stands");
    } else if (key == "client_allowed_sans") {
      return Fail("tls_server_config: client_allowed_sans is not supported");
    } else {
      return Fail("tls_server_config: unknown key \"" + key + "\"");
    }
  }
  return {};
}

// Returns no settings for an empty section or one with neither certificate nor key, and an error
// for one without the other. The order matters: the files are read first, then the client checks
// look at the CA text, and the finished settings go to CheckCredentials last.
Result<std::optional<TlsSettings>> ParseTls(const YAML::Node& node, const std::string& directory,
                                            WebConfig& config) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return Fail("tls_server_config: want a mapping");
  TlsKeys keys;
  if (auto read = ReadTlsKeys(node, keys, config); !read) return std::unexpected(read.error());
  const bool has_cert = !keys.cert_file.empty() || !keys.cert.empty();
  const bool has_key = !keys.key_file.empty() || !keys.key.empty();
  if (!has_cert && !has_key) return std::nullopt;  // plain HTTP, as in other exporters
  if (!has_cert) return Fail("tls_server_config: missing cert_file");
  if (!has_key) return Fail("tls_server_config: missing key_file");
  TlsSettings tls;
  // Text written in the configuration goes before a file: with both cert and cert_file given, the
  // file is not even opened. With neither, `out` stays empty and that is no error, which matters
  // for the client CA, the one of the three that may be left out.
  const auto take = [&](const std::string& file, const std::string& inline_text,
                        std::string_view key, std::string& out) -> Result<> {
    if (!inline_text.empty()) {
      out = inline_text;
      return {};
    }
    if (file.empty()) return {};
    auto text = ReadNamedFile(directory, file, key);
    if (!text) return std::unexpected(text.error());
    out = *std::move(text);
    return {};
  };
  for (const auto& [file, inline_text, key, out] :
       {std::tuple{&keys.cert_file, &keys.cert, "cert_file", &tls.certificate_pem},
        std::tuple{&keys.key_file, &keys.key, "key_file", &tls.key_pem},
        std::tuple{&keys.client_ca_file, &keys.client_ca, "client_ca_file", &tls.client_ca_pem}}) {
    if (auto taken = take(*file, *inline_text, key, *out); !taken) {
      return std::unexpected(taken.error().Within("tls_server_config"));
    }
  }
  if (!keys.client_auth_type.empty()) {
    bool found = false;
    for (const auto& [name, value] : kClientAuths) {
      if (name == keys.client_auth_type) {
        tls.client_auth = value;
        found = true;
      }
    }
    if (!found)
      return Fail("tls_server_config: invalid client_auth_type \"" + keys.client_auth_type + "\"");
  }
  // Verifying needs authorities to verify against. The types that only ask for a certificate, or
  // take any, do without them.
  if ((tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
       tls.client_auth == ClientAuth::kRequireAndVerifyClientCert) &&
      tls.client_ca_pem.empty()) {
    return Fail("tls_server_config: client_auth_type " + keys.client_auth_type +
                " needs client_ca_file");
  }
  auto priorities = Priorities(keys.min_version, keys.max_version);
  if (!priorities) return std::unexpected(priorities.error().Within("tls_server_config"));
  tls.priorities = *std::move(priorities);
  if (auto checked = CheckCredentials(tls); !checked) {
    return std::unexpected(checked.error().Within("tls_server_config"));
  }
  return tls;
}

// A bcrypt hash has 60 characters: 7 such as "$2b$10$" for the variant and the cost, then 22 of
// salt and 31 of hash. Only the length and the variant are looked at, enough to catch a plain
// password or a hash of another kind put in by mistake.
bool IsBcrypt(const std::string& hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

Result<> ParseUsers(const YAML::Node& node, WebConfig& config) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Fail("basic_auth_users: want a mapping of users to bcrypt hashes");
  for (const auto& item : node) {
    // The user's name goes into the error texts below, but the value does not: it may be a
    // password written there by mistake.
    const std::string user = item.first.Scalar();
    auto hash = Scalar(item.second, "basic_auth_users: " + user);
    if (!hash) return std::unexpected(hash.error());
    if (!IsBcrypt(*hash)) return Fail("basic_auth_users: " + user + ": not a bcrypt hash");
    config.users.emplace(user, *std::move(hash));
  }
  return {};
}

Result<> ParseHttp(const YAML::Node& node, WebConfig& config) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Fail("http_server_config: want a mapping");
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    if (key == "http2") continue;  // HTTP/1.1 is served either way
    if (key != "headers") return Fail("http_server_config: unknown key \"" + key + "\"");
    if (!item.second.IsMap()) return Fail("http_server_config: headers: want a mapping");
    for (const auto& header : item.second) {
      const std::string name = header.first.Scalar();
      bool allowed = false;
      for (const std::string_view allowed_name : kAllowedHeaders) {
        // Header names are the same in any case, so "x-frame-options" is allowed and is kept as
        // the file writes it. The copy to a string gives strcasecmp the NUL at the end that a
        // string_view does not promise.
        allowed = allowed || strcasecmp(std::string(allowed_name).c_str(), name.c_str()) == 0;
      }
      if (!allowed) return Fail("http_server_config: headers: " + name + " may not be set");
      auto value = Scalar(header.second, "http_server_config: headers: " + name);
      if (!value) return std::unexpected(value.error());
      config.headers.emplace_back(name, *std::move(value));
    }
  }
  return {};
}

// An empty file, or one of comments only, is a null node and gives the default configuration.
// Anything else has to be a mapping with the three known sections, in any order.
Result<WebConfig> ParseRoot(const YAML::Node& root, const std::string& directory) {
  WebConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return Fail("want a mapping at the top");
  for (const auto& item : root) {
    const std::string key = item.first.Scalar();
    // Starts out as success. The TLS branch returns its own error and leaves this alone, so the
    // check after the branches passes for it.
    Result<> parsed;
    if (key == "tls_server_config") {
      auto tls = ParseTls(item.second, directory, config);
      if (!tls) return std::unexpected(tls.error());
      config.tls = *std::move(tls);
    } else if (key == "basic_auth_users") {
      parsed = ParseUsers(item.second, config);
    } else if (key == "http_server_config") {
      parsed = ParseHttp(item.second, config);
    } else {
      return Fail("unknown key \"" + key + "\"");
    }
    if (!parsed) return std::unexpected(parsed.error());
  }
  return config;
}

}  // namespace

Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& directory) {
  // yaml-cpp reports by exceptions; they end here.
  try {
    // The parsing of the sections runs inside the try as well, so an exception thrown while nodes
    // are read is turned into an error too.
    return ParseRoot(YAML::Load(std::string(text)), directory);
  } catch (const YAML::Exception& failure) {
    return Fail("line " + std::to_string(failure.mark.line + 1) + ": " + failure.msg);
  }
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  // No path means no web configuration, which is the default one and not an error.
  if (path.empty()) return WebConfig{};
  const std::size_t slash = path.rfind('/');
  // Files named in the configuration are looked up beside it and not in the working directory: for
  // "/etc/exporter/web.yml" this is "/etc/exporter". A path without a slash gives an empty
  // directory, and relative names then stay as they are.
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
  auto text = ReadNamedFile("", path, "reading");
  if (!text) return std::unexpected(text.error());
  return ParseWebConfig(*text, directory);
}

bool PasswordMatches(std::string_view password, const std::string& hash) {
  crypt_data data{};
  const std::string plain(password);
  // The stored hash is also the setting: crypt_rn takes variant, cost and salt from its start and
  // hashes the password the same way, so a match gives the same text again. The work grows with
  // the cost in the hash, so a call is slow by design. A null result means the hash could not be
  // used and counts as no match.
  const char* result = crypt_rn(plain.c_str(), hash.c_str(), &data, sizeof data);
  if (result == nullptr) return false;
  return SameSecret(result, hash);
}

// The time taken depends on the length but not on where the texts differ. Each pair of bytes is
// XORed and the bits are gathered with OR, so a difference, once found, stays: for "abc" and "abd"
// it is 0x63 ^ 0x64 = 0x07. Leaving the loop early would let the time tell how many leading bytes
// were right.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte compared, whatever the first difference.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace echoprobe::exporter
