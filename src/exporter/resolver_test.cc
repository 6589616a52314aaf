/*
 * Checks how target entries become addresses: the choice among addresses, the table of names with
 * its schedule, the threads that look names up, and the resolver that joins them. The table tests
 * pass the time in and feed answers by hand, following one cycle: Need names them, TakeDue hands
 * out those to ask, Answer stores what came and says whether anything changed. The thread and
 * resolver tests use a lookup function of their own and wait on the descriptor that turns readable
 * when answers are there. The last test runs the real lookup in a child process with its own hosts
 * file.
 */
#include "exporter/resolver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/privileged_tests.h"

namespace echoprobe::exporter {
namespace {

using std::chrono::seconds;

// A literal that does not parse marks the test as failed but does not end it: the caller gets an
// empty Address and its later comparisons still run.
Address A(const char* text) {
  auto address = ParseLiteral(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(Address{});
}

std::vector<Address> List(std::initializer_list<const char*> texts) {
  std::vector<Address> list;
  for (const char* text : texts) list.push_back(A(text));
  return list;
}

// Addresses are compared by their text, so a failed expectation prints them readably.
std::vector<std::string> Texts(const std::vector<Address>& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const Address& address : list) texts.push_back(address.text);
  return texts;
}

TargetDefinition Spec(std::string entry, AddressFamily family = AddressFamily::kAny) {
  TargetDefinition spec;
  spec.entry = std::move(entry);
  spec.family = family;
  return spec;
}

TEST(ChooseAddress, TakesTheFirstOfTheFamilyAndForAnyPrefersIPv4) {
  struct Case {
    std::vector<Address> addresses;
    AddressFamily family;
    // Empty when no address of the family was found, as for fd00::2 alone with IPv4 asked.
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {List({"fd00::2", "198.18.0.2", "198.18.0.3"}), AddressFamily::kAny, "198.18.0.2"},
      {List({"fd00::2", "fd00::3"}), AddressFamily::kAny, "fd00::2"},
      {List({"fd00::2", "198.18.0.2"}), AddressFamily::kIPv6, "fd00::2"},
      {List({"198.18.0.2", "fd00::3"}), AddressFamily::kIPv6, "fd00::3"},
      {List({"fd00::2", "198.18.0.2"}), AddressFamily::kIPv4, "198.18.0.2"},
      {List({"fd00::2"}), AddressFamily::kIPv4, std::nullopt},
      {List({"198.18.0.2"}), AddressFamily::kIPv6, std::nullopt},
      {{}, AddressFamily::kAny, std::nullopt},
      // An IPv4-mapped address is IPv4, as the probe takes it.
      {List({"fd00::2", "::ffff:198.18.0.9"}), AddressFamily::kAny, "198.18.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(Texts(c.addresses)));
    const auto chosen = ChooseAddress(c.addresses, c.family);
    // Turns the chosen address into an optional text, so that "none" and a wrong address both show
    // as a plain difference.
    EXPECT_EQ(chosen ? std::optional(chosen->text) : std::nullopt, c.chosen);
  }
}

TEST(MeshAddresses, LeavesOutTheNodesOwnAndOtherFamiliesEachOnce) {
  const std::vector<Address> found =
      List({"198.18.0.1", "198.18.0.2", "fd00::1", "198.18.0.3", "fd00::2", "198.18.0.2"});
  const std::vector<Address> own = List({"127.0.0.1", "198.18.0.2", "fd00::2", "fe80::1%lo"});
  EXPECT_EQ(Texts(MeshAddresses(found, AddressFamily::kAny, own)),
            (std::vector<std::string>{"198.18.0.1", "fd00::1", "198.18.0.3"}));
  EXPECT_EQ(Texts(MeshAddresses(found, AddressFamily::kIPv4, own)),
            (std::vector<std::string>{"198.18.0.1", "198.18.0.3"}));
  EXPECT_EQ(Texts(MeshAddresses(found, AddressFamily::kIPv6, own)),
            (std::vector<std::string>{"fd00::1"}));
  // The node's own link-local address is its own in any zone.
  EXPECT_TRUE(MeshAddresses(List({"fe80::1%1"}), AddressFamily::kAny, own).empty());
}

// The "dns:" prefix is not part of the name asked for, and a literal address, with or without a
// zone, has no name, so it never reaches a lookup.
TEST(NameOf, NamesWhatIsLookedUp) {
  EXPECT_EQ(NameOf(Spec("gw.example")), "gw.example");
  EXPECT_EQ(NameOf(Spec("dns:mesh.example")), "mesh.example");
  EXPECT_EQ(NameOf(Spec("198.18.0.2")), std::nullopt);
  EXPECT_EQ(NameOf(Spec("fe80::1%lo")), std::nullopt);
}

// An arbitrary origin for the table's clock: the tests pass each moment in, so a period of 60
// seconds goes by without waiting.
constexpr Moment kStart = seconds(1000);

// Four entries give two names: a.example and dns:a.example share one lookup, and the literal needs
// none.
TEST(NameTable, LooksEachNameUpOnceAPeriod) {
  NameTable names(seconds(60));
  names.Need({Spec("a.example"), Spec("dns:a.example"), Spec("b.example"), Spec("198.18.0.2")},
             kStart);
  EXPECT_EQ(names.NextDue(), kStart);
  EXPECT_EQ(names.TakeDue(kStart), (std::vector<std::string>{"a.example", "b.example"}));
  // Asked: not asked again, nor due, until answered.
  EXPECT_TRUE(names.TakeDue(kStart + seconds(100)).empty());
  // Nothing is due while both names are out being asked; a due time comes back only with an
  // answer.
  EXPECT_EQ(names.NextDue(), std::nullopt);
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.2"}), kStart + seconds(1)));
  // The period counts from the answer, not from the asking: answered at second 1, a.example is due
  // at 61. The unanswered b.example does not count.
  EXPECT_EQ(names.NextDue(), kStart + seconds(61));
  EXPECT_TRUE(names.TakeDue(kStart + seconds(60)).empty());
  // Only a.example: b.example was handed out at the start and is still without an answer.
  EXPECT_EQ(names.TakeDue(kStart + seconds(61)), (std::vector<std::string>{"a.example"}));
  // The same again is no change; a new address is.
  EXPECT_FALSE(names.Answer("a.example", List({"198.18.0.2"}), kStart + seconds(61)));
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.3"}), kStart + seconds(121)));
  // Find gives a pointer to a result, hence two stars: one for the pointer, one for the addresses
  // in the result.
  EXPECT_EQ(Texts(**names.Find("a.example")), (std::vector<std::string>{"198.18.0.3"}));
  // An answer for a name no longer asked about is dropped.
  EXPECT_FALSE(names.Answer("c.example", List({"198.18.0.4"}), kStart));
  EXPECT_EQ(names.Find("c.example"), nullptr);
}

// A failed lookup replaces only the lack of an answer or an earlier error, never addresses already
// found, so a name server that is down for a while does not stop running probes.
TEST(NameTable, KeepsTheAddressesFoundWhenALookupFails) {
  NameTable names(seconds(60));
  names.Need({Spec("a.example"), Spec("b.example")}, kStart);
  names.TakeDue(kStart);
  const Result<std::vector<Address>> failed = Fail("lookup a.example: no such host");
  // Never found: the error stands, and the name is tried again soon.
  EXPECT_TRUE(names.Answer("b.example", failed, kStart));
  EXPECT_EQ(names.Find("b.example")->error().text(), "lookup a.example: no such host");
  // This is b.example's retry, sooner than its period. The other name is still being asked and has
  // no due time yet.
  EXPECT_EQ(names.NextDue(), kStart + kRetryAfterFailure);
  // The same error a second time is no change, so the caller has no reason to rebuild its
  // sessions.
  EXPECT_FALSE(names.Answer("b.example", failed, kStart + seconds(5)));
  // Found before: the addresses stay.
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.2"}), kStart));
  names.TakeDue(kStart + seconds(60));
  // False, as the addresses kept are the ones already known.
  EXPECT_FALSE(names.Answer("a.example", failed, kStart + seconds(60)));
  EXPECT_EQ(Texts(**names.Find("a.example")), (std::vector<std::string>{"198.18.0.2"}));
}

// Known addresses keep their places, new ones go behind them and missing ones drop out: 2, 3
// answered with 4, 3, 2 becomes 2, 3, 4, and then with 4, 3 becomes 3, 4 (last parts of the
// addresses).
TEST(NameTable, KeepsTheOrderOfAddressesThatStay) {
  NameTable names(seconds(60));
  names.Need({Spec("a.example")}, kStart);
  names.TakeDue(kStart);
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.2", "198.18.0.3"}), kStart));
  // A name server that rotates its records changes nothing.
  EXPECT_FALSE(names.Answer("a.example", List({"198.18.0.3", "198.18.0.2"}), kStart));
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.4", "198.18.0.3", "198.18.0.2"}), kStart));
  EXPECT_EQ(Texts(**names.Find("a.example")),
            (std::vector<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.4"}));
  EXPECT_TRUE(names.Answer("a.example", List({"198.18.0.4", "198.18.0.3"}), kStart));
  EXPECT_EQ(Texts(**names.Find("a.example")),
            (std::vector<std::string>{"198.18.0.3", "198.18.0.4"}));
}

// Need takes the whole list of targets each time, so a name it no longer holds is forgotten
// together with its answer.
TEST(NameTable, ForgetsNamesNoLongerNeededAndLooksAllUpAtOnceWhenAsked) {
  NameTable names(seconds(60));
  names.Need({Spec("a.example"), Spec("b.example")}, kStart);
  names.TakeDue(kStart);
  names.Answer("a.example", List({"198.18.0.2"}), kStart);
  names.Answer("b.example", List({"198.18.0.3"}), kStart);
  // A reload keeps what stays, with its schedule; a new name is due at once.
  names.Need({Spec("a.example"), Spec("c.example")}, kStart + seconds(10));
  EXPECT_EQ(names.Find("b.example"), nullptr);
  EXPECT_NE(names.Find("a.example"), nullptr);
  // Answered at the start, a.example is not due before second 60; the new list did not reset that.
  EXPECT_EQ(names.TakeDue(kStart + seconds(10)), (std::vector<std::string>{"c.example"}));
  names.AllDue(kStart + seconds(20));
  // AllDue does not ask twice: c.example was handed out ten seconds earlier and is still
  // unanswered, so only a.example comes.
  EXPECT_EQ(names.TakeDue(kStart + seconds(20)), (std::vector<std::string>{"a.example"}));
}

TEST(Expand, GivesEachTargetItsAddressesOrSaysWhyNot) {
  NameTable names(seconds(60));
  const std::vector<TargetDefinition> targets = {
      Spec("198.18.0.9"),
      Spec("a.example"),
      Spec("a.example6", AddressFamily::kIPv6),
      Spec("dns:mesh.example"),
      Spec("dns:mesh.example6", AddressFamily::kIPv6),
      Spec("pending.example"),
      Spec("missing.example"),
      Spec("v4only.example", AddressFamily::kIPv6),
  };
  names.Need(targets, kStart);
  names.TakeDue(kStart);
  names.Answer("a.example", List({"fd00::2", "198.18.0.2"}), kStart);
  names.Answer("a.example6", List({"198.18.0.2", "fd00::2"}), kStart);
  names.Answer("mesh.example", List({"198.18.0.1", "198.18.0.2", "198.18.0.3"}), kStart);
  names.Answer("mesh.example6", List({"198.18.0.1", "fd00::1", "fd00::3"}), kStart);
  // A lookup that failed gives its own error, whereas pending.example gets no answer at all and so
  // stays without one.
  names.Answer("missing.example", Fail("lookup missing.example: no such host"), kStart);
  names.Answer("v4only.example", List({"198.18.0.4"}), kStart);
  // The results follow the order of the targets, and a mesh entry gives one resolved target per
  // address left.
  const Expansion expansion = Expand(targets, names, List({"198.18.0.2", "fd00::3"}));

  std::vector<std::string> resolved;
  resolved.reserve(expansion.resolved.size());
  for (const ResolvedTarget& target : expansion.resolved) {
    resolved.push_back(target.spec.entry + " " + target.address.text);
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{
                          "198.18.0.9 198.18.0.9",
                          "a.example 198.18.0.2",
                          "a.example6 fd00::2",
                          "dns:mesh.example 198.18.0.1",
                          "dns:mesh.example 198.18.0.3",
                          "dns:mesh.example6 fd00::1",
                      }));
  std::vector<std::string> unresolved;
  unresolved.reserve(expansion.unresolved.size());
  for (const UnresolvedTarget& target : expansion.unresolved) {
    // No error means that no answer has come yet, which is not a failure; v4only.example did get
    // an answer, but none of the family it wants.
    unresolved.push_back(target.spec.entry + ": " +
                         (target.error ? target.error->text() : "(pending)"));
  }
  EXPECT_EQ(unresolved, (std::vector<std::string>{
                            "pending.example: (pending)",
                            "missing.example: lookup missing.example: no such host",
                            "v4only.example: no IPv6 address",
                        }));
}

// Waits up to `limit` for `fd` to be readable.
bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as not readable. A limit of zero only looks at
  // the present state.
  return poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

TEST(LookupThreads, HandsAnswersBackThroughItsDescriptor) {
  // This function runs on the lookup threads, so it touches nothing but its argument.
  auto threads = LookupThreads::Start([](const std::string& name) -> Result<std::vector<Address>> {
    if (name == "bad.example") return Fail("lookup bad.example: no such host");
    return List({"198.18.0.2"});
  });
  ASSERT_TRUE(threads) << threads.error().text();
  EXPECT_FALSE(Readable((*threads)->fd(), std::chrono::milliseconds(0)));
  (*threads)->Ask({"a.example", "bad.example", "b.example"});
  std::vector<LookupAnswer> answers;
  // One wake-up may bring only some of the answers, so it goes on until all three are there or ten
  // seconds pass without one.
  while (answers.size() < 3 && Readable((*threads)->fd(), std::chrono::seconds(10))) {
    for (LookupAnswer& answer : (*threads)->TakeAnswers()) answers.push_back(std::move(answer));
  }
  // Fatal, since the lines below index the answers.
  ASSERT_EQ(answers.size(), 3U);
  // The threads finish in any order. Sorted by name, b.example comes before bad.example because
  // '.' sorts before 'a'.
  std::ranges::sort(answers, {}, &LookupAnswer::name);
  EXPECT_EQ(answers[0].name, "a.example");
  EXPECT_EQ(Texts(*answers[0].addresses), (std::vector<std::string>{"198.18.0.2"}));
  EXPECT_EQ(answers[1].name, "b.example");
  ASSERT_FALSE(answers[2].addresses);
  EXPECT_EQ(answers[2].addresses.error().text(), "lookup bad.example: no such host");
  // Taking the last answers must also clear the descriptor, or a poll loop on it would spin.
  EXPECT_FALSE(Readable((*threads)->fd(), std::chrono::milliseconds(0)));
}

// A lookup that hangs holds up neither the others nor the exporter's stop.
TEST(LookupThreads, AHungLookupHoldsUpNeitherTheOthersNorTheEnd) {
  auto release = std::make_shared<std::promise<void>>();
  // The lookup function captures its own copy of this future, so the hung thread waits on state
  // that does not depend on the test's local variables.
  std::shared_future<void> released = release->get_future().share();
  auto threads = LookupThreads::Start(
      [released](const std::string& name) -> Result<std::vector<Address>> {
        if (name == "hung.example") released.wait();
        return List({"198.18.0.2"});
      },
      2);
  ASSERT_TRUE(threads) << threads.error().text();
  (*threads)->Ask({"hung.example", "a.example"});
  // Readable although hung.example was asked first and is still waiting.
  ASSERT_TRUE(Readable((*threads)->fd(), std::chrono::seconds(10)));
  const std::vector<LookupAnswer> answers = (*threads)->TakeAnswers();
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0].name, "a.example");
  // The reset is timed while hung.example still waits. Joining its thread there would never
  // return, because the promise is fulfilled only afterwards.
  const auto before = std::chrono::steady_clock::now();
  threads->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  release->set_value();  // the hung thread ends by itself, answering no one
}

// What a name server says, changed by the test while the lookup threads ask it.
class FakeNames {
 public:
  // Replaces the whole list for the name; lookups that start later see the new one.
  void Set(const std::string& name, std::vector<Address> addresses) {
    const std::lock_guard lock(mutex_);
    names_[name] = std::move(addresses);
  }
  // The list is copied into the result while the lock is held, so a later Set cannot change it
  // under the thread that asked.
  Result<std::vector<Address>> LookUp(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto found = names_.find(name);
    if (found == names_.end()) return Fail("lookup " + name + ": no such host");
    return found->second;
  }

