/*
 * Tests how lists of probe targets are read, from the check of a single entry up to the merging of
 * program arguments with a file. Most cases sit in tables: a loop runs the function on each row,
 * with a trace naming the row, and compares the exact error text or the fields of the result. The
 * parsers get their text from memory, under a short file name such as "sd" or "t" that comes back
 * in origins and errors. The tests of reading and loading mostly work on real files in a TempDir,
 * which goes away with the test.
 */
#include "exporter/targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::milliseconds;

// A directory of its own for one test, removed with it.
class TempDir {
 public:
  // mkdtemp writes the name it chose over the six X's, so the pattern has to be a string of its
  // own that can be changed. The gtest TempDir() called here is the framework's function, not this
  // class.
  TempDir() {
    std::string pattern = ::testing::TempDir() + "targets_test.XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  // Takes the directory with what it holds, so files, FIFOs and links made under path() need no
  // cleanup of their own.
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::string& path() const { return path_; }

  // The stream is a temporary that is flushed and closed at the end of its statement, so the text
  // is on disk before the path is returned. Writing a name again replaces the earlier file.
  std::string Write(const std::string& name, std::string_view text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::string path_;
};

// Reduces the definitions to their entries, in order, so that a test can compare what was kept and
// in which order with one list; labels, settings and origins need checks of their own.
std::vector<std::string> Entries(const std::vector<TargetDefinition>& targets) {
  std::vector<std::string> entries;
  entries.reserve(targets.size());
  for (const TargetDefinition& spec : targets) entries.push_back(spec.entry);
  return entries;
}

TEST(EntryProblem, TakesNamesAndAddressesByTheirSyntaxAlone) {
  struct Case {
    std::string entry;
    std::optional<std::string_view> problem;
  };
  // Three labels of 63 bytes, one of 61 and three dots make 63 + 63 + 63 + 61 + 3 = 253 bytes, the
  // limit exactly. One more "d" gives a last label of 62, still a good label, so that only the
  // total length can be what is refused.
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');
  // The rows also settle which problem is named when several would fit. A space or tab between
  // words means more than one target, although a tab is a control character too; a newline, a
  // carriage return, a NUL, DEL or U+0085 is a control character. The row with a NUL gives its
  // length, 3, since a plain literal would end at the NUL. A name whose last label is all digits,
  // such as "127.0.0" or "0x7f.1", is refused, while "3com.example" passes.
  const Case cases[] = {
      {"198.18.0.2", std::nullopt},
      {"gw.example.net", std::nullopt},
      {"gw.example.net.", std::nullopt},
      {"localhost", std::nullopt},
      {"a-b.c0", std::nullopt},
      {"3com.example", std::nullopt},
      {"::1", std::nullopt},
      {"fd00::2", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%2", std::nullopt},
      {"::ffff:198.18.0.2", std::nullopt},
      {"dns:mesh.example", std::nullopt},
      {"dns:mesh", std::nullopt},
      {longest_name, std::nullopt},
      {longest_name + ".", std::nullopt},
      {longest_name + "d", kHostNameTooLong},
      {"dns:" + longest_name + "d", kHostNameTooLong},
      {std::string(64, 'a') + ".example", kNotATarget},
      {"", kNotATarget},
      {"-c", kNotATarget},
      {"--help", kNotATarget},
      {"a..b", kNotATarget},
      {".a", kNotATarget},
      {"a.", std::nullopt},
      {"a..", kNotATarget},
      {"-a.example", kNotATarget},
      {"a-.example", kNotATarget},
      {"under_score.example", kNotATarget},
      {"127.0.0", kNotATarget},
      {"127.0.0.256", kNotATarget},
      {"1.2.3.4.5", kNotATarget},
      {"0x7f.1", kNotATarget},
      {"2001:db8::1::2", kNotATarget},
      {"fe80::1%", kNotATarget},
      {"fe80::1%eth0/1", kNotATarget},
      {"[::1]", kNotATarget},
      {"dns:", kNotATarget},
      {"dns:198.18.0.2", kNotATarget},
      {"dns:dns:a", kNotATarget},
      {"http://a.example", kNotATarget},
      {"root:$6$salt$hash:19000:0:99999:7:::", kNotATarget},
      {"z\xc3\xbcrich.example", kNotATarget},
      {"a b", kMoreThanOneTarget},
      {"a\tb", kMoreThanOneTarget},
      {"a\r", kControlCharacter},
      {"a\nb", kControlCharacter},
      {std::string("a\0b", 3), kControlCharacter},
      {"a\x7f", kControlCharacter},
      {"a\xc2\x85", kControlCharacter},
      {"a\xff", kNotUtf8},
  };
  for (const Case& c : cases) {
    // The entry is printed with escapes, so that a failing row with control characters or broken
    // UTF-8 can still be read in the test's output.
    SCOPED_TRACE(testing::PrintToString(c.entry));
    EXPECT_EQ(EntryProblem(c.entry), c.problem);
  }
}

TEST(IsValidUtf8, RefusesWhatIsNotUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The rows stand on both sides of the borders: U+D7FF passes and U+D800 fails, U+10FFFF passes
  // and F4 90 80 80, which would be U+110000, fails. The overlong rows all carry the bits of 0x2F,
  // "/", in two, three and four bytes, so a decoder that only adds up the bits would take them.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xbc", true},               // U+00FC
      {"\xe2\x82\xac", true},           // U+20AC
      {"\xf0\x9f\x98\x80", true},       // U+1F600
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xed\x9f\xbf", true},           // U+D7FF, before the surrogates
      {"\xc3", false},                  // cut short
      {"\xe2\x82", false},              // cut short
      {"\x80", false},                  // a continuation byte alone
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong "/"
      {"\xf0\x80\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},          // U+D800, a surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five bytes
      {"\xc3\x28", false},              // a continuation byte missing
      {"ok\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

TEST(ParseTargetLines, TakesOneTargetALineAndLeavesCommentsOut) {
  const auto targets = ParseTargetLines(
      "# gateways in Z\xc3\xbcrich\n198.18.0.2\n  fd00::2   # the other one\n\n\tgw.example.net\r\n"
      "198.18.0.2\nfe80::1%eth0\ndns:mesh.example",
      "t");
  ASSERT_TRUE(targets) << targets.error().text();
  EXPECT_EQ(Entries(*targets), (std::vector<std::string>{"198.18.0.2", "fd00::2", "gw.example.net",
                                                         "fe80::1%eth0", "dns:mesh.example"}));
  EXPECT_EQ((*targets)[1].origin, "t:3");
  // A file of lines has no place for labels or settings, so its targets carry the defaults: one
  // second and no labels.
  EXPECT_EQ((*targets)[1].interval, std::chrono::seconds(1));
  EXPECT_TRUE((*targets)[1].labels.empty());
}

TEST(ParseTargetLines, NamesTheFileAndLineOfAMalformedOne) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"198.18.0.2\n198.18.0.3 198.18.0.4\n", "/etc/t:2: more than one target on a line"},
      {"-c\n", "/etc/t:1: not a host name, an address or dns:NAME"},
      {"a\n\nb\x01\n", "/etc/t:3: control character"},
      {std::string_view("a\0b\n", 4), "/etc/t:1: control character"},
      {"a\nb\xff\n", "/etc/t:2: not valid UTF-8"},
      // Not UTF-8 in a comment is refused too: the whole file is text.
      {"a # \xff\n", "/etc/t:1: not valid UTF-8"},
      // The lines of a password database: refused at the first, and nothing of it quoted.
      {"root:$6$Zq$Kx:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n",
       "/etc/t:1: not a host name, an address or dns:NAME"},
      {"127.0.0.1\n127.0.0.\n", "/etc/t:2: not a host name, an address or dns:NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto targets = ParseTargetLines(c.text, "/etc/t");
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().text(), c.error);
  }
}

TEST(ParseTargetLines, RefusesMoreTargetsThanTheLimit) {
  std::string text;
  for (std::size_t i = 0; i <= kTargetsLimit; ++i) text += "h" + std::to_string(i) + "\n";
  const auto targets = ParseTargetLines(text, "t");
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().text(), "t:10001: more than 10000 targets");
}

constexpr std::string_view kTwoGroupsJson = R"([
  {
    "targets": ["198.18.0.2", "gw.example.net"],
    "labels": {"site": "ams", "rack": "r1"}
  },
  {
    "targets": ["dns:mesh.example"],
    "labels": {"site": "fra", "__interval__": "500ms", "__payload_size__": "56",
               "__source__": "198.18.0.1", "__family__": "ip6"}
  }
]
)";

