/*
 * Pins the echo message format byte by byte: the checksum against small known inputs, the layout
 * BuildEcho writes, and what ReadEcho makes of full, short and empty messages. CountingUuid and
 * RequestFields supply fixed values in which neighbouring bytes of a field differ, so a swapped or
 * shifted byte fails the comparison. MakeTrackingUuid is checked on its own, bit by bit.
 */
#include "echo/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace echoprobe {
namespace {

TrackingUuid CountingUuid() {
  TrackingUuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(0x10 + i);
  return uuid;
}

EchoFields RequestFields(Family family) {
  EchoFields fields;
  fields.type = EchoRequestType(family);
  fields.identifier = 0x1234;
  fields.sequence = 0x0102;
  fields.send_time = 0x0102030405060708;
  fields.uuid = CountingUuid();
  return fields;
}

TEST(InternetChecksum, MatchesKnownValues) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint16_t checksum;
  };
  // In the first row the words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0; folding the
  // carry 2 back in gives 0xddf2, whose complement is 0x220d. The lone byte 0x01 counts as the
  // word 0x0100.
  const Case cases[] = {
      {"rfc 1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {"empty", {}, 0xffff},
      {"odd length pads with zero", {0x01}, 0xfeff},
      {"carry folds back", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
      {"all ones", {0xff, 0xff}, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InternetChecksum(c.bytes), c.checksum);
  }
}

TEST(BuildEcho, LaysOutIPv4RequestWithChecksum) {
  // Bytes 2 and 3 are the checksum: with them as zero the 16-bit words sum to 0xe40a, whose
  // complement is 0x1bf5.
  const EchoMessage expected = {0x08, 0x00, 0x1b, 0xf5, 0x12, 0x34, 0x01, 0x02,  //
                                0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
                                0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  //
                                0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  const EchoMessage message = BuildEcho(Family::kIPv4, RequestFields(Family::kIPv4));
  EXPECT_EQ(message, expected);
  // A message carrying its own checksum sums to zero.
  EXPECT_EQ(InternetChecksum(message), 0);
}

TEST(BuildEcho, LeavesIPv6ChecksumToTheKernel) {
  const EchoMessage message = BuildEcho(Family::kIPv6, RequestFields(Family::kIPv6));
  EXPECT_EQ(message[0], 128);
  EXPECT_EQ(message[1], 0);
  EXPECT_EQ(message[2], 0);
  EXPECT_EQ(message[3], 0);
  EXPECT_EQ(message[4], 0x12);
  EXPECT_EQ(message[7], 0x02);
}

TEST(BuildEcho, WritesNegativeSendTimeAsTwosComplement) {
  EchoFields fields = RequestFields(Family::kIPv4);
  fields.send_time = -2;
  const EchoMessage message = BuildEcho(Family::kIPv4, fields);
  // -2 is 0xfffffffffffffffe, and big-endian order puts its one differing byte last, at offset 15.
  for (int i = 8; i < 15; ++i) EXPECT_EQ(message[i], 0xff) << i;
  EXPECT_EQ(message[15], 0xfe);
  EXPECT_EQ(ReadEcho(message).send_time, -2);
}

TEST(ReadEcho, ReadsBackWhatBuildEchoWrote) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(family == Family::kIPv4 ? "ipv4" : "ipv6");
    const EchoFields fields = RequestFields(family);
    // The message is a temporary that lives until the end of this statement; that is enough,
    // because EchoFields holds the UUID by value and no view of the message.
    const EchoFields read = ReadEcho(BuildEcho(family, fields));
    EXPECT_EQ(read.type, fields.type);
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.identifier, fields.identifier);
    EXPECT_EQ(read.sequence, fields.sequence);
    EXPECT_EQ(read.send_time, fields.send_time);
    EXPECT_EQ(read.uuid, fields.uuid);
  }
}

TEST(ReadEcho, ReadsMissingBytesOfAShortMessageAsZero) {
  const EchoMessage full = BuildEcho(Family::kIPv4, RequestFields(Family::kIPv4));
  // 20 bytes are the 8-byte header, the whole 8-byte send time and the first 4 bytes of the UUID.
  const EchoFields read = ReadEcho(std::span(full).first(20));
  EXPECT_EQ(read.identifier, 0x1234);
  EXPECT_EQ(read.send_time, 0x0102030405060708);
  const TrackingUuid expected = {0x10, 0x11, 0x12, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read.uuid, expected);

  const EchoFields empty = ReadEcho({});
  // Type 0 is also kIcmpEchoReply, so the type alone does not tell an empty message from an IPv4
  // reply; that takes the message's size.
  EXPECT_EQ(empty.type, 0);
  EXPECT_EQ(empty.identifier, 0);
  EXPECT_EQ(empty.uuid, TrackingUuid{});
}

TEST(MakeTrackingUuid, SetsVersionFourAndTheRfc4122Variant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  struct Case {
    const char* name;
    std::array<std::uint8_t, 16> random;
  };
  // The counting input has 0x16 in byte 6 and 0x18 in byte 8, which become 0x46 and 0x98.
  const Case cases[] = {{"zeros", {}}, {"counting", CountingUuid()}, {"ones", ones}};
  for (const auto& [name, random] : cases) {
    SCOPED_TRACE(name);
    const TrackingUuid uuid = MakeTrackingUuid(random);
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 0b10);
    // Every other bit is the random input's.
    EXPECT_EQ(uuid[6] & 0x0f, random[6] & 0x0f);
    EXPECT_EQ(uuid[8] & 0x3f, random[8] & 0x3f);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      if (i != 6 && i != 8) {
        EXPECT_EQ(uuid[i], random[i]) << i;
      }
    }
  }
}

}  // namespace
}  // namespace echoprobe