 private:
  // Guards names_, which the test writes while lookup threads read it.
  std::mutex mutex_;
  std::map<std::string, std::vector<Address>> names_;
};

// The sessions as "entry address" lines.
std::vector<std::string> SessionsOf(const TargetResolver& resolver) {
  // Keeps the resolver's order, so comparing these lines checks the order of the sessions as well.
  std::vector<std::string> sessions;
  for (const ResolvedTarget& target : resolver.Sessions().resolved) {
    sessions.push_back(target.spec.entry + " " + target.address.text);
  }
  return sessions;
}

// Updates `resolver` at `now` as the supervisor would on its descriptor until its sessions
// are `wanted`, or the answers stop coming; its sessions then.
std::vector<std::string> UpdatedTo(TargetResolver& resolver, Moment now,
                                   const std::vector<std::string>& wanted) {
  // Sessions are compared before waiting, since answers for several names may come one by one and
  // the wanted state may already be reached. If ten seconds bring nothing, the loop ends and the
  // caller's comparison shows how far it got.
  while (SessionsOf(resolver) != wanted && Readable(resolver.fd(), std::chrono::seconds(10))) {
    resolver.Update(now);
  }
  return SessionsOf(resolver);
}

TEST(TargetResolver, FollowsTheNamesOnThePeriodAndAtOnceWhenAsked) {
  // Shared with the lookup function, which runs on other threads and so must hold its own
  // reference.
  auto fake = std::make_shared<FakeNames>();
  fake->Set("host.test", List({"198.18.0.2"}));
  fake->Set("mesh.test", List({"198.18.0.1", "198.18.0.2", "198.18.0.3"}));
  auto resolver = TargetResolver::Start(
      seconds(60), [fake](const std::string& name) { return fake->LookUp(name); },
      [] { return List({"198.18.0.1"}); });
  ASSERT_TRUE(resolver) << resolver.error().text();
  TargetResolver& names = **resolver;
  names.SetTargets({Spec("198.18.0.9"), Spec("host.test"), Spec("dns:mesh.test")}, kStart);
  // The literal at once; the names once answered.
  EXPECT_EQ(SessionsOf(names), (std::vector<std::string>{"198.18.0.9 198.18.0.9"}));
  // Both names are still pending: SetTargets asks for them without waiting, and only Update takes
  // answers in.
  EXPECT_EQ(names.Sessions().unresolved.size(), 2U);
  const std::vector<std::string> first = {"198.18.0.9 198.18.0.9", "host.test 198.18.0.2",
                                          "dns:mesh.test 198.18.0.2", "dns:mesh.test 198.18.0.3"};
  EXPECT_EQ(UpdatedTo(names, kStart, first), first);
  // Both names were answered at the start, so they fall due together 60 seconds later.
  EXPECT_EQ(names.NextDeadline(), kStart + seconds(60));

  // Changed records are seen at the period, not before.
  fake->Set("host.test", List({"198.18.0.5"}));
  fake->Set("mesh.test", List({"198.18.0.1", "198.18.0.3", "198.18.0.4"}));
  EXPECT_FALSE(names.Update(kStart + seconds(59)));
  // A short wait, to show that the early Update sent no lookup whose answer could still arrive.
  EXPECT_FALSE(Readable(names.fd(), std::chrono::milliseconds(100)));
  // False because asking changes no session; the old addresses serve until the answers are taken
  // in.
  EXPECT_FALSE(names.Update(kStart + seconds(60)));  // asks
  const std::vector<std::string> second = {"198.18.0.9 198.18.0.9", "host.test 198.18.0.5",
                                           "dns:mesh.test 198.18.0.3", "dns:mesh.test 198.18.0.4"};
  EXPECT_EQ(UpdatedTo(names, kStart + seconds(60), second), second);

  // At SIGHUP, at once.
  fake->Set("host.test", List({"198.18.0.6"}));
  // Without this the names would not be due before second 120, a period after their last answers.
  names.ResolveAgain(kStart + seconds(70));
  const std::vector<std::string> third = {"198.18.0.9 198.18.0.9", "host.test 198.18.0.6",
                                          "dns:mesh.test 198.18.0.3", "dns:mesh.test 198.18.0.4"};
  EXPECT_EQ(UpdatedTo(names, kStart + seconds(70), third), third);

  // A reload that drops a name stops its sessions.
  names.SetTargets({Spec("host.test")}, kStart + seconds(80));
  // The address found earlier serves at once, with no new lookup for the name that stays.
  EXPECT_EQ(SessionsOf(names), (std::vector<std::string>{"host.test 198.18.0.6"}));
}

TEST(OwnAddresses, HoldsTheLoopbackAddress) {
  // Reads the addresses of the machine the test runs on, and so relies on its loopback interface
  // being up.
  const std::vector<Address> own = OwnAddresses();
  EXPECT_TRUE(std::ranges::any_of(own, [](const Address& a) { return a.text == "127.0.0.1"; }))
      << testing::PrintToString(Texts(own));
}

// LookUpAll in a child that sees its own hosts file and a name service of files alone, so
// that nothing asks a name server; what it found, one line per name.
std::string LookUpAllUnder(const std::string& hosts, const std::vector<std::string>& names) {
  const std::string dir = ::testing::TempDir();
  const std::string hosts_path = dir + "/resolver_test_hosts";
  const std::string nsswitch_path = dir + "/resolver_test_nsswitch";
  // Each temporary stream is flushed and closed at the end of its statement, so both files are
  // complete before the child mounts them.
  std::ofstream(hosts_path) << hosts;
  std::ofstream(nsswitch_path) << "hosts: files\n";
  int ends[2] = {-1, -1};
  // The texts in parentheses match no expected output, so a broken setup fails the comparison and
  // says why.
  if (pipe(ends) != 0) return "(no pipe)";
  // A child, so that the changed mounts and whatever the C library has read from them end with it
  // and do not reach the other tests.
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    // The order matters: the binds come only after the private namespace is entered, or they would
    // cover the machine's own /etc/hosts. If entering fails, neither mount is tried.
    if (!EnterPrivateMountNamespace().empty() ||
        mount(hosts_path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(nsswitch_path.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      _exit(1);
    std::string out;
    for (const std::string& name : names) {
      const auto found = LookUpAll(name);
      if (!found) {
        // A failed lookup takes one line too, so the output has a line per name in the order
        // asked.
        out += found.error().text() + "\n";
        continue;
      }
      // In the order of the C library's sort by destination, which this machine's routes decide.
      std::vector<std::string> texts = Texts(*found);
      std::ranges::sort(texts);
      for (const std::string& text : texts) out += text + " ";
      out += "\n";
    }
    // _exit rather than exit or a return: the child must not run the parent's exit handlers, flush
    // its copied output buffers or go on with the remaining tests.
    _exit(write(ends[1], out.data(), out.size()) < 0 ? 1 : 0);
  }
  // The parent's copy of the writing end must go, or the read below would never see the end of the
  // data.
  close(ends[1]);
  std::string out;
  std::array<char, 4096> buffer{};
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe
  // while the parent waits for it to exit.
  for (ssize_t got; (got = read(ends[0], buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return out;
}

TEST(LookUpAll, FindsEveryAddressOfANameOnce) {
  // Binding files over /etc needs privileges that an ordinary test run may lack; the test is then
  // skipped, not failed.
  if (const std::string missing = MissingMountPrivilege(); !missing.empty())
    GTEST_SKIP() << missing << ": binds a hosts file over /etc/hosts";
  const std::string hosts =
      "198.18.0.1 mesh.test\n198.18.0.2 mesh.test\nfd00::3 mesh.test\n198.18.0.1 mesh.test\n"
      "198.18.0.9 other.test\n";
  // Each address is followed by a space, the last one too, hence the space before the line ends.
  EXPECT_EQ(LookUpAllUnder(hosts, {"mesh.test", "other.test", "absent.test"}),
            "198.18.0.1 198.18.0.2 fd00::3 \n198.18.0.9 \nlookup absent.test: no such host\n");
}

}  // namespace
}  // namespace echoprobe::exporter
