/*
 * Runs the giving up of privilege against a fake kernel that logs calls and models how IDs and
 * capability sets change, so that set-ID and root starts can be tried by any user. The sequence
 * under test is NarrowPrivileges at the start, RaiseRawNetwork and LowerRawNetwork around the
 * socket, and DropPrivileges at the end, all acting on the state of one fake. Steps are made to
 * fail by name, or to claim success and change nothing, which the checks afterwards must notice.
 * The last test drops privileges on the real kernel in a child.
 */
#include "main/privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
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

// The order is real, effective, saved, first for the user and then for the group. A set-ID program
// keeps the caller's real ID while the effective and saved ones become the file owner's, which
// gives {kUser, 0, 0} for set-user-ID root.
constexpr ProcessIds kRootShell{0, 0, 0, 0, 0, 0};
constexpr ProcessIds kCapableUser{kUser, kUser, kUser, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetUserIdRoot{kUser, 0, 0, kGroup, kGroup, kGroup};
constexpr ProcessIds kSetGroupIdRoot{kUser, kUser, kUser, kGroup, 0, 0};

// Sets bits 0 to CAP_LAST_CAP: with a last capability of 40 this is (1 << 41) - 1. The shift has
// to be done in 64 bits, as it would overflow an int.
constexpr std::uint64_t kAllCapabilities = (std::uint64_t{1} << (CAP_LAST_CAP + 1)) - 1;
constexpr std::uint64_t kRaw = kRawNetworkCapability;
// Stands for a capability beyond the raw network, which narrowing has to take away.
constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << CAP_NET_ADMIN;

// Stands in for the kernel: records every call, fails the steps it is told to, and behaves
// like Linux otherwise: IDs and capabilities change as asked, within the kernel's rules
// (a set never grows, leaving user ID 0 empties the effective set and, without keep_caps, the
// permitted one), and setuid(0) fails for a user.
class FakePrivilegeSystem : public PrivilegeSystem {
 public:
  // By default the effective and permitted sets are full, even for an ordinary user, so that
  // DropPrivileges has something to clear.
  explicit FakePrivilegeSystem(ProcessIds ids, CapabilitySets held = {~0ULL, ~0ULL, 0})
      : capabilities(held), ids_(ids) {}

  // Keyed by the name a method passes to Call. A step listed here fails each time it is made and
  // changes nothing; "setuid0" has no effect here because TryBecomeRoot does not go through Call.
  std::map<std::string, SystemStatus> failures;
  CapabilitySets capabilities;
  bool capabilities_stick = false;  // capset "works" but leaves the sets as they were
  bool ids_stick = false;           // setresuid "works" but leaves the IDs as they were
  bool keep_capabilities = false;
  std::vector<std::string> calls;

  ProcessIds Ids() override { return ids_; }
  SystemStatus SetAllGroupIds(gid_t gid) override {
    return Call("setresgid", [&] { ids_.real_gid = ids_.effective_gid = ids_.saved_gid = gid; });
  }
  SystemStatus SetAllUserIds(uid_t uid) override {
    return Call("setresuid", [&] {
      // Has to be worked out before the IDs are overwritten. From kSetUserIdRoot to kUser, all
      // sets are emptied unless keep_capabilities is on; with it only the effective set is, and
      // the permitted one survives to be raised from later.
      const bool had_root = ids_.real_uid == 0 || ids_.effective_uid == 0 || ids_.saved_uid == 0;
      if (ids_.effective_uid == 0 && uid != 0) capabilities.effective = 0;
      if (had_root && uid != 0 && !keep_capabilities) capabilities = {};
      ids_.real_uid = ids_.effective_uid = ids_.saved_uid = uid;
    });
  }
  // Only answers whether it would work and leaves the IDs alone, so a test can still read them
  // afterwards.
  SystemStatus TryBecomeRoot() override {
    calls.push_back("setuid0");
    bool allowed = ids_.real_uid == 0 || ids_.saved_uid == 0 || ids_.effective_uid == 0;
    return allowed ? 0 : EPERM;
  }
  // Switching on and switching off are logged under the same name, so the expected lists show
  // "keepcaps" twice, on either side of the ID changes.
  SystemStatus KeepCapabilities(bool keep) override {
    return Call("keepcaps", [&] { keep_capabilities = keep; });
  }
  SystemStatus ClearAmbientCapabilities() override {
    return Call("ambient", [] {});
  }
  SystemStatus SetCapabilities(const CapabilitySets& sets) override {
    // The new permitted set must lie within the old one and the new effective set within the new
    // permitted one. From {0, kRaw, 0}, raising effective to kRaw passes, while asking for
    // kNetAdmin as well gives EPERM. The refusal is logged by hand because it returns before Call.
    const bool grows =
        (sets.permitted & ~capabilities.permitted) != 0 || (sets.effective & ~sets.permitted) != 0;
    if (grows) {
      calls.push_back("capset");
      return EPERM;
    }
    return Call("capset", [&] {
      if (!capabilities_stick) capabilities = sets;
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
  SystemStatus ForbidTracing() override {
    return Call("undumpable", [] {});
  }

 private:
  // Logs first, so that a failing step still shows in `calls`, then looks for a planned failure,
  // and only then applies the change. ids_stick holds back setresuid alone; group IDs still
  // change.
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

// The real user ID settles it for root: with a real ID of 0 the answer is kKeep even when the
// others differ. For an ordinary user one differing ID is enough, even just a saved ID of 0,
// because the process could switch back to it.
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
  // capget comes last to read back what capset left. There is no setuid(0) attempt on this path:
  // for the root shell it would succeed, since that process keeps its IDs.
  const std::vector<std::string> capabilities_only{"ambient", "capset", "nnp", "capget"};
  const Case cases[] = {
      {"root shell", kRootShell, capabilities_only},
      {"user with a capability", kCapableUser, capabilities_only},
      {"set-user-ID root",
       kSetUserIdRoot,
       {"keepcaps", "setresgid", "setresuid", "keepcaps", "undumpable", "ambient", "capset", "nnp",
        "capget", "setuid0"}},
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

// Uses set-user-ID root because the other starts never reach setresgid and setresuid. A failing
// capget counts as an error too: without it nobody can tell whether the capabilities are gone.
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
    ProcessIds ids;
    void (*arrange)(FakePrivilegeSystem&);
    const char* text;
  };
  // The first case uses the root shell, whose IDs are kept, so only the capability check can
  // object. In the second, setuid(0) would work as well, and the expected text shows that the
  // comparison of the IDs is reported first.
  const Case cases[] = {
      {"capabilities stay", kRootShell, [](FakePrivilegeSystem& s) { s.capabilities_stick = true; },
       "dropping privileges: capabilities remain"},
      {"user ids stay", kSetUserIdRoot, [](FakePrivilegeSystem& s) { s.ids_stick = true; },
       "dropping privileges: user or group ids differ from the real ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids);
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

// The IDs and capabilities of this fake change as they should, so the attempt at setuid(0) is the
// only check that can fail.
TEST(DropPrivileges, FailsWhenUserIdZeroCanBeRegained) {
  RegainableRootSystem system(kSetUserIdRoot);
  auto result = DropPrivileges(system);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "dropping privileges: user id 0 can be regained");
}

// How each way of starting the probe is held at each point of the start-up.
struct ModeCase {
  const char* name;
  ProcessIds ids;
  CapabilitySets held;       // as exec left them
  std::uint64_t for_lookup;  // permitted while the options are read and the name is looked up
  std::uint64_t for_socket;  // effective around socket()
  std::vector<std::string> narrowing_calls;
};

// Capabilities as root holds them, and as a file (cap_net_raw+ep) or ambient grant leaves them.
constexpr CapabilitySets kRootHeld{kAllCapabilities, kAllCapabilities, 0};
constexpr CapabilitySets kFileHeld{kRaw, kRaw, 0};
// The inheritable set is filled too because Linux lets a capability be ambient only while it is
// both permitted and inheritable.
constexpr CapabilitySets kAmbientHeld{kRaw, kRaw, kRaw};

// The root shell's list of calls is empty because narrowing leaves that process as it is.
std::vector<ModeCase> Modes() {
  const std::vector<std::string> capabilities_only{"capget", "ambient", "capset", "capget"};
  // keepcaps must precede setresuid, or the permitted set would be emptied with the IDs and
  // nothing would be left to raise for the socket. Groups change before the user, while the
  // process still has the right to change them. The first capget reads what is held, the second
  // checks what remains.
  const std::vector<std::string> set_id{"keepcaps",   "setresgid", "setresuid", "keepcaps",
                                        "undumpable", "capget",    "ambient",   "capset",
                                        "capget",     "setuid0"};
  // The row with kNetAdmin must come out as kRaw alone. In the last row nothing is held, and
  // raising must still succeed with an empty effective set.
  return {
      {"root shell", kRootShell, kRootHeld, kAllCapabilities, kAllCapabilities, {}},
      {"set-user-ID root", kSetUserIdRoot, kRootHeld, kRaw, kRaw, set_id},
      {"set-group-ID with a file capability", kSetGroupIdRoot, kFileHeld, kRaw, kRaw, set_id},
      {"file capability", kCapableUser, kFileHeld, kRaw, kRaw, capabilities_only},
      {"ambient capability", kCapableUser, kAmbientHeld, kRaw, kRaw, capabilities_only},
      {"ambient capabilities beyond the raw network",
       kCapableUser,
       {kRaw | kNetAdmin, kRaw | kNetAdmin, kRaw | kNetAdmin},
       kRaw,
       kRaw,
       capabilities_only},
      {"no privilege", kCapableUser, {}, 0, 0, capabilities_only},
  };
}

// Follows one fake from exec to the final drop. Outside the root shell, kRaw stays in the
// permitted set until the end but is effective only between raising and lowering.
TEST(StartUpPrivileges, HoldsOnlyWhatEachPointNeedsInEveryMode) {
  for (const ModeCase& c : Modes()) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids, c.held);
    ASSERT_TRUE(NarrowPrivileges(system).has_value());
    // Compared before the later steps add to the same log.
    EXPECT_EQ(system.calls, c.narrowing_calls);
    const bool root_shell = c.ids.real_uid == 0;
    EXPECT_EQ(system.capabilities.permitted, c.for_lookup);
    EXPECT_EQ(system.capabilities.effective, root_shell ? kAllCapabilities : 0U);
    EXPECT_EQ(system.capabilities.inheritable, 0U);
    const ProcessIds narrowed = system.Ids();
    EXPECT_EQ(narrowed.effective_uid, c.ids.real_uid);
    EXPECT_EQ(narrowed.saved_uid, c.ids.real_uid);
    EXPECT_EQ(narrowed.effective_gid, c.ids.real_gid);
    EXPECT_EQ(narrowed.saved_gid, c.ids.real_gid);

    // Success here does not mean the capability is held: a process without privilege gets through
    // as well, and its effective set stays at 0.
    ASSERT_TRUE(RaiseRawNetwork(system).has_value());
    EXPECT_EQ(system.capabilities.effective, c.for_socket);
    LowerRawNetwork(system);
    EXPECT_EQ(system.capabilities.effective, root_shell ? kAllCapabilities : 0U);
    EXPECT_EQ(system.capabilities.permitted, c.for_lookup);

    ASSERT_TRUE(DropPrivileges(system).has_value());
    EXPECT_EQ(system.capabilities.effective, 0U);
    EXPECT_EQ(system.capabilities.permitted, 0U);
  }
}

// Each step is paired with a start that reaches it: keepcaps, the ID changes and undumpable occur
// only for set-ID programs, and a root shell would make no call at all.
TEST(NarrowPrivileges, NamesTheStepThatFailed) {
  struct Case {
    const char* step;
    ProcessIds ids;
    SystemStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"keepcaps", kSetUserIdRoot, EINVAL,
       "dropping privileges: setting keep_caps: invalid argument"},
      {"setresgid", kSetGroupIdRoot, EPERM,
       "dropping privileges: setresgid: operation not permitted"},
      {"setresuid", kSetUserIdRoot, EAGAIN,
       "dropping privileges: setresuid: resource temporarily unavailable"},
      {"undumpable", kSetUserIdRoot, EINVAL,
       "dropping privileges: making the process non-dumpable: invalid argument"},
      {"capget", kCapableUser, EFAULT, "dropping privileges: capget: bad address"},
      {"ambient", kCapableUser, EPERM,
       "dropping privileges: clearing ambient capabilities: operation not permitted"},
      {"capset", kCapableUser, EPERM, "dropping privileges: capset: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FakePrivilegeSystem system(c.ids, kRootHeld);
    system.failures[c.step] = c.status;
    auto result = NarrowPrivileges(system);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(NarrowPrivileges, FailsWhenMoreThanTheRawNetworkIsStillThere) {
  struct Case {
    const char* name;
    ProcessIds ids;
    void (*arrange)(FakePrivilegeSystem&);
    const char* text;
  };
  // The stuck capabilities are tried with an ordinary user, unlike in the DropPrivileges test,
  // because narrowing does not touch those of a root shell. kRootHeld below then leaves more than
  // the raw network behind.
  const Case cases[] = {
      {"capabilities stay", kCapableUser,
       [](FakePrivilegeSystem& s) { s.capabilities_stick = true; },
       "dropping privileges: capabilities remain"},
      {"user ids stay", kSetUserIdRoot, [](FakePrivilegeSystem& s) { s.ids_stick = true; },
       "dropping privileges: user or group ids differ from the real ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrivilegeSystem system(c.ids, kRootHeld);
    c.arrange(system);
    auto result = NarrowPrivileges(system);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
  RegainableRootSystem regainable(kSetUserIdRoot, kRootHeld);
  auto result = NarrowPrivileges(regainable);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "dropping privileges: user id 0 can be regained");
}

TEST(RaiseRawNetwork, NamesTheStepThatFailed) {
  struct Case {
    const char* step;
    SystemStatus status;
    const char* text;
  };
  const Case cases[] = {
      {"capget", EFAULT, "raising cap_net_raw: capget: bad address"},
      {"capset", EPERM, "raising cap_net_raw: capset: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The state that narrowing leaves: kRaw permitted but not effective.
    FakePrivilegeSystem system(kCapableUser, {0, kRaw, 0});
    system.failures[c.step] = c.status;
    auto result = RaiseRawNetwork(system);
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
    // Testing `capabilities` first keeps a failed capget from being dereferenced; it counts as not
    // empty.
    bool empty = capabilities && capabilities->effective == 0 && capabilities->permitted == 0 &&
                 capabilities->inheritable == 0;
    // _exit skips the exit handlers and buffered output the child inherited, which belong to the
    // parent's test run.
    _exit(dropped && empty ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit, so a child ended by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace echoprobe
