/*
 * Checks how web configuration text becomes a WebConfig or an error, and how a password is matched
 * against a bcrypt hash. The parsing tests hand text straight to ParseWebConfig, so they need no
 * files on disk; LoadWebConfig is tried with a path that must not exist. Refusals are compared by
 * their whole error text, so rewording a message means changing the expectation here too.
 */
#include "exporter/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace echoprobe::exporter {
namespace {

// bcrypt of "secret" at cost 4, made with crypt(3).
constexpr std::string_view kSecretHash =
    "$2y$04$35ghv0ZokKuIiHiQGyzJkekAFHEZtD/uVhm2F3PySl2Z/fPM1gRLi";

TEST(ParseWebConfig, ReadsUsersAndHeaders) {
  const std::string text = "basic_auth_users:\n  alice: " + std::string(kSecretHash) +
                           "\nhttp_server_config:\n  http2: true\n  headers:\n"
                           "    X-Frame-Options: deny\n";
  const auto config = ParseWebConfig(text, "/etc");
  // A failed ASSERT leaves the test here, before the lines below dereference a config that holds
  // an error.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->tls);
  ASSERT_EQ(config->users.size(), 1u);
  EXPECT_EQ(config->users.at("alice"), kSecretHash);
  ASSERT_EQ(config->headers.size(), 1u);
  EXPECT_EQ(config->headers[0].second, "deny");
}

TEST(ParseWebConfig, EmptyOrCertificateLessMeansPlainHttp) {
  // A section key with nothing after it is a YAML null, not a mapping, and has to pass like an
  // absent section.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\n",
                           "tls_server_config:\n  client_auth_type: NoClientCert\n"}) {
    SCOPED_TRACE(text);
    const auto config = ParseWebConfig(text, "");
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_FALSE(config->tls);
    EXPECT_TRUE(config->users.empty());
  }
}

TEST(ParseWebConfig, RefusesWhatItCannotHonour) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"basic_auth_users:\n  bob: plain\n", "basic_auth_users: bob: not a bcrypt hash"},
      {"basic_auth_users: [a]\n", "basic_auth_users: want a mapping of users to bcrypt hashes"},
      {"tls_config:\n  cert_file: a\n", "unknown key \"tls_config\""},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config: missing key_file"},
      {"tls_server_config:\n  key_file: a\n", "tls_server_config: missing cert_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca: [x]\n",
       "tls_server_config: client_ca: want a string"},
      {"tls_server_config:\n  cert_file: none.crt\n  key_file: b\n",
       "tls_server_config: cert_file /nowhere/none.crt: no such file or directory"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_allowed_sans: [x]\n",
       "tls_server_config: client_allowed_sans is not supported"},
      {"tls_server_config:\n  cert_fil: a\n", "tls_server_config: unknown key \"cert_fil\""},
      {"http_server_config:\n  headers:\n    Set-Cookie: a\n",
       "http_server_config: headers: Set-Cookie may not be set"},
      {"basic_auth_users:\n  a: [\n", "line 3: end of sequence flow not found"},
      {"- a\n", "want a mapping at the top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Relative names resolve under /nowhere, so none.crt is reported as /nowhere/none.crt. The
    // client_ca and client_allowed_sans cases name missing files too but expect the setting's own
    // error, so those checks must come before the files are read.
    const auto config = ParseWebConfig(c.text, "/nowhere");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.error);
  }
}

TEST(LoadWebConfig, NamesAMissingFile) {
  const auto config = LoadWebConfig("/nowhere/web.yml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "reading /nowhere/web.yml: no such file or directory");
}

TEST(PasswordMatches, TakesOnlyThePasswordOfTheHash) {
  const std::string hash(kSecretHash);
  EXPECT_TRUE(PasswordMatches("secret", hash));
  // Near misses: nothing, another case, one character more, one fewer.
  for (const char* wrong : {"", "Secret", "secret ", "secre"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(PasswordMatches(wrong, hash));
  }
  // A malformed or empty hash must give a plain false, even for the right password.
  EXPECT_FALSE(PasswordMatches("secret", "$2y$04$broken"));
  EXPECT_FALSE(PasswordMatches("secret", ""));
}

}  // namespace
}  // namespace echoprobe::exporter
