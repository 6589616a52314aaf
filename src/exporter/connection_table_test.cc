/*
 * Drives the connection table with made-up descriptors and hand-set times, so no socket is opened
 * and no test waits. The cases admit connections, move some between busy and idle, and check which
 * descriptors are to be shed and how many still count. The head deadline is five seconds
 * throughout.
 */
#include "exporter/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace echoprobe::exporter {
namespace {

using std::chrono::seconds;
using Clock = ConnectionTable::Clock;

const Clock::time_point kStart{seconds(1000)};

ConnectionTable Table(int max_connections, int max_per_address) {
  return ConnectionTable({max_connections, max_per_address, seconds(5)});
}

TEST(ConnectionTable, ShedsTheLongestIdleToMakeRoom) {
  ConnectionTable table = Table(3, 3);
  EXPECT_TRUE(table.Admit(10, "a", kStart).admitted);
  EXPECT_TRUE(table.Admit(11, "b", kStart + seconds(1)).admitted);
  EXPECT_TRUE(table.Admit(12, "c", kStart + seconds(2)).admitted);
  table.Busy(10);  // a scraper with its request in: never shed
  // Descriptor 10 has the earliest time but is busy, so 11, idle since one second after the start,
  // goes rather than 12.
  const auto admission = table.Admit(13, "d", kStart + seconds(3));
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.shed, std::vector<int>{11});
  EXPECT_EQ(table.size(), 3);
  // The shed one closes later; it no longer counts.
  table.Closed(11);
  EXPECT_EQ(table.size(), 3);
}

TEST(ConnectionTable, RefusesOnlyWhenEveryConnectionIsBusy) {
  ConnectionTable table = Table(2, 2);
  table.Admit(10, "a", kStart);
  table.Admit(11, "a", kStart);
  table.Busy(10);
  table.Busy(11);
  const auto admission = table.Admit(12, "b", kStart);
  EXPECT_FALSE(admission.admitted);
  EXPECT_TRUE(admission.shed.empty());
  // With 11 idle again, the newcomer refused above gets its place.
  table.Idle(11, kStart + seconds(1));
  EXPECT_EQ(table.Admit(12, "b", kStart + seconds(1)).shed, std::vector<int>{11});
}

TEST(ConnectionTable, AnAddressAtItsCapShedsItsOwnOldest) {
  ConnectionTable table = Table(10, 2);
  table.Admit(10, "scraper", kStart);
  table.Admit(20, "idler", kStart + seconds(1));
  table.Admit(21, "idler", kStart + seconds(2));
  // Three connections are far below the total cap of 10; only this address's cap of 2 is reached.
  const auto admission = table.Admit(22, "idler", kStart + seconds(3));
  EXPECT_TRUE(admission.admitted);
  EXPECT_EQ(admission.shed, std::vector<int>{20});  // not the older connection of another
}

TEST(ConnectionTable, ExpiresIdleConnectionsAtTheirHeadDeadline) {
  ConnectionTable table = Table(10, 10);
  table.Admit(10, "a", kStart);
  table.Admit(11, "a", kStart + seconds(2));
  table.Admit(12, "a", kStart);
  table.Busy(12);
  EXPECT_TRUE(table.Expired(kStart + seconds(4)).empty());
  // The deadline is inclusive: 10 has waited exactly five seconds, 11 only three, and 12 is busy.
  EXPECT_EQ(table.Expired(kStart + seconds(5)), std::vector<int>{10});
  // Once expired, not again; an answered request starts its wait anew.
  table.Idle(12, kStart + seconds(5));
  // 11 has waited from second 2 to 7, but 12 only since 5, so its turn comes at 10.
  EXPECT_EQ(table.Expired(kStart + seconds(7)), std::vector<int>{11});
  EXPECT_EQ(table.Expired(kStart + seconds(10)), std::vector<int>{12});
  EXPECT_EQ(table.size(), 0);
}

TEST(ConnectionTable, AReusedDescriptorStartsAfresh) {
  ConnectionTable table = Table(10, 10);
  table.Admit(10, "a", kStart);
  table.Closed(10);
  table.Admit(10, "b", kStart + seconds(1));
  EXPECT_EQ(table.size(), 1);
  // The table still holds 10 for "b"; Admit drops that entry first, or the count would reach 2.
  table.Admit(10, "c", kStart + seconds(2));  // closed without a word
  EXPECT_EQ(table.size(), 1);
}

}  // namespace
}  // namespace echoprobe::exporter
