// End-to-end cases of the report on an output that fills up: every line is there whole or
// not at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "figures.h"
#include "namespace.h"
#include "process.h"
#include "stream.h"

namespace echoprobe::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kHeader = "ts,n,ok_pct,last,max,avg,stddev";
constexpr std::size_t kPage = 4096;

// A tmpfs of its own, a few pages large, mounted on a fresh directory and gone with the object.
class TinyFileSystem {
 public:
  TinyFileSystem() {
    char directory[] = "/tmp/echoprobe-full-XXXXXX";
    if (mkdtemp(directory) == nullptr) return;
    directory_ = directory;
    if (mount("tmpfs", directory, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;
  ~TinyFileSystem() {
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
    if (!directory_.empty()) rmdir(directory_.c_str());
  }

  // "" once mounted, else what went wrong.
  std::string error() const { return mounted_ ? "" : error_.empty() ? "mkdtemp failed" : error_; }
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }

  // Fills every free page with the file `name`.
  void Fill(const std::string& name) const {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(kPage, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // A last part-page where one still fits.
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }

 private:
  std::string directory_;
  std::string error_;
  bool mounted_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The run's rows land in a file that has room for the header only, its first page nearly
// full; the disk is freed half a second in. The row that did not fit must leave no part of
// itself behind for the next one to continue.
TEST(FullDisk, LeavesOnlyWholeLinesInTheFile) {
  ECHOPROBE_REQUIRE_ROOT();
  ASSERT_EQ(EnterPrivateNetwork(), "");
  TinyFileSystem disk;
  ASSERT_EQ(disk.error(), "");
  const std::string report = disk.Path("report.csv");
  // Whole lines of our own up to 40 bytes before the page ends: the header fits, a row not.
  const std::string earlier_line = std::string(51, 'x') + "\n";
  std::string earlier;
  while (earlier.size() + earlier_line.size() <= kPage - 40) earlier += earlier_line;
  ASSERT_EQ(kPage - earlier.size() - (std::string(kHeader).size() + 1), 8u);
  std::ofstream(report) << earlier;
  disk.Fill("filler");

  // Appended to, as a shell's >> does.
  RunningProcess probe("/bin/sh",
                       {"sh", "-c", "exec \"$0\" -d 127.0.0.1 -c 4 >>\"$1\"", kBinary, report});
  ASSERT_TRUE(probe.started());
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(unlink(disk.Path("filler").c_str()), 0);
  const ProcessResult result = probe.Wait(seconds(6));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");

  const std::string text = ReadFile(report);
  ASSERT_EQ(text.substr(0, earlier.size()), earlier);
  std::istringstream lines(text.substr(earlier.size()));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, kHeader);
  int rows = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    const auto row = ParseCsvRow(line);
    ASSERT_TRUE(row.has_value()) << "not a whole row";
    EXPECT_EQ(row->figures.n, rows + 2);  // the first row found no room
    ++rows;
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace echoprobe::e2e
