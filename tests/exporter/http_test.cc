// The exporter's HTTP side as a client sees it: scrapes that idle connections cannot hold up,
// the landing page and errors, --version, and the web configuration's TLS and users, with
// certificates made by openssl and curl as the client. Everything on the loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter_harness.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The build supplies ECHOPROBE_EXPORTER_BINARY as a string literal. The same path is run directly
// by execv in Exporter and through a shell for the --version test.
constexpr const char* kExporter = ECHOPROBE_EXPORTER_BINARY;
// bcrypt of "secret" at cost 4.
constexpr const char* kSecretHash = "$2y$04$35ghv0ZokKuIiHiQGyzJkekAFHEZtD/uVhm2F3PySl2Z/fPM1gRLi";

using echoprobe::testing::FreePort;
using echoprobe::testing::TempDir;

// A connected TCP socket to the loopback port, or -1.
int Connect(int port) {
  // SOCK_CLOEXEC keeps test connections out of the programs started later. A copy inherited by a
  // child would hold the connection open after the test had closed its own descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd` (reading it gives the end), waiting up to `limit`.
bool ClosedWithin(int fd, milliseconds limit) {
  // A poll count of 1 means there is data, an end or an error, and the read tells them apart. A
  // failed read, as after a reset, counts as closed too. The read consumes a byte if one is
  // waiting, so this suits only connections on which no answer is expected. A limit of 0 asks
  // about the present moment without waiting.
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) <= 0;
}

