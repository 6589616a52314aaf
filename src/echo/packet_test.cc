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
  for (int i = 8; i < 15; ++i) EXPECT_EQ(message[i], 0xff) << i;
  EXPECT_EQ(message[15], 0xfe);
  EXPECT_EQ(ReadEcho(message).send_time, -2);
}

TEST(ReadEcho, ReadsBackWhatBuildEchoWrote) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    const EchoFields fields = RequestFields(family);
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
  const EchoFields read = ReadEcho(std::span(full).first(20));
  EXPECT_EQ(read.identifier, 0x1234);
  EXPECT_EQ(read.send_time, 0x0102030405060708);
  const TrackingUuid expected = {0x10, 0x11, 0x12, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read.uuid, expected);

  const EchoFields empty = ReadEcho({});
  EXPECT_EQ(empty.type, 0);
  EXPECT_EQ(empty.identifier, 0);
  EXPECT_EQ(empty.uuid, TrackingUuid{});
}

TEST(IcmpMessageOf, SkipsTheIPv4HeaderByItsLength) {
  struct Case {
    const char* name;
    std::uint8_t version_and_length;
    std::size_t delivered;
    std::optional<std::size_t> offset;  // where the ICMP message starts, if anywhere
  };
  const Case cases[] = {
      {"plain header", 0x45, 52, 20},
      {"header with options", 0x46, 56, 24},
      {"longest header", 0x4f, 92, 60},
      {"header alone", 0x45, 20, 20},
      {"shorter than its header", 0x4f, 40, std::nullopt},
      {"header length below 20", 0x44, 52, std::nullopt},
      {"not version 4", 0x65, 52, std::nullopt},
      {"shorter than a minimal header", 0x45, 19, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> delivered(c.delivered, 0);
    if (!delivered.empty()) delivered[0] = c.version_and_length;
    const auto message = IcmpMessageOf(Family::kIPv4, delivered);
    ASSERT_EQ(message.has_value(), c.offset.has_value());
    if (!message) continue;
    EXPECT_EQ(message->data(), delivered.data() + *c.offset);
    EXPECT_EQ(message->size(), c.delivered - *c.offset);
  }
}

TEST(IcmpMessageOf, TakesIPv6MessagesWhole) {
  const std::vector<std::uint8_t> delivered(7, 0x45);
  const auto message = IcmpMessageOf(Family::kIPv6, delivered);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data(), delivered.data());
  EXPECT_EQ(message->size(), delivered.size());
  EXPECT_TRUE(IcmpMessageOf(Family::kIPv6, {}));
}

TEST(MakeTrackingUuid, SetsVersionFourAndTheRfc4122Variant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  const std::array<std::uint8_t, 16> patterns[] = {{}, CountingUuid(), ones};
  for (const auto& random : patterns) {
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
