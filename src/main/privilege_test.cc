#include "main/privilege.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace echoprobe {
namespace {

constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

constexpr ProcessIds kRootShell{0, 0, 0, 0, 0, 0};
constexpr ProcessIds kCapableUser{kUser, kUser, kUser, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetUserIdRoot{kUser, 0, 0, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetGroupIdRoot{kUser, kUser, kUser, kGroup, 0, 0};

// Stands in for the kernel: records every call, fails the steps it is told to, and behaves
// like Linux otherwise (IDs and capabilities change as asked, setuid(0) fails for a user).
class FakePrivilegeSystem : public PrivilegeSystem {
 public:
  explicit FakePrivilegeSystem(ProcessIds ids) : ids_(ids) {}

  std::map<std::string, SystemStatus> failures;
  CapabilitySets capabilities{~0ULL, ~0ULL, 0};
  bool capabilities_stick = false;  // capset "works" but leaves the sets as they were
  bool ids_stick = false;           // setresuid "works" but leaves the IDs as they were
  int threads = 1;
  std::vector<std::string> calls;

  ProcessIds Ids() override { return ids_; }
  int ThreadCount() override { return threads; }
  SystemStatus SetAllGroupIds(gid_t gid) override {
    return Call("setresgid", [&] { ids_.real_gid = ids_.effective_gid = ids_.saved_gid = gid; });
  }
  SystemStatus SetAllUserIds(uid_t uid) override {
    return Call("setresuid", [&] { ids_.real_uid = ids_.effective_uid = ids_.saved_uid = uid; });
  }
  SystemStatus TryBecomeRoot() override {
    calls.push_back("setuid0");
    bool allowed = ids_.real_uid == 0 || ids_.saved_uid == 0 || ids_.effective_uid == 0;
    return allowed ? 0 : EPERM;
  }
  SystemStatus ClearAmbientCapabilities() override {
    return Call("ambient", [] {});
  }
  SystemStatus ClearCapabilities() override {
    return Call("capset", [&] {
      if (!capabilities_stick) capabilities = {};
    });
  }
  std::expected<CapabilitySets, SystemStatus> Capabilities() override {
    SystemStatus status = Call("capget", [] {});
    if (status != 0) return std::unexpected(status);
    return capabilities;
  }
  SystemStatus ForbidNewPrivileges() override {
    return Call("nnp", [] {});
  }

 private:
  template <typename Change>
  SystemStatus Call(const std::string& name, Change change) {
    calls.push_back(name);
    auto failure = failures.find(name);
    if (failure != failures.end()) return failure->second;
    if (name == "setresuid" && ids_stick) return 0;
    change();
    return 0;
  }

  ProcessIds ids_;
};

TEST(DecideIdentityChange, ReturnsToTheRealIdsOnlyForASetIdRunByAnOrdinaryUser) {
  struct Case {
    const char* name;
    ProcessIds ids;
    IdentityChange expected;
  };
  const Case cases[] = {
      {"root shell", kRootShell, IdentityChange::kKeep},
      {"user with a file or ambient capability", kCapableUser, IdentityChange::kKeep},
      {"set-user-ID root run by a user", kSetUserIdRoot, IdentityChange::kReturnToReal},
      {"set-group-ID root run by a user", kSetGroupIdRoot, IdentityChange::kReturnToReal},
      {"only the saved user ID is root",
       {kUser, kUser, 0, kGroup, kGroup, kGroup},
       IdentityChange::kReturnToReal},
      {"root running a program set-user-ID to a user",
       {0, kUser, kUser, 0, 0, 0},
       IdentityChange::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideIdentityChange(c.ids), c.expected);
  }
}

TEST(DropPrivileges, ClearsEveryCapabilityAndReturnsToTheRealIdsWhenSetId) {
  struct Case {
    const char* name;
    ProcessIds ids;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> capabilities_only{"ambient", "capset", "nnp", "capget"};
  const Case cases[] = {
      {"root shell", kRootShell, capabilities_only},
      {"user with a capability", kCapableUser, capabilities_only},
      {"set-user-ID root",
       kSetUserIdRoot,
       {"setresgid", "setresuid", "ambient", "capset", "nnp", "capget", "setuid0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids);
    EXPECT_TRUE(DropPrivileges(system).has_value());
    EXPECT_EQ(system.calls, c.calls);
    EXPECT_EQ(system.capabilities.effective, 0U);
    EXPECT_EQ(system.capabilities.permitted, 0U);
    ProcessIds after = system.Ids();
    EXPECT_EQ(after.effective_uid, c.ids.real_uid);
    EXPECT_EQ(after.saved_uid, c.ids.real_uid);
    EXPECT_EQ(after.effective_gid, c.ids.real_gid);
    EXPECT_EQ(after.saved_gid, c.ids.real_gid);
  }
}

TEST(DropPrivileges, NamesTheStepThatFailed) {
  struct Case {
    const char* step;
    SystemStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"setresgid", EPERM, "dropping privileges: setresgid: operation not permitted"},
      {"setresuid", EAGAIN, "dropping privileges: setresuid: resource temporarily unavailable"},
      {"ambient", EPERM,
       "dropping privileges: clearing ambient capabilities: operation not permitted"},
      {"capset", EPERM, "dropping privileges: capset: operation not permitted"},
      {"nnp", EINVAL, "dropping privileges: setting no_new_privs: invalid argument"},
      {"capget", EFAULT, "dropping privileges: capget: bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FakePrivilegeSystem system(kSetUserIdRoot);
    system.failures[c.step] = c.status;
    auto result = DropPrivileges(system);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(DropPrivileges, FailsWhenPrivilegeIsStillThereAfterwards) {
  struct Case {
    const char* name;
    void (*arrange)(FakePrivilegeSystem&);
    const char* text;
  };
  const Case cases[] = {
      {"another thread runs", [](FakePrivilegeSystem& s) { s.threads = 2; },
       "dropping privileges: other threads already run"},
      {"capabilities stay", [](FakePrivilegeSystem& s) { s.capabilities_stick = true; },
       "dropping privileges: capabilities remain"},
      {"user ids stay", [](FakePrivilegeSystem& s) { s.ids_stick = true; },
       "dropping privileges: user or group ids differ from the real ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(kSetUserIdRoot);
    c.arrange(system);
    auto result = DropPrivileges(system);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// A kernel that lets setuid(0) through after the IDs were reset must still be caught.
class RegainableRootSystem : public FakePrivilegeSystem {
 public:
  using FakePrivilegeSystem::FakePrivilegeSystem;
  SystemStatus TryBecomeRoot() override { return 0; }
};

TEST(DropPrivileges, FailsWhenUserIdZeroCanBeRegained) {
  RegainableRootSystem system(kSetUserIdRoot);
  auto result = DropPrivileges(system);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "dropping privileges: user id 0 can be regained");
}

TEST(DropPrivileges, LeavesNoCapabilityOnTheRealKernel) {
  // In a child, so that this test process keeps whatever it had.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LinuxPrivilegeSystem system;
    bool dropped = DropPrivileges(system).has_value();
    auto capabilities = system.Capabilities();
    bool empty = capabilities && capabilities->effective == 0 && capabilities->permitted == 0 &&
                 capabilities->inheritable == 0;
    _exit(dropped && empty ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace echoprobe
