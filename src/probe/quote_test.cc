/*
 * Checks Quote against a table that pairs raw input bytes with the exact text expected back,
 * surrounding quotes included. The rows run from plain text through short escapes and unprintable
 * code points to malformed UTF-8.
 */
#include "probe/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace echoprobe {
namespace {

struct QuoteCase {
  const char* name;
  // A std::string rather than a C string, so that the "nul" row can hold a zero byte by giving its
  // length.
  std::string text;
  // Raw literals spell the escapes as they appear in the output; rows whose character stays
  // unescaped use ordinary literals, so that \x yields the bytes themselves.
  std::string quoted;
};

TEST(Quote, EscapesWhatIsNotPrintableAndKeepsTheRest) {
  // Malformed input is escaped one byte at a time and decoding resumes at the next byte: in e2 82
  // 'z', e2 wants two continuation bytes but meets 'z', so e2 and then the stray 82 are escaped,
  // and 'z' stays.
  const QuoteCase kCases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "one.one.one.one", R"("one.one.one.one")"},
      {"space", "a b", R"("a b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"backslash", R"(a\b)", R"("a\\b")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"short escapes", "\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"escape control", "\x1b[0m", R"("\x1b[0m")"},
      {"delete U+007F", "\x7f", R"("\x7f")"},
      {"next line U+0085", "\xc2\x85", R"("\u0085")"},
      {"no-break space U+00A0", "\xc2\xa0", R"("\u00a0")"},
      {"e acute U+00E9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"combining acute U+0301", "e\xcc\x81", "\"e\xcc\x81\""},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"replacement character U+FFFD", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"emoji U+1F600", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"language tag U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"byte 0xff", "\xff", R"("\xff")"},
      {"stray continuation byte", "a\x80z", R"("a\x80z")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"truncated sequence", "\xe2\x82z", R"("\xe2\x82z")"},
      {"truncated at the end", "a\xf0\x9f\x98", R"("a\xf0\x9f\x98")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const QuoteCase& test : kCases) {
    SCOPED_TRACE(test.name);
    // EXPECT rather than ASSERT, so that one mismatch does not keep the later rows from running.
    EXPECT_EQ(Quote(test.text), test.quoted);
  }
}

}  // namespace
}  // namespace echoprobe
