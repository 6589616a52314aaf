#pragma once

// Copies of built programs for tests that run them as another user or give them file
// capabilities or the set-user-ID bit, shared by the probe's and the exporter's end-to-end
// tests: the build tree may be closed to other users (root's home is), and the temporary
// directory may be mounted nosuid (systemd-nspawn's /tmp), where the kernel ignores both.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testing/privileged_tests.h"

namespace echoprobe {

// Copies of `sources`, each under its own file name, in one fresh temporary directory that
// every user may read and run, removed with the object.
class BinaryCopy {
 public:
  explicit BinaryCopy(const std::vector<std::string>& sources) {
    std::string pattern = (std::filesystem::temp_directory_path() / "echoprobe-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    if (IsNoSuid()) MountOwnFileSystem();
    if (chmod(directory_.c_str(), 0755) != 0) return;
    for (const std::string& source : sources) paths_.push_back(Copy(source));
  }
  BinaryCopy(const BinaryCopy&) = delete;
  BinaryCopy& operator=(const BinaryCopy&) = delete;
  ~BinaryCopy() {
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  // The copy of sources[index], or "" when it could not be made.
  const std::string& path(std::size_t index = 0) const {
    static const std::string kNone;
    return index < paths_.size() ? paths_[index] : kNone;
  }

  // Why the kernel ignores file capabilities and the set-user-ID bit on the copies, or "" when
  // it honours them.
  std::string IgnoredPrivilege() const {
    if (!IsNoSuid()) return "";
    return "the temporary directory is mounted nosuid, and a tmpfs of its own over it failed: " +
           mount_error_;
  }

 private:
  bool IsNoSuid() const {
    struct statvfs file_system{};
    return statvfs(directory_.c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOSUID) != 0;
  }

  // A tmpfs of the directory's own, in a mount namespace of this thread's own, so that nobody
  // else sees it.
  void MountOwnFileSystem() {
    mount_error_ = EnterPrivateMountNamespace();
    if (!mount_error_.empty()) return;
    if (mount("tmpfs", directory_.c_str(), "tmpfs", MS_NODEV, "mode=0755,size=128m") == 0)
      mounted_ = true;
    else
      mount_error_ = std::string("mount: ") + std::strerror(errno);
  }

  std::string Copy(const std::string& source) const {
    const std::filesystem::path copy =
        std::filesystem::path(directory_) / std::filesystem::path(source).filename();
    std::error_code error;
    std::filesystem::copy_file(source, copy, error);
    if (error || chmod(copy.c_str(), 0755) != 0) return "";
    return copy.string();
  }

  std::string directory_;
  std::vector<std::string> paths_;
  bool mounted_ = false;  // a tmpfs of its own on directory_
  std::string mount_error_;
};

}  // namespace echoprobe
