#include "probe/privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace echoprobe {
namespace {

constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

constexpr ProcessIds kRootShell{0, 0, 0, 0, 0, 0};
constexpr ProcessIds kCapableUser{kUser, kUser, kUser, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetUserIdRoot{kUser, 0, 0, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetGroupIdRoot{kUser, kUser, kUser, kGroup, 0, 0};

constexpr std::uint64_t kAllCapabilities = (std::uint64_t{1} << (CAP_LAST_CAP + 1)) - 1;
constexpr std::uint64_t kRaw = kRawNetworkCapability;
constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << CAP_NET_ADMIN;

constexpr std::uint64_t kSetUserId = std::uint64_t{1} << CAP_SETUID;
constexpr std::uint64_t kSetGroupId = std::uint64_t{1} << CAP_SETGID;

// Stands in for the kernel: records every call, fails the steps it is told to, and behaves
// like Linux otherwise: IDs and capabilities change as asked, within the kernel's rules
// (without CAP_SETUID or CAP_SETGID in effect an ID may only be set to one it holds, a set
// never grows, leaving user ID 0 empties the effective set and, without keep_caps, the
// permitted one, an ID change makes the process dumpable again as fs.suid_dumpable may), and
// setuid(0) fails for a user.
class FakePrivilegeSystem : public PrivilegeSystem {
 public:
  explicit FakePrivilegeSystem(ProcessIds ids, CapabilitySets held = {~0ULL, ~0ULL, 0},
                               std::uint64_t held_ambient = 0)
      : capabilities(held), ambient(held_ambient), ids_(ids) {}

  std::map<std::string, SystemStatus> failures;
  CapabilitySets capabilities;
  std::uint64_t ambient;
  bool dumpable = true;
  bool no_new_privileges = false;
  bool keep_capabilities = false;
  bool capabilities_stick = false;  // capset "works" but leaves the sets as they were
  bool ids_stick = false;           // setresuid "works" but leaves the IDs as they were
  bool root_regainable = false;     // setuid(0) works even for a user
  std::vector<std::string> calls;

  ProcessIds Ids() override { return ids_; }
  SystemStatus SetAllGroupIds(gid_t gid) override {
    const bool held = gid == ids_.real_gid || gid == ids_.effective_gid || gid == ids_.saved_gid;
    if (!held && (capabilities.effective & kSetGroupId) == 0) return Refuse("setresgid");
    return Call("setresgid", [&] {
      ids_.real_gid = ids_.effective_gid = ids_.saved_gid = gid;
      dumpable = true;
    });
  }
  SystemStatus SetAllUserIds(uid_t uid) override {
    const bool held = uid == ids_.real_uid || uid == ids_.effective_uid || uid == ids_.saved_uid;
    if (!held && (capabilities.effective & kSetUserId) == 0) return Refuse("setresuid");
    return Call("setresuid", [&] {
      if (ids_stick) return;
      const bool had_root = ids_.real_uid == 0 || ids_.effective_uid == 0 || ids_.saved_uid == 0;
      if (ids_.effective_uid == 0 && uid != 0) capabilities.effective = 0;
      if (had_root && uid != 0 && !keep_capabilities) capabilities = {};
      ids_.real_uid = ids_.effective_uid = ids_.saved_uid = uid;
      dumpable = true;
    });
  }
  SystemStatus TryBecomeRoot() override {
    calls.push_back("setuid0");
    const bool allowed = ids_.real_uid == 0 || ids_.saved_uid == 0 || ids_.effective_uid == 0 ||
                         (capabilities.effective & kSetUserId) != 0;
    return allowed || root_regainable ? 0 : EPERM;
  }
  SystemStatus KeepCapabilities(bool keep) override {
    return Call("keepcaps", [&] { keep_capabilities = keep; });
  }
  SystemStatus ClearAmbientCapabilities() override {
    return Call("ambient", [&] { ambient = 0; });
  }
  SystemStatus SetCapabilities(const CapabilitySets& sets) override {
    const bool grows =
        (sets.permitted & ~capabilities.permitted) != 0 || (sets.effective & ~sets.permitted) != 0;
    if (grows) return Refuse("capset");
    return Call("capset", [&] {
      if (capabilities_stick) return;
      capabilities = sets;
      ambient &= sets.permitted & sets.inheritable;
    });
  }
  std::expected<CapabilitySets, SystemStatus> Capabilities() override {
    SystemStatus status = Call("capget", [] {});
    if (status != 0) return std::unexpected(status);
    return capabilities;
  }
  SystemStatus ForbidNewPrivileges() override {
    return Call("nnp", [&] { no_new_privileges = true; });
  }
  SystemStatus ForbidTracing() override {
    return Call("undumpable", [&] { dumpable = false; });
  }

 private:
  template <typename Change>
  SystemStatus Call(const std::string& name, Change change) {
    calls.push_back(name);
    auto failure = failures.find(name);
    if (failure != failures.end()) return failure->second;
    change();
    return 0;
  }
  SystemStatus Refuse(const std::string& name) {
    calls.push_back(name);
    return EPERM;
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

// How each way of starting the probe is held at each point of the start-up.
struct ModeCase {
  const char* name;
  ProcessIds ids;
  CapabilitySets held;       // as exec left them
  std::uint64_t ambient;     // as exec left it
  std::uint64_t for_lookup;  // permitted while the options are read and the name is looked up
  std::uint64_t for_socket;  // effective around socket()
};

// Capabilities as root holds them, and as a file (cap_net_raw+ep) or ambient grant leaves them.
constexpr CapabilitySets kRootHeld{kAllCapabilities, kAllCapabilities, 0};
constexpr CapabilitySets kFileHeld{kRaw, kRaw, 0};
constexpr CapabilitySets kAmbientHeld{kRaw, kRaw, kRaw};
constexpr CapabilitySets kWideAmbientHeld{kRaw | kNetAdmin, kRaw | kNetAdmin, kRaw | kNetAdmin};

constexpr ModeCase kModes[] = {
    {"root shell", kRootShell, kRootHeld, 0, kAllCapabilities, kAllCapabilities},
    {"set-user-ID root", kSetUserIdRoot, kRootHeld, 0, kRaw, kRaw},
    {"set-group-ID with a file capability", kSetGroupIdRoot, kFileHeld, 0, kRaw, kRaw},
    {"file capability", kCapableUser, kFileHeld, 0, kRaw, kRaw},
    {"ambient capability", kCapableUser, kAmbientHeld, kRaw, kRaw, kRaw},
    {"ambient capabilities beyond the raw network", kCapableUser, kWideAmbientHeld,
     kRaw | kNetAdmin, kRaw, kRaw},
    {"no privilege", kCapableUser, {}, 0, 0, 0},
};

void ExpectRealIds(FakePrivilegeSystem& system, const ProcessIds& started) {
  const ProcessIds now = system.Ids();
  EXPECT_EQ(now.effective_uid, started.real_uid);
  EXPECT_EQ(now.saved_uid, started.real_uid);
  EXPECT_EQ(now.effective_gid, started.real_gid);
  EXPECT_EQ(now.saved_gid, started.real_gid);
}

// The position of the last call named `name`, or -1.
std::ptrdiff_t LastCall(const std::vector<std::string>& calls, std::string_view name) {
  const auto found = std::find(calls.rbegin(), calls.rend(), name);
  return found == calls.rend() ? -1 : calls.rend() - found - 1;
}

// The start-up as the program runs it: non-dumpable, narrowed, the raise and lower around
// socket(), the drop. The end state of each step matters, and that each check of a step
// follows the last change it checks; which reads come in between does not.
TEST(StartUpPrivileges, HoldsOnlyWhatEachPointNeedsInEveryMode) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids, c.held, c.ambient);
    const bool root_shell = c.ids.real_uid == 0;
    ASSERT_TRUE(MakeUndumpable(system).has_value());
    ASSERT_TRUE(NarrowPrivileges(system).has_value());
    EXPECT_EQ(system.capabilities.permitted, c.for_lookup);
    EXPECT_EQ(system.capabilities.effective, root_shell ? kAllCapabilities : 0U);
    EXPECT_EQ(system.capabilities.inheritable, 0U);
    EXPECT_EQ(system.ambient, 0U);
    EXPECT_FALSE(system.dumpable);
    EXPECT_FALSE(system.keep_capabilities);
    ExpectRealIds(system, c.ids);
    if (!root_shell) {
      EXPECT_GT(LastCall(system.calls, "capget"), LastCall(system.calls, "capset"));
    }
    if (DecideIdentityChange(c.ids) == IdentityChange::kReturnToReal) {
      EXPECT_GT(LastCall(system.calls, "setuid0"), LastCall(system.calls, "setresuid"));
    }

    ASSERT_TRUE(RaiseRawNetwork(system).has_value());
    EXPECT_EQ(system.capabilities.effective, c.for_socket);
    LowerRawNetwork(system);
    EXPECT_EQ(system.capabilities.effective, root_shell ? kAllCapabilities : 0U);
    EXPECT_EQ(system.capabilities.permitted, c.for_lookup);

    system.calls.clear();
    ASSERT_TRUE(DropPrivileges(system).has_value());
    EXPECT_EQ(system.capabilities.effective, 0U);
    EXPECT_EQ(system.capabilities.permitted, 0U);
    EXPECT_EQ(system.capabilities.inheritable, 0U);
    EXPECT_TRUE(system.no_new_privileges);
    EXPECT_FALSE(system.dumpable);
    ExpectRealIds(system, c.ids);
    EXPECT_GT(LastCall(system.calls, "capget"), LastCall(system.calls, "capset"));
  }
}

// A set-user-ID root program that DropPrivileges meets unnarrowed (as a test or another
// caller might) still returns to the real IDs for good and stays non-dumpable.
TEST(DropPrivileges, ReturnsToTheRealIdsWhenSetIdAndLeavesNothing) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids, c.held, c.ambient);
    system.dumpable = false;
    ASSERT_TRUE(DropPrivileges(system).has_value());
    EXPECT_EQ(system.capabilities.effective | system.capabilities.permitted |
                  system.capabilities.inheritable | system.ambient,
              0U);
    EXPECT_TRUE(system.no_new_privileges);
    EXPECT_FALSE(system.dumpable);
    EXPECT_FALSE(system.keep_capabilities);
    ExpectRealIds(system, c.ids);
  }
}