// The status line stays part of head, and the blank line between head and body is in neither.
struct Response {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// One request on a new connection, given up after `limit`.
Response Get(int port, const std::string& path, const std::string& method = "GET",
             milliseconds limit = milliseconds(5000)) {
  // This stays at status 0 on each early return, so a refused connection, silence and an answer
  // that is not HTTP/1.1 all look the same to the caller.
  Response response;
  const int fd = Connect(port);
  if (fd < 0) return response;
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string text;
  // The deadline covers the whole exchange, not each read: every poll gets only the time still
  // left, so an answer that trickles in cannot stretch the call far beyond the limit.
  const auto end = Clock::now() + limit;
  char buffer[8192];
  while (Clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // The request asks for Connection: close, so the end of the stream marks the end of the answer
    // and Content-Length need not be parsed. If the server kept the connection open, the loop
    // would run to the limit and what had arrived would still be parsed.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  const auto split = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || split == std::string::npos) return response;
  // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9, and atoi stops at the
  // space after it: "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::atoi(text.c_str() + 9);
  response.head = text.substr(0, split);
  response.body = text.substr(split + 4);
  return response;
}

// A running exporter on 127.0.0.1:port, killed with the object.
class Exporter {
 public:
  Exporter(int port, std::vector<std::string> extra) {
    // The first element becomes argv[0]. The test's own options follow the listen address, and the
    // target goes last as the positional argument.
    std::vector<std::string> arguments = {kExporter, "--web.listen-address",
                                          "127.0.0.1:" + std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The HTTP side is what these tests look at; the one target is loopback, which answers
    // where the prober may open its sockets and is never asked where it may not.
    arguments.push_back("127.0.0.1");
    int err[2];
    // Both pipe ends close on exec. In the child, dup2 makes descriptor 2 a copy without that
    // flag, so standard error is the only way the exporter holds the pipe.
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      // The pointers refer to the strings inside arguments, which must not change from here on.
      // execv needs the null pointer at the end, hence the one extra slot reserved.
      std::vector<char*> argv;
      argv.reserve(arguments.size() + 1);
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(kExporter, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output the child
      // copied from the test process, and 127 differs from the status 2 expected for a
      // configuration error.
      _exit(127);
    }
    // The parent has to give up its write end: otherwise the read loop in Wait would never see the
    // end of the log, even after the exporter had exited.
    close(err[1]);
    err_ = err[0];
    port_ = port;
  }
  ~Exporter() {
    // Wait sets pid_ to -1, so an exporter that a test has already reaped is neither signalled nor
    // waited for again. The read end of the pipe is closed in either case.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    close(err_);
  }
  // Whether the exporter answers on its port within a few seconds.
  bool Ready() const {
    // Only a TCP connection is tried, with no request sent, so this works for plain and TLS
    // listeners alike. It tries about every 20 ms, because the new process needs some time before
    // it listens.
    const auto end = Clock::now() + milliseconds(5000);
    while (Clock::now() < end) {
      const int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  // The exit status (-1 for a signal) and the log.
  std::pair<int, std::string> Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // After waitpid the number may be given to another process, so it is forgotten at once. The
    // log is read after the exit, when the data left in the pipe is followed by its end. Call this
    // once per exporter.
    pid_ = -1;
    std::string log;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0) log.append(buffer, got);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int port_ = 0;
};

// Standard output of a shell command and its exit status.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, output};
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(HttpSide, AnswersAScrapeWhileFiftyConnectionsSitIdle) {
  const int port = FreePort();
  Exporter exporter(port, {});
  ASSERT_TRUE(exporter.Ready());
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    // Half of them start a head and stop.
    if (i % 2 == 0) (void)!write(fd, "GET /metrics HTTP/1.1\r\nHo", 25);
    idle.push_back(fd);
  }
  const auto start = Clock::now();
  const Response response = Get(port, "/metrics", "GET", milliseconds(1000));
  EXPECT_EQ(response.status, 200);
  // The status alone would not be enough: Get also returns 200 when the answer came but the
  // connection stayed open until the limit. The elapsed time shows that the exchange really ended
  // within the second.
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  for (const int fd : idle) close(fd);
}

TEST(HttpSide, ShedsTheLongestIdleConnectionAtTheCap) {
  const int port = FreePort();
  Exporter exporter(port, {"--web.max-connections=10"});
  ASSERT_TRUE(exporter.Ready());
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(Connect(port));
    // The pause gives each connection a distinct age, so that the first in the vector is clearly
    // the one idle longest.
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The ten idle connections fill the cap, so this request is the eleventh. It must be served, the
  // oldest connection must then be closed, and the newest must still be open.
  EXPECT_EQ(Get(port, "/metrics", "GET", milliseconds(1000)).status, 200);
  EXPECT_TRUE(ClosedWithin(idle.front(), milliseconds(1000)));
  EXPECT_FALSE(ClosedWithin(idle.back(), milliseconds(0)));
  for (const int fd : idle) close(fd);
}

TEST(HttpSide, DropsAConnectionWhoseHeadDoesNotComeInTime) {
  const int port = FreePort();
  Exporter exporter(port, {});
  ASSERT_TRUE(exporter.Ready());
  const int fd = Connect(port);
  const auto start = Clock::now();
  // A byte now and then would keep an inactivity time-out from firing; the deadline holds.
  bool closed = false;
  // Each round sends one byte and then watches for half a second, so the line is never quiet for
  // long. The head never completes, and the loop gives up after about 8 seconds.
  while (!closed && Clock::now() - start < milliseconds(8000)) {
    (void)!write(fd, "G", 1);
    closed = ClosedWithin(fd, milliseconds(500));
  }
  EXPECT_TRUE(closed);
  // The lower bound matters as much as the closing: a server that dropped the connection at the
  // first odd byte would pass the check above but fail here.
  EXPECT_GE(Clock::now() - start, milliseconds(4500));
  close(fd);
}

TEST(HttpSide, ServesTheLandingPageAndRefusesTheRest) {
  const int port = FreePort();
  Exporter exporter(port, {"--web.telemetry-path=/probe/metrics"});
  ASSERT_TRUE(exporter.Ready());
  struct Case {
    std::string method, path;
    int status;
    std::string in_head, in_body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "Content-Type: text/html", "<a href=\"/probe/metrics\">"},
      {"GET", "/probe/metrics", 200, "Content-Type: text/plain; version=0.0.4",
       "echoprobe_exporter_build_info{"},
      {"HEAD", "/probe/metrics", 200, "Content-Type: text/plain; version=0.0.4", ""},
      {"GET", "/metrics", 404, "", ""},
      {"POST", "/probe/metrics", 405, "Allow: GET, HEAD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response response = Get(port, c.path, c.method);
    EXPECT_EQ(response.status, c.status);
    // An empty in_head or in_body is found at position 0 of any string, so those rows check only
    // the status.
    EXPECT_NE(response.head.find(c.in_head), std::string::npos) << response.head;
    EXPECT_NE(response.body.find(c.in_body), std::string::npos) << response.body;
    // For HEAD the empty in_body proves nothing, so the absence of a body is checked on its own.
    if (c.method == "HEAD") {
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST(HttpSide, KeepsTheConnectionForTheNextRequest) {
  const int port = FreePort();
  Exporter exporter(port, {});
  ASSERT_TRUE(exporter.Ready());
  const int fd = Connect(port);
  // There is no Connection header here, unlike in Get: HTTP/1.1 keeps a connection open by
  // default, and that default is under test.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string text;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Both answers come on the one connection; the second needs the first's to have ended.
    const auto end = Clock::now() + milliseconds(2000);
    char buffer[8192];
    while (Clock::now() < end) {
      // The text gathers both rounds, so round 1 waits for one status line and round 2 for two.
      // The newline at the end is the sign that the last body has arrived, since the end of the
      // stream cannot serve as one on a connection that stays open.
      std::size_t answers = 0;
      for (auto at = text.find("HTTP/1.1 200 OK"); at != std::string::npos;
           at = text.find("HTTP/1.1 200 OK", at + 1)) {
        ++answers;
      }
      if (answers == static_cast<std::size_t>(round) && text.ends_with("\n")) break;
      pollfd entry{fd, POLLIN, 0};
      // Waiting in steps of 100 ms lets the loop look at the deadline again when nothing comes.
      if (poll(&entry, 1, 100) != 1) continue;
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  EXPECT_EQ(text.find("Connection: close"), std::string::npos) << text;
  // Searching from one past the first match finds the second answer. With no match at all, npos +
  // 1 wraps to 0 and the search fails again, so the check still reports it.
  EXPECT_NE(text.find("HTTP/1.1 200 OK", text.find("HTTP/1.1 200 OK") + 1), std::string::npos)
      << text;
}

TEST(HttpSide, ServesTheMetricsUsersLookFor) {
  const int port = FreePort();
  Exporter exporter(port, {});
  ASSERT_TRUE(exporter.Ready());
  const std::string body = Get(port, "/metrics").body;
  // The newline in front ties each name to the start of a line, so a mention in a HELP or TYPE
  // comment does not count. Where a value and a closing newline follow, the value must be exactly
  // that: 1, not 10.
  for (const char* series : {"\nechoprobe_exporter_build_info{compiler=",
                             "\nechoprobe_exporter_config_last_reload_successful 1\n",
                             "\nechoprobe_exporter_config_last_reload_success_timestamp_seconds ",
                             "\nprocess_cpu_seconds_total ", "\nprocess_resident_memory_bytes ",
                             "\nprocess_virtual_memory_bytes ", "\nprocess_open_fds ",
                             "\nprocess_max_fds ", "\nprocess_start_time_seconds "}) {
    SCOPED_TRACE(series);
    EXPECT_NE(body.find(series), std::string::npos) << body;
  }
  // No sample may be NaN, and no series may carry the exposer_ prefix.
  EXPECT_EQ(body.find("NaN"), std::string::npos) << body;
  EXPECT_EQ(body.find("exposer_"), std::string::npos) << body;
}

TEST(HttpSide, ListensOnEveryAddressGiven) {
  const int first = FreePort();
  const int second = FreePort();
  // The two addresses are given through different options, --web.listen-address from the
  // constructor and --listen here, and both have to take effect together.
  Exporter exporter(first, {"--listen", "127.0.0.1:" + std::to_string(second)});
  ASSERT_TRUE(exporter.Ready());
  EXPECT_EQ(Get(first, "/metrics").status, 200);
  EXPECT_EQ(Get(second, "/metrics").status, 200);
}

TEST(Log, WritesTheFormatAndLevelsAsked) {
  struct Case {
    std::vector<std::string> options;
    std::string start;  // of the log, up to the time stamp's value
    std::string then;   // found after it; empty: nothing logged
  };
  const Case cases[] = {
      {{}, "time=", " level=info msg=\"listening on 127.0.0.1:"},
      {{"--log.format=json"},
       "{\"time\":\"",
       "\",\"level\":\"info\",\"msg\":\"listening on 127.0.0.1:"},
      // Without the right to raw sockets the prober warns; nothing here is an error.
      {{"--log.level=error"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const int port = FreePort();
    std::string log;
    {
      Exporter exporter(port, c.options);
      ASSERT_TRUE(exporter.Ready());
      EXPECT_EQ(Get(port, "/metrics").status, 200);
      // The exporter is stopped by hand because the log can be read only through Wait, which
      // returns once the process has ended. The destructor then finds nothing left to stop.
      kill(exporter.pid(), SIGTERM);
      log = exporter.Wait().second;
    }
    EXPECT_TRUE(log.starts_with(c.start)) << log;
    if (c.then.empty()) {
      // The start is empty too in this case, and every string starts with the empty one, so this
      // comparison is what checks the log.
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.then), std::string::npos) << log;
    }
  }
}

TEST(Version, PrintsTheVersionAndRevision) {
  const auto [status, output] = Shell(std::string(kExporter) + " --version");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(output.starts_with("echoprobe-exporter, version ")) << output;
  EXPECT_NE(output.find(" (revision: "), std::string::npos) << output;
}

// The command that has the CA sign NAME.csr into NAME.crt with the extensions of NAME.ext.
std::string Sign(const std::string& name) {
  // All the file names are relative, so the command has to run inside the directory that holds the
  // CA's files, as MakeCertificates arranges.
  return "openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
         name + ".crt -days 1 -extfile " + name + ".ext";
}

// A certificate authority, a server certificate for localhost, a client certificate it
// signed and one it did not, all made in `dir`; false when openssl failed.
bool MakeCertificates(const TempDir& dir) {
  const std::string in = "cd " + dir.path() + " && ";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const char* quiet = " 2>/dev/null";
  dir.Write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  dir.Write("client.ext", "extendedKeyUsage=clientAuth\n");
  // The order matters: the CA must exist before Sign uses its key, and each request before it is
  // signed. The stranger's certificate is signed with its own key, so ca.crt does not vouch for
  // it.
  const std::string commands[] = {
      "openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 1 -subj /CN=ca",
      "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost",
      Sign("server"),
      "openssl req" + key + " -keyout client.key -out client.csr -subj /CN=scraper",
      Sign("client"),
      "openssl req -x509" + key + " -keyout stranger.key -out stranger.crt -days 1 -subj /CN=x",
  };
  for (const std::string& command : commands) {
    // The first failure ends the run, as later commands need the files of earlier ones. The &&
    // makes a failed cd count as a failure too.
    if (std::system((in + command + quiet).c_str()) != 0) return false;
  }
  return true;
}

TEST(WebConfig, ServesTlsToAVerifiedClientWithItsPassword) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificates(dir)) << "openssl could not make the test certificates";
  // As the exporters' web configuration documents it, relative file names and all.
  const std::string web =
      dir.Write("web.yml", std::string("tls_server_config:\n"
                                       "  cert_file: server.crt\n"
                                       "  key_file: server.key\n"
                                       "  client_auth_type: RequireAndVerifyClientCert\n"
                                       "  client_ca_file: ca.crt\n"
                                       "  min_version: TLS12\n"
                                       "basic_auth_users:\n"
                                       "  prometheus: ") +
                               kSecretHash + "\n");
  const int port = FreePort();
  // The exporter keeps the test's working directory, so the relative names in web.yml can be found
  // only by resolving them against the directory of web.yml itself.
  Exporter exporter(port, {"--web.config.file", web});
  ASSERT_TRUE(exporter.Ready());
  const std::string url = "https://localhost:" + std::to_string(port) + "/metrics";
  const std::string ca = " --cacert " + dir.path() + "/ca.crt";
  const std::string client =
      " --cert " + dir.path() + "/client.crt --key " + dir.path() + "/client.key";
  const std::string stranger =
      " --cert " + dir.path() + "/stranger.crt --key " + dir.path() + "/stranger.key";
  struct Case {
    std::string name, options;
    std::string code;  // curl's %{http_code}: 000 when TLS refused the connection
  };
  // Each refused row differs from the last, accepted one in a single respect, so its code can be
  // put down to that one thing. 000 means the connection failed before any HTTP answer, while 401
  // means TLS succeeded and the password check refused.
  const Case cases[] = {
      {"no client certificate", ca + " -u prometheus:secret", "000"},
      {"a certificate of another CA", ca + stranger + " -u prometheus:secret", "000"},
      {"no password", ca + client, "401"},
      {"a wrong password", ca + client + " -u prometheus:wrong", "401"},
      {"an unknown user", ca + client + " -u root:secret", "401"},
      {"TLS 1.1 at most", ca + client + " -u prometheus:secret --tls-max 1.1", "000"},
      {"certificate and password", ca + client + " -u prometheus:secret", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, output] =
        Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5" + c.options + " " + url);
    EXPECT_EQ(output, c.code);
  }
  // No user is given, so the answer is a 401. -D - sends its head to standard output while the
  // body is thrown away.
  const auto [status, head] =
      Shell("curl -s -D - -o /dev/null --max-time 5" + ca + client + " " + url);
  EXPECT_NE(head.find("WWW-Authenticate: Basic"), std::string::npos) << head;
  // Plain HTTP on the TLS port gets no metrics.
  EXPECT_NE(Get(port, "/metrics").status, 200);
}

TEST(WebConfig, AsksForClientCertificatesAsClientAuthTypeSays) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificates(dir)) << "openssl could not make the test certificates";
  const std::string ca = " --cacert " + dir.path() + "/ca.crt";
  const std::string none;
  const std::string client =
      " --cert " + dir.path() + "/client.crt --key " + dir.path() + "/client.key";
  const std::string stranger =
      " --cert " + dir.path() + "/stranger.crt --key " + dir.path() + "/stranger.key";
  struct Case {
    std::string client_auth_type;
    bool with_ca;
    // curl's %{http_code} with no certificate, the CA's and a stranger's.
    std::string without, signed_by_ca, by_stranger;
  };
  // Only the two Verify types are given the CA file. A stranger's certificate is refused
  // differently by them: VerifyClientCertIfGiven lets the handshake finish and answers 403 over
  // HTTP, while RequireAndVerifyClientCert breaks off the connection, which curl reports as 000.
  // RequireAnyClientCert wants a certificate but accepts the stranger's.
  const Case cases[] = {
      {"NoClientCert", false, "200", "200", "200"},
      {"RequestClientCert", false, "200", "200", "200"},
      {"RequireAnyClientCert", false, "000", "200", "200"},
      {"VerifyClientCertIfGiven", true, "200", "200", "403"},
      {"RequireAndVerifyClientCert", true, "000", "200", "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_auth_type);
    // Every round rewrites the same file before starting a new exporter; the previous one was
    // stopped at the end of its round.
    const std::string web =
        dir.Write("web.yml",
                  "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                  "  client_auth_type: " +
                      c.client_auth_type + "\n" + (c.with_ca ? "  client_ca_file: ca.crt\n" : ""));
    const int port = FreePort();
    Exporter exporter(port, {"--web.config.file", web});
    ASSERT_TRUE(exporter.Ready());
    const std::string url = " https://localhost:" + std::to_string(port) + "/metrics";
    // The server certificate is checked against the CA in every call, so the three results differ
    // only by the client certificate offered.
    const auto code = [&](const std::string& certificate) {
      std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5";
      command += ca;
      command += certificate;
      command += url;
      return Shell(command).second;
    };
    EXPECT_EQ(code(none), c.without);
    EXPECT_EQ(code(client), c.signed_by_ca);
    EXPECT_EQ(code(stranger), c.by_stranger);
  }
}

TEST(WebConfig, AnErrorAtStartIsOneLineAndFatal) {
  TempDir dir;
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The last case names web.yml itself as certificate and key: the file exists, so the error is
  // about its contents and not a missing file. Its expected text stops after the colon, leaving
  // the detail that follows open.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n",
       "tls_server_config: cert_file " + dir.path() + "/none.crt: no such file or directory"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "basic_auth_users: prometheus: not a bcrypt hash"},
      {"tls_server_config:\n  cert_file: web.yml\n  key_file: web.yml\n",
       "tls_server_config: cert_file and key_file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string web = dir.Write("web.yml", c.yaml);
    Exporter exporter(FreePort(), {"--web.config.file", web});
    // Ready is not called, since the exporter is expected to exit by itself before serving. Wait
    // blocks until it does.
    const auto [status, log] = exporter.Wait();
    EXPECT_EQ(status, 2);
    const std::string prefix = "echoprobe-exporter: --web.config.file " + web + ": " + c.error;
    EXPECT_TRUE(log.starts_with(prefix)) << log;
    // The first newline must also be the last character, which makes the log exactly one line. An
    // empty log would pass this, as npos equals 0 - 1 in unsigned arithmetic, but the prefix check
    // above rules it out.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  }
}

}  // namespace
