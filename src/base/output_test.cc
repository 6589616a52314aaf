#include "base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string>

namespace echoprobe {
namespace {

// What the stand-in for write does on each call: take at most this many bytes, or fail with
// this error number (when `bytes` is negative).
struct Step {
  ssize_t bytes;
  int code = 0;
};

// The stand-in's script and what it was handed; one test at a time uses them.
std::deque<Step> steps;
std::string taken;
std::vector<std::string> offered;

// Follows the script, then takes everything; what it takes is appended to `taken`.
ssize_t ScriptedWrite(int /*fd*/, const void* data, std::size_t size) {
  offered.emplace_back(static_cast<const char*>(data), size);
  Step step{static_cast<ssize_t>(size)};
  if (!steps.empty()) {
    step = steps.front();
    steps.pop_front();
  }
  if (step.bytes < 0) {
    errno = step.code;
    return -1;
  }
  const std::size_t count = std::min(size, static_cast<std::size_t>(step.bytes));
  taken.append(static_cast<const char*>(data), count);
  return static_cast<ssize_t>(count);
}

class Output : public testing::Test {
 protected:
  void SetUp() override {
    steps.clear();
    taken.clear();
    offered.clear();
  }
};

TEST_F(Output, FinishesShortAndInterruptedWrites) {
  steps = {{5}, {-1, EINTR}, {3}, {-1, EINTR}, {-1, EINTR}, {7}};
  EXPECT_EQ(WriteOut(1, "2026-12-21T08:00:00Z,1,0%,12ms\n", ScriptedWrite), 31u);
  EXPECT_EQ(taken, "2026-12-21T08:00:00Z,1,0%,12ms\n");
}

TEST_F(Output, GivesUpOnWritesThatNeverProgress) {
  for (int i = 0; i < 100; ++i) steps.push_back({-1, EINTR});
  EXPECT_EQ(WriteOut(1, "line\n", ScriptedWrite), 0u);
  EXPECT_EQ(offered.size(), static_cast<std::size_t>(kWriteAttemptsWithoutProgress));
  for (int code : {ENOSPC, EIO, EAGAIN, EBADF}) {
    SCOPED_TRACE(code);
    steps = {{2}, {-1, code}};
    offered.clear();
    // Not a file: the two bytes stay where they are, and the caller is told.
    EXPECT_EQ(WriteOut(-1, "line\n", ScriptedWrite), 2u);
    EXPECT_EQ(offered.size(), 2u);
  }
}

TEST_F(Output, FinishesATornLineBeforeTheNextOnOutputsOtherThanFiles) {
  LineWriter writer(-1, ScriptedWrite);
  steps = {{4}, {-1, EAGAIN}};
  writer.Write("first\n");
  EXPECT_EQ(taken, "firs");
  writer.Write("second\n");
  EXPECT_EQ(offered.back(), "t\nsecond\n");  // one write for the rest and the next line
  EXPECT_EQ(taken, "first\nsecond\n");
}

TEST_F(Output, DropsNewLinesWhileATornLineCannotBeFinished) {
  LineWriter writer(-1, ScriptedWrite);
  steps = {{4}, {-1, EAGAIN}, {-1, EAGAIN}, {1}, {-1, EAGAIN}};
  writer.Write("first\n");
  writer.Write("second\n");  // nothing goes: dropped
  writer.Write("third\n");   // "t" goes, "\nthird\n" would follow
  writer.Write("fourth\n");
  EXPECT_EQ(taken, "first\nfourth\n");
}

// A write to a file that only part of a line fits on, as on a full disk.
ssize_t WriteTwoBytesThenDiskFull(int fd, const void* data, std::size_t size) {
  static int calls = 0;
  if (calls++ % 2 == 0) return ::write(fd, data, std::min<std::size_t>(size, 2));
  errno = ENOSPC;
  return -1;
}

TEST_F(Output, CutsAPartWrittenLineOffAFileAgain) {
  for (int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE(flags);
    char path[] = "/tmp/echoprobe-output-XXXXXX";
    const int created = mkstemp(path);
    ASSERT_GE(created, 0);
    close(created);
    const int fd = open(path, flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineWriter writer(fd);
    writer.Write("ts,n\n");
    LineWriter(fd, WriteTwoBytesThenDiskFull).Write("torn\n");
    writer.Write("whole\n");
    close(fd);
    std::array<char, 64> buffer{};
    const int reader = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t count = read(reader, buffer.data(), buffer.size());
    close(reader);
    unlink(path);
    EXPECT_EQ(std::string(buffer.data(), count > 0 ? count : 0), "ts,n\nwhole\n");
  }
}

TEST(OutputDeathTest, EndsByBrokenPipeWhenASocketsReaderHasGone) {
  // A datagram socket raises no SIGPIPE of its own: its writes fail with ECONNREFUSED or,
  // once the peer is gone for good, ENOTCONN.
  EXPECT_EXIT(
      {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) std::exit(1);
        close(ends[1]);
        WriteOut(ends[0], "line\n");
        WriteOut(ends[0], "line\n");
        std::exit(0);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace echoprobe