enum class Step { kNarrow, kRaise, kDrop };

Result<> RunStep(Step step, FakePrivilegeSystem& system) {
  switch (step) {
    case Step::kNarrow:
      return NarrowPrivileges(system);
    case Step::kRaise:
      return RaiseRawNetwork(system);
    case Step::kDrop:
      return DropPrivileges(system);
  }
  return {};
}

// Every failure ends the step with the text that names what failed: a refused call, or
// privilege found still there by the check that follows the changes.
TEST(Privileges, NameWhatFailed) {
  struct Case {
    Step step;
    ProcessIds ids;
    CapabilitySets held;
    const char* refused;  // the fake call that fails, if any
    SystemStatus status;
    void (*arrange)(FakePrivilegeSystem&);
    const char* text;
  };
  const auto none = [](FakePrivilegeSystem&) {};
  const auto capabilities_stick = [](FakePrivilegeSystem& s) { s.capabilities_stick = true; };
  const auto ids_stick = [](FakePrivilegeSystem& s) { s.ids_stick = true; };
  const auto root_regainable = [](FakePrivilegeSystem& s) { s.root_regainable = true; };
  const CapabilitySets raw_permitted{0, kRaw, 0};
  const Case cases[] = {
      {Step::kNarrow, kSetUserIdRoot, kRootHeld, "keepcaps", EINVAL, none,
       "dropping privileges: setting keep_caps: invalid argument"},
      {Step::kNarrow, kSetGroupIdRoot, kRootHeld, "setresgid", EPERM, none,
       "dropping privileges: setresgid: operation not permitted"},
      {Step::kNarrow, kSetUserIdRoot, kRootHeld, "setresuid", EAGAIN, none,
       "dropping privileges: setresuid: resource temporarily unavailable"},
      {Step::kNarrow, kSetUserIdRoot, kRootHeld, "undumpable", EINVAL, none,
       "dropping privileges: making the process non-dumpable: invalid argument"},
      {Step::kNarrow, kCapableUser, kRootHeld, "capget", EFAULT, none,
       "dropping privileges: capget: bad address"},
      {Step::kNarrow, kCapableUser, kRootHeld, "ambient", EPERM, none,
       "dropping privileges: clearing ambient capabilities: operation not permitted"},
      {Step::kNarrow, kCapableUser, kRootHeld, "capset", EPERM, none,
       "dropping privileges: capset: operation not permitted"},
      {Step::kNarrow, kCapableUser, kRootHeld, nullptr, 0, capabilities_stick,
       "dropping privileges: capabilities remain"},
      {Step::kNarrow, kSetUserIdRoot, kRootHeld, nullptr, 0, ids_stick,
       "dropping privileges: user or group ids differ from the real ones"},
      {Step::kNarrow, kSetUserIdRoot, kRootHeld, nullptr, 0, root_regainable,
       "dropping privileges: user id 0 can be regained"},
      {Step::kRaise, kCapableUser, raw_permitted, "capget", EFAULT, none,
       "raising cap_net_raw: capget: bad address"},
      {Step::kRaise, kCapableUser, raw_permitted, "capset", EPERM, none,
       "raising cap_net_raw: capset: operation not permitted"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "setresgid", EPERM, none,
       "dropping privileges: setresgid: operation not permitted"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "setresuid", EAGAIN, none,
       "dropping privileges: setresuid: resource temporarily unavailable"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "ambient", EPERM, none,
       "dropping privileges: clearing ambient capabilities: operation not permitted"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "capset", EPERM, none,
       "dropping privileges: capset: operation not permitted"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "nnp", EINVAL, none,
       "dropping privileges: setting no_new_privs: invalid argument"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, "capget", EFAULT, none,
       "dropping privileges: capget: bad address"},
      {Step::kDrop, kRootShell, kRootHeld, nullptr, 0, capabilities_stick,
       "dropping privileges: capabilities remain"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, nullptr, 0, ids_stick,
       "dropping privileges: user or group ids differ from the real ones"},
      {Step::kDrop, kSetUserIdRoot, kRootHeld, nullptr, 0, root_regainable,
       "dropping privileges: user id 0 can be regained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakePrivilegeSystem system(c.ids, c.held);
    if (c.refused != nullptr) system.failures[c.refused] = c.status;
    c.arrange(system);
    auto result = RunStep(c.step, system);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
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
