/*
 * Compares whole log lines, in both formats, with the exact text expected, and checks the level
 * names against their parser. A fixed time is passed to FormatLogRecord, so the results depend on
 * no clock.
 */
#include "exporter/log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace echoprobe::exporter {
namespace {

// 2027-01-04T07:44:00.123Z
constexpr std::int64_t kWhen = 1'799'048'640'123'456'789;

TEST(FormatLogRecord, EscapesWhatWouldForgeALine) {
  struct Case {
    std::string_view message;
    std::string_view logfmt;
    std::string_view json;
  };
  const Case cases[] = {
      {"listening", "msg=listening", "\"msg\":\"listening\""},
      {"two words", "msg=\"two words\"", "\"msg\":\"two words\""},
      {"a\nlevel=error msg=forged", "msg=\"a\\nlevel=error msg=forged\"",
       "\"msg\":\"a\\nlevel=error msg=forged\""},
      {"cr\r", "msg=\"cr\\r\"", "\"msg\":\"cr\\r\""},
      {"say \"hi\" \\", "msg=\"say \\\"hi\\\" \\\\\"", "\"msg\":\"say \\\"hi\\\" \\\\\""},
      {"bell\a", "msg=\"bell\\u0007\"", "\"msg\":\"bell\\u0007\""},
      {"", "msg=\"\"", "\"msg\":\"\""},
      {"caf\xc3\xa9", "msg=\"caf\xc3\xa9\"", "\"msg\":\"caf\xc3\xa9\""},
      {"bad\xff", "msg=\"bad\\ufffd\"", "\"msg\":\"bad\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logfmt);
    EXPECT_EQ(FormatLogRecord(LogFormat::kLogfmt, kWhen, LogLevel::kWarn, c.message, {}),
              "time=2027-01-04T07:44:00.123Z level=warn " + std::string(c.logfmt) + "\n");
    EXPECT_EQ(
        FormatLogRecord(LogFormat::kJson, kWhen, LogLevel::kWarn, c.message, {}),
        "{\"time\":\"2027-01-04T07:44:00.123Z\",\"level\":\"warn\"," + std::string(c.json) + "}\n");
  }
}

TEST(FormatLogRecord, WritesFieldsAfterTheMessage) {
  // The address stays bare, as it has nothing that needs quotes, while "x y" is quoted for its
  // space. The space and the equals sign in the key each become an underscore.
  EXPECT_EQ(FormatLogRecord(LogFormat::kLogfmt, kWhen, LogLevel::kError, "probe ended",
                            {{"target", "192.0.2.1"}, {"bad key=", "x y"}}),
            "time=2027-01-04T07:44:00.123Z level=error msg=\"probe ended\" target=192.0.2.1 "
            "bad_key_=\"x y\"\n");
  EXPECT_EQ(FormatLogRecord(LogFormat::kJson, kWhen, LogLevel::kDebug, "m", {{"target", "a\"b"}}),
            "{\"time\":\"2027-01-04T07:44:00.123Z\",\"level\":\"debug\",\"msg\":\"m\","
            "\"target\":\"a\\\"b\"}\n");
}

TEST(ParseLogLevel, TakesTheFourNames) {
  // A round trip through both functions, so a level whose name the parser doesn't take fails here.
  for (const LogLevel level :
       {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    EXPECT_EQ(ParseLogLevel(LogLevelName(level)), level);
  }
  EXPECT_FALSE(ParseLogLevel("INFO"));
}

}  // namespace
}  // namespace echoprobe::exporter