constexpr std::string_view kTwoGroupsYaml = R"(# written by hand
- targets:
    - 198.18.0.2
    - gw.example.net
  labels:
    site: ams
    rack: r1
- targets: [dns:mesh.example]
  labels:
    site: fra
    __interval__: 500ms
    __payload_size__: 56
    __source__: 198.18.0.1
    __family__: ip6
)";

TEST(ParseFileSd, ReadsGroupsWithTheirLabelsAndSettingsInJsonAndYaml) {
  for (const std::string_view text : {kTwoGroupsJson, kTwoGroupsYaml}) {
    SCOPED_TRACE(text);
    const auto targets = ParseFileSd(text, "sd");
    ASSERT_TRUE(targets) << targets.error().text();
    ASSERT_EQ(Entries(*targets),
              (std::vector<std::string>{"198.18.0.2", "gw.example.net", "dns:mesh.example"}));
    // The first group gives no settings, so its targets must show the defaults, and both of them
    // carry the group's labels.
    const TargetDefinition& first = (*targets)[0];
    EXPECT_EQ(first.labels, (std::map<std::string, std::string>{{"site", "ams"}, {"rack", "r1"}}));
    EXPECT_EQ(first.interval, std::chrono::seconds(1));
    EXPECT_EQ(first.payload_size, 24);
    EXPECT_EQ(first.family, AddressFamily::kAny);
    EXPECT_EQ((*targets)[1].labels, first.labels);
    const TargetDefinition& mesh = (*targets)[2];
    // The four settings are written among the labels but must not stay there: only "site" is left,
    // and the rest shows up in the fields checked below.
    EXPECT_EQ(mesh.labels, (std::map<std::string, std::string>{{"site", "fra"}}));
    EXPECT_EQ(mesh.interval, milliseconds(500));
    EXPECT_EQ(mesh.payload_size, 56);
    EXPECT_EQ(mesh.source, "198.18.0.1");
    EXPECT_EQ(mesh.family, AddressFamily::kIPv6);
  }
  EXPECT_EQ((*ParseFileSd(kTwoGroupsJson, "sd"))[2].origin, "sd:7");
  EXPECT_EQ((*ParseFileSd(kTwoGroupsYaml, "sd"))[1].origin, "sd:4");
}

