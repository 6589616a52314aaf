/*
 * Drives a tally with hand-written records and explicit times, so no real clock or prober is
 * involved. One test runs a table of short sessions and compares the verdict on each record; the
 * other repeats a session on a single tally and reads the totals at the end. Verdicts depend on
 * what the tally took before, so the order of the records matters.
 */
#include "exporter/target_tally.h"

#include <gtest/gtest.h>

#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Record Of(RecordKind kind, std::int64_t value, std::uint8_t flags = 0) {
  // The tally reads only the kind, flags and value, so the other two fields can stay fixed.
  return Record{1, kind, flags, 0, value};
}

TEST(TargetTally, CountsWhatASessionCanHaveWrittenAndRefusesTheRest) {
  struct Step {
    Record record;
    Moment at;
    Verdict verdict;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a reply before any request", {{Of(RecordKind::kReply, 5), seconds(0), Verdict::kRefused}}},
      {"requests in order, each answered",
       {{Of(RecordKind::kSent, 1), milliseconds(500), Verdict::kCounted},
        {Of(RecordKind::kReply, 5), milliseconds(501), Verdict::kCounted},
        {Of(RecordKind::kSent, 2), milliseconds(1500), Verdict::kCounted},
        {Of(RecordKind::kReply, 5, kLateFlag), milliseconds(1501), Verdict::kCounted},
        {Of(RecordKind::kReply, 5), milliseconds(1502), Verdict::kRefused}}},
      {"a count that moves backwards",
       {{Of(RecordKind::kSent, 1), seconds(0), Verdict::kCounted},
        {Of(RecordKind::kSent, 2), seconds(1), Verdict::kCounted},
        {Of(RecordKind::kSent, 1), seconds(2), Verdict::kRefused}}},
      {"a count that skips", {{Of(RecordKind::kSent, 2), seconds(5), Verdict::kRefused}}},
      {"more requests than time allows",
       {{Of(RecordKind::kSent, 1), seconds(0), Verdict::kCounted},
        {Of(RecordKind::kSent, 2), milliseconds(100), Verdict::kCounted},
        {Of(RecordKind::kSent, 3), milliseconds(200), Verdict::kRefused}}},
      {"a failed send answers nothing",
       {{Of(RecordKind::kSendFailed, 1), seconds(0), Verdict::kCounted},
        {Of(RecordKind::kReply, 5), seconds(0), Verdict::kRefused}}},
      {"duplicates one at a time",
       {{Of(RecordKind::kDuplicate, 1), seconds(0), Verdict::kCounted},
        {Of(RecordKind::kDuplicate, 3), seconds(0), Verdict::kRefused},
        {Of(RecordKind::kDuplicate, 2), seconds(0), Verdict::kCounted}}},
      {"an unknown kind",
       {{Record{1, static_cast<RecordKind>(77), 0, 0, 0}, seconds(0), Verdict::kRefused}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetTally tally;
    // Starting at the zero moment makes each step's time the time elapsed in the session. With a 1
    // s interval, 200 ms allows 200 / 1000 + 2 = 2 requests, so a third is refused.
    tally.StartSession(Moment{}, seconds(1));
    // A refused record must leave the session's counts alone: after duplicate 3 is refused,
    // duplicate 2 is still the next one expected.
    for (const Step& step : c.steps) EXPECT_EQ(tally.Take(step.record, step.at), step.verdict);
  }
}

TEST(TargetTally, CarriesItsCountsAcrossSessions) {
  TargetTally tally;
  for (int session = 0; session < 3; ++session) {
    const Moment start = seconds(100 * session);
    tally.StartSession(start, seconds(1));
    // Numbering restarts at 1 in each session; without the reset in StartSession, the second
    // session would expect request 3 here.
    EXPECT_EQ(tally.Take(Of(RecordKind::kSent, 1), start), Verdict::kCounted);
    EXPECT_EQ(tally.Take(Of(RecordKind::kReply, 1, kLateFlag), start), Verdict::kCounted);
    EXPECT_EQ(tally.Take(Of(RecordKind::kDuplicate, 1), start), Verdict::kCounted);
    EXPECT_EQ(tally.Take(Of(RecordKind::kSendFailed, 2), start + seconds(1)), Verdict::kCounted);
  }
  // A failed send counts as a request too: 3 sessions of one sent and one failed make 6.
  EXPECT_EQ(tally.requests(), 6);
  EXPECT_EQ(tally.replies(), 3);
  EXPECT_EQ(tally.duplicates(), 3);
  EXPECT_EQ(tally.late(), 3);
}

}  // namespace
}  // namespace echoprobe::exporter
