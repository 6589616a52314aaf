#include "echo/random_source.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace echoprobe {
namespace {

TEST(LinuxRandomSource, DrawsFreshBytesEveryTime) {
  LinuxRandomSource random;
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  random.Fill(first);
  random.Fill(second);
  // Equal 512-bit draws, or an all-zero one, would mean the source is not random at all.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
}

// Makes getrandom fail with ENOSYS for the calling process, as on a kernel without it, and
// kills it on any attempt to open a file (a random device, say).
bool RefuseGetrandom() {
  const std::array<sock_filter, 6> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

TEST(LinuxRandomSource, FallsBackToTheClockWithoutGetrandomAndOpensNoFile) {
  // In a child, whose filter this test process does not inherit: it ends 0 when the draws
  // were filled, differ and are not all zero.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RefuseGetrandom()) syscall(SYS_exit_group, 2);
    LinuxRandomSource random;
    std::array<std::uint8_t, 64> first{};
    std::array<std::uint8_t, 64> second{};
    random.Fill(first);
    random.Fill(second);
    // Straight to the kernel: a sanitizer's runtime would make calls of its own on _exit.
    syscall(SYS_exit_group, first != second && first != std::array<std::uint8_t, 64>{} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace echoprobe