TEST(ParseFileSd, ReadsTheSettingsInEveryFormTheyTake) {
  struct Case {
    std::string_view label;
    std::string_view value;
    // A row gives only what its setting changes. The other field keeps its default and is compared
    // too, so each row also shows that one setting leaves the other alone.
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    AddressFamily family = AddressFamily::kAny;
  };
  // 100ms and 60s are the ends of the range and both belong to it. Units can follow one another,
  // "1s250ms" being 1250 ms, and "1m" is taken because it comes to 60 s.
  const Case cases[] = {
      {"__interval__", "100ms", milliseconds(100)},
      {"__interval__", "1s250ms", milliseconds(1250)},
      {"__interval__", "60s", milliseconds(60'000)},
      {"__interval__", "1m", milliseconds(60'000)},
      {"__interval__", "30s", milliseconds(30'000)},
      {"__family__", "ip4", std::chrono::seconds(1), AddressFamily::kIPv4},
      {"__family__", "any", std::chrono::seconds(1), AddressFamily::kAny},
  };
  for (const Case& c : cases) {
    // Builds a file of one group, for example [{"targets": ["a"], "labels": {"__interval__":
    // "1m"}}], with the value as a quoted text.
    const std::string text = "[{\"targets\": [\"a\"], \"labels\": {\"" + std::string(c.label) +
                             "\": \"" + std::string(c.value) + "\"}}]";
    SCOPED_TRACE(text);
    const auto targets = ParseFileSd(text, "sd");
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_EQ(targets->at(0).interval, c.interval);
    EXPECT_EQ(targets->at(0).family, c.family);
  }
}

TEST(ParseFileSd, TakesAnEmptyFileOrListAsNoTargets) {
  // Four ways to have nothing: no text, an empty list, a comment alone, and a group whose list is
  // empty. They give an empty result, not an error, so callers have to cope with no targets.
  for (const std::string_view text : {"", "[]", "# nothing yet\n", "- targets: []\n"}) {
    SCOPED_TRACE(text);
    const auto targets = ParseFileSd(text, "sd");
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_TRUE(targets->empty());
  }
}

TEST(ParseFileSd, NamesTheLineOfWhatItRefuses) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"{\"targets\": [\"a\"]}", "sd:1: not a list of target groups"},
      {"plain", "sd:1: not a list of target groups"},
      {"[\"a\"]", "sd:1: a target group is a map of targets and labels"},
      {"[{\"labels\": {}}]", "sd:1: target group without \"targets\""},
      {"[{\"targets\": \"a\"}]", "sd:1: \"targets\" is not a list of texts"},
      {"[{\"targets\": [[\"a\"]]}]", "sd:1: \"targets\" is not a list of texts"},
      {"[{\"targets\": [\"a\"], \"label\": {}}]", "sd:1: unknown key in a target group: \"label\""},
      {"[{\"targets\": [\"a\"], \"labels\": [\"x\"]}]", "sd:1: \"labels\" is not a map of texts"},
      {"[{\"targets\": [\"a\"], \"labels\": {\"x\": {\"y\": \"z\"}}}]",
       "sd:1: \"labels\" is not a map of texts"},
      {"- targets:\n    - a\n    - -c\n", "sd:3: not a host name, an address or dns:NAME"},
      {"- targets:\n    - a\n    - \"b\\nc\"\n", "sd:3: control character"},
      {"- targets: [a]\n  labels:\n    9lives: x\n",
       "sd:3: label name is not [a-zA-Z_][a-zA-Z0-9_]*: \"9lives\""},
      {"- targets: [a]\n  labels:\n    site-name: x\n",
       "sd:3: label name is not [a-zA-Z_][a-zA-Z0-9_]*: \"site-name\""},
      {"- targets: [a]\n  labels:\n    target: x\n",
       "sd:3: label name is the exporter's own: \"target\""},
      {"- targets: [a]\n  labels:\n    ip: x\n", "sd:3: label name is the exporter's own: \"ip\""},
      {"- targets: [a]\n  labels:\n    le: x\n", "sd:3: label name is the exporter's own: \"le\""},
      {"- targets: [a]\n  labels:\n    __scheme__: http\n",
       "sd:3: unknown setting: \"__scheme__\""},
      {"- targets: [a]\n  labels:\n    site: \"a\\x01\"\n", "sd:3: control character"},
      {"- targets: [a]\n  labels:\n    site: \"a\\u0085\"\n", "sd:3: control character"},
      {"- targets: [a]\n  labels:\n    site: ams\n    rack: \"\xe2\x82\"\n",
       "sd:4: not valid UTF-8"},
      {"- targets: [a]\n  labels: {__interval__: 99ms}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 61s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 1h}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 1}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: .5s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 1.5s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 0s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 1m1s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: -1s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__interval__: 99999999999s}\n", std::string_view()},
      {"- targets: [a]\n  labels: {__payload_size__: 23}\n",
       "sd:2: __payload_size__ is not a whole number of bytes from 24 to 65507"},
      {"- targets: [a]\n  labels: {__payload_size__: 65508}\n",
       "sd:2: __payload_size__ is not a whole number of bytes from 24 to 65507"},
      {"- targets: [a]\n  labels: {__payload_size__: 56b}\n",
       "sd:2: __payload_size__ is not a whole number of bytes from 24 to 65507"},
      {"- targets: [a]\n  labels: {__source__: gw.example}\n",
       "sd:2: __source__ is not an IPv4 or IPv6 address"},
      {"- targets: [a]\n  labels: {__family__: inet6}\n",
       "sd:2: __family__ is not ip4, ip6 or any"},
      {"- targets: [a, b]\n- targets: [c]\n  labels: {site: x}\n- targets: [b]\n"
       "  labels: {site: y}\n",
       "sd:4: target given before with other labels or settings, at sd:1"},
      {"[{\"targets\": [\"a\"]", "sd:1: end of map flow not found"},
      {"[{\"targets\": [\"a\"]},\n{\"targets\": [\"b\"]}\n",
       "sd:3: end of sequence flow not found"},
      {"- targets: [a]\n---\n- targets: [b]\n", "sd:1: more than one document"},
      {"- targets: [a]\n  labels: {a: 1, __family__: ip4, a: 2}\n",
       "sd:2: label given twice: \"a\""},
      {"- targets: [a]\n  labels: {__family__: ip4, __family__: ip6}\n",
       "sd:2: label given twice: \"__family__\""},
      {"- targets: [a]\n\xff\n", "sd:2: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto targets = ParseFileSd(c.text, "sd");
    ASSERT_FALSE(targets);
    // An empty view stands for the interval error, so the long message is written once and follows
    // kBadInterval if its wording changes.
    const std::string expected =
        c.error.empty() ? "sd:2: " + std::string(kBadInterval) : std::string(c.error);
    EXPECT_EQ(targets.error().text(), expected);
  }
}

TEST(ParseFileSd, KeepsATargetGivenTwiceAlikeOnce) {
  const auto targets = ParseFileSd(
      "- targets: [a, b]\n  labels: {site: x}\n- targets: [b, c]\n"
      "  labels: {site: x}\n",
      "sd");
  ASSERT_TRUE(targets) << targets.error().text();
  EXPECT_EQ(Entries(*targets), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(targets->at(1).origin, "sd:1");
}

// An alias could expand a small file into more targets than it holds.
TEST(ParseFileSd, RefusesAliases) {
  std::string text = "- targets: &t [";
  for (int i = 0; i < 1000; ++i) text += "h" + std::to_string(i) + ",";
  text += "h]\n";
  for (int i = 0; i < 1000; ++i) text += "- targets: *t\n";
  const auto targets = ParseFileSd(text, "sd");
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().text(), "sd:2: aliases are not taken in a targets file");
}

// A file at the size limit stops at the limit of targets, not at its end.
TEST(ParseFileSd, StopsAtTheLimitOfTargets) {
  // "- targets: [" takes 12 bytes and "a]" two, so the 14 left out here make the text exactly as
  // long as the largest file taken.
  std::string entries(kTargetsFileLimit - 14, ',');
  // Puts "a" at the even places and leaves the commas at the odd ones, giving "a,a,...,a,". All
  // entries are the same, so the error shows that the limit counts entries as written, before
  // repeats are dropped.
  for (std::size_t i = 0; i < entries.size(); i += 2) entries[i] = 'a';
  const std::string text = "- targets: [" + entries + "a]";
  const auto targets = ParseFileSd(text, "sd");
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().text(), "sd:1: more than 10000 targets");
}

TEST(ParseFileSd, RefusesNestingBeyondTheParsersDepth) {
  // One hundred thousand open brackets would take a recursive parser as many levels deep; the
  // parser has to give up with an error before the stack runs out.
  const std::string text(100000, '[');
  const auto targets = ParseFileSd(text, "sd");
  ASSERT_FALSE(targets);
  // Only the place is compared, because the words after it are the YAML parser's own.
  EXPECT_TRUE(targets.error().text().starts_with("sd:1: ")) << targets.error().text();
}

TEST(FormatOf, ChoosesByTheEndOfTheName) {
  // The dot is part of the ending: "json" alone is a file of lines, and so is a name with no
  // ending or an unknown one.
  EXPECT_EQ(FormatOf("/etc/echoprobe/targets.json"), TargetsFormat::kFileSd);
  EXPECT_EQ(FormatOf("t.yml"), TargetsFormat::kFileSd);
  EXPECT_EQ(FormatOf("t.yaml"), TargetsFormat::kFileSd);
  EXPECT_EQ(FormatOf("/etc/echoprobe/targets"), TargetsFormat::kLines);
  EXPECT_EQ(FormatOf("targets.txt"), TargetsFormat::kLines);
  EXPECT_EQ(FormatOf("json"), TargetsFormat::kLines);
}

TEST(ReadTargetsFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang here and
  // the test would never end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  // A directory and /dev/null can be opened for reading, so they have to be told by their type and
  // not by a failing open. The system's own reason is given only where the file is missing.
  const Case cases[] = {
      {"/nonexistent/targets",
       "reading targets file /nonexistent/targets: no such file or directory"},
      {"/", "reading targets file /: not a regular file"},
      {fifo, "reading targets file " + fifo + ": not a regular file"},
      {"/dev/null", "reading targets file /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text = ReadTargetsFile(c.path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.error);
  }
}

TEST(ReadTargetsFile, RefusesAFileOverTheLimitWhole) {
  const TempDir dir;
  const std::string path = dir.path() + "/targets";
  // The limit belongs to what is allowed: exactly 16 MiB is read in full, one byte more gives an
  // error and no text.
  for (const std::size_t size : {kTargetsFileLimit, kTargetsFileLimit + 1}) {
    SCOPED_TRACE(size);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing the bytes; the file reads as zeros. ReadTargetsFile does not
    // look at the content, so that is enough to test the size.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    const auto text = ReadTargetsFile(path);
    if (size == kTargetsFileLimit) {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(text->size(), size);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().text(), "reading targets file " + path + ": larger than 16 MiB");
    }
  }
}

// Files of the kernel's own say they are empty and are not.
TEST(ReadTargetsFile, ReadsAFileLongerThanItsStatedSize) {
  // Files under /proc report a size of 0, so a reader that trusted the stated size would return
  // nothing. Reading has to go on until the end of the file.
  const auto text = ReadTargetsFile("/proc/self/status");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("Name:")) << *text;
}

TEST(LoadTargets, TakesArgumentsThenTheFileEachOnce) {
  const TempDir dir;
  const std::string lines = dir.Write("targets", "198.18.0.3\n198.18.0.2\n");
  const std::vector<std::string> arguments = {"198.18.0.2", "gw.example.net"};
  const auto targets = LoadTargets(arguments, lines);
  ASSERT_TRUE(targets) << targets.error().text();
  EXPECT_EQ(Entries(*targets),
            (std::vector<std::string>{"198.18.0.2", "gw.example.net", "198.18.0.3"}));
  EXPECT_EQ(targets->at(1).origin, "argument 2");
  EXPECT_EQ(targets->at(2).origin, lines + ":1");

  // The ending ".json" alone sends this file to the parser of groups; the file above has no ending
  // and was read by lines.
  const std::string sd = dir.Write("targets.json", kTwoGroupsJson);
  const auto grouped = LoadTargets({}, sd);
  ASSERT_TRUE(grouped) << grouped.error().text();
  EXPECT_EQ(grouped->at(0).labels.at("site"), "ams");
}

TEST(LoadTargets, RefusesHostileArgumentsAndFiles) {
  const TempDir dir;
  const std::string shadow = dir.Write("shadow", "root:$6$Zq$Kx:19000:0:99999:7:::\n");
  const std::string link = dir.path() + "/targets";
  // The link is followed, since what it leads to is a regular file. The content is refused on its
  // first line, and the error has the link's path and the line but none of the text.
  ASSERT_EQ(symlink(shadow.c_str(), link.c_str()), 0);
  const std::string invalid = dir.Write("invalid", "198.18.0.2\n\xc3(\n");
  const std::string conflict = dir.Write("conflict.yml", "- targets: [a]\n  labels: {s: x}\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    std::string error;
  };
  // An empty file name means no file, so the first three rows test the arguments alone, counted
  // from 1. In the last row the argument "a" has no labels and the file gives it s: x; the
  // conflict is reported at the file's line and points back to "argument 1".
  const Case cases[] = {
      {{"198.18.0.2", "a\nlevel=error"}, "", "argument 2: control character"},
      {{"a\r"}, "", "argument 1: control character"},
      {{"-v"}, "", "argument 1: not a host name, an address or dns:NAME"},
      {{}, link, link + ":1: not a host name, an address or dns:NAME"},
      {{}, invalid, invalid + ":2: not valid UTF-8"},
      {{"a"},
       conflict,
       conflict + ":1: target given before with other labels or settings, at " + "argument 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto targets = LoadTargets(c.arguments, c.file);
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().text(), c.error);
  }
}

TEST(LoadTargets, TakesAnEmptyFileAsNoTargets) {
  const TempDir dir;
  // The three names cover the reader of lines and both endings of file_sd files.
  for (const std::string name : {"targets", "targets.json", "targets.yaml"}) {
    SCOPED_TRACE(name);
    const auto targets = LoadTargets({}, dir.Write(name, ""));
    ASSERT_TRUE(targets) << targets.error().text();
    EXPECT_TRUE(targets->empty());
  }
}

TEST(JoinTargets, KeepsEachTargetOnceInOrder) {
  // "a" and "b" of the second list are already there, so only "c" is added; the first list keeps
  // its order, which is not sorted.
  EXPECT_EQ(JoinTargets({"b", "a"}, {"a", "c", "b"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace echoprobe::exporter
