#include "exporter/prober_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/int128.h"
#include "echo/random_source.h"
#include "echo/session_core.h"

namespace echoprobe::exporter {
namespace {

// The interval's bounds, in nanoseconds: anything outside is refused as malformed.
constexpr std::int64_t kShortestInterval = 10'000'000;
constexpr std::int64_t kLongestInterval = 3'600'000'000'000;
constexpr std::size_t kIdentifiers = 65536;
// Echo data: the core's send time and UUID at the least, an IPv4 datagram's room at the most.
constexpr std::uint32_t kLeastPayload = kEchoMessageSize - 8;
constexpr std::uint32_t kMostPayload = 65507;

std::size_t IndexOf(Family family) { return family == Family::kIPv4 ? 0 : 1; }

std::optional<Family> FamilyOf(std::uint8_t number) {
  if (number == 4) return Family::kIPv4;
  if (number == 6) return Family::kIPv6;
  return std::nullopt;
}

PeerAddress PeerOf(const Command& command, Family family) {
  PeerAddress peer{};
  if (family == Family::kIPv4) {
    peer.ipv4.sin_family = AF_INET;
    std::memcpy(&peer.ipv4.sin_addr, command.address, sizeof peer.ipv4.sin_addr);
  } else {
    peer.ipv6.sin6_family = AF_INET6;
    std::memcpy(&peer.ipv6.sin6_addr, command.address, sizeof peer.ipv6.sin6_addr);
    peer.ipv6.sin6_scope_id = command.scope_id;
  }
  return peer;
}

}  // namespace

std::int64_t SpreadPhase(std::uint32_t target, std::int64_t interval) {
  // 2^32 / golden ratio, odd: multiples of it modulo 2^32 are a low-discrepancy sequence.
  constexpr std::uint32_t kGoldenStep = 2654435769U;
  const std::uint32_t fraction = target * kGoldenStep;
  // 2^32 * 2^42 (the longest interval) fits 128 bits, and the product over 2^32 an int64.
  const Uint128 product = Uint128(fraction) * Uint128(static_cast<std::uint64_t>(interval));
  return static_cast<std::int64_t>(product >> 32);
}

// One target's session.
struct ProberEngine::Session {
  Session(const Command& command, Family in, std::uint16_t identifier, RandomSource& random)
      : target(command.target),
        family(in),
        peer(PeerOf(command, in)),
        interval(command.interval),
        message_size(8 + std::max(command.payload_size, kLeastPayload)),
        has_source(command.has_source != 0),
        core(in, identifier, NewTrackingUuid(random), random) {
    std::memcpy(source.data(), command.source, source.size());
  }

  std::uint32_t target;
  Family family;
  PeerAddress peer;
  std::int64_t interval;
  std::uint32_t message_size;
  bool has_source;
  std::array<std::uint8_t, 16> source{};
  std::int64_t next_send = 0;
  std::int64_t tried = 0;         // requests written or failed to write
  std::int64_t last_sent_at = 0;  // the wall clock's reading in the newest request
  SessionCore core;
};

ProberEngine::ProberEngine(RandomSource& random, std::array<int, 2> socket_errors)
    : random_(random), socket_errors_(socket_errors) {
  for (auto& slots : slot_of_identifier_) slots.assign(kIdentifiers, kNoSlot);
  // Identifiers start at a random place, as the probe's do, so that a restarted prober does
  // not take the numbers its last life's replies still carry.
  std::array<std::uint8_t, 4> bytes{};
  random_.Fill(bytes);
  next_identifier_ = {static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]),
                      static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3])};
}

ProberEngine::~ProberEngine() = default;

bool ProberEngine::Apply(const Command& command, std::int64_t now) {
  switch (command.kind) {
    case CommandKind::kAdd: {
      const std::optional<Family> family = FamilyOf(command.family);
      if (!family || command.interval < kShortestInterval || command.interval > kLongestInterval ||
          command.target == kAllTargets || command.payload_size > kMostPayload ||
          command.has_source > 1)
        return false;
      Add(command, *family, now);
      return true;
    }
    case CommandKind::kRemove:
      Remove(command.target);
      return true;
  }
  return false;
}

void ProberEngine::Add(const Command& command, Family family, std::int64_t now) {
  Remove(command.target);
  if (const int error = socket_errors_[IndexOf(family)]; error != 0) {
    Write(command.target, RecordKind::kSocketMissing, 0, static_cast<std::uint16_t>(error));
    return;
  }
  const auto identifier = TakeIdentifier(family);
  if (!identifier) {
    Write(command.target, RecordKind::kSocketMissing, 0, EADDRINUSE);
    return;
  }
  std::uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(sessions_.size());
    sessions_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  sessions_[slot] = std::make_unique<Session>(command, family, *identifier, random_);
  largest_message_ = std::max<std::size_t>(largest_message_, sessions_[slot]->message_size);
  sessions_[slot]->next_send = now + SpreadPhase(command.target, command.interval);
  slot_of_identifier_[IndexOf(family)][*identifier] = slot;
  slot_of_target_[command.target] = slot;
  Schedule(slot);
}

void ProberEngine::Remove(std::uint32_t target) {
  const auto found = slot_of_target_.find(target);
  if (found == slot_of_target_.end()) return;
  const std::uint32_t slot = found->second;
  const Session& session = *sessions_[slot];
  slot_of_identifier_[IndexOf(session.family)][session.core.identifier()] = kNoSlot;
  sessions_[slot].reset();
  free_slots_.push_back(slot);
  slot_of_target_.erase(found);
}

std::optional<std::uint16_t> ProberEngine::TakeIdentifier(Family family) {
  std::vector<std::uint32_t>& slots = slot_of_identifier_[IndexOf(family)];
  std::uint16_t& next = next_identifier_[IndexOf(family)];
  for (std::size_t tries = 0; tries < kIdentifiers; ++tries) {
    const std::uint16_t identifier = next++;
    if (slots[identifier] == kNoSlot) return identifier;
  }
  return std::nullopt;
}

void ProberEngine::Schedule(std::uint32_t slot) {
  const Session& session = *sessions_[slot];
  schedule_.push_back({session.next_send, slot, session.target});
  std::ranges::push_heap(schedule_, std::greater<>());
}

std::optional<std::int64_t> ProberEngine::NextSend() const {
  if (schedule_.empty()) return std::nullopt;
  return schedule_.front().at;
}

void ProberEngine::SendDue(std::int64_t now, std::int64_t wall_now, RequestWriter& writer) {
  while (!schedule_.empty() && schedule_.front().at <= now) {
    const Due due = schedule_.front();
    std::ranges::pop_heap(schedule_, std::greater<>());
    schedule_.pop_back();
    Session* session = sessions_[due.slot].get();
    // An entry left by a session that ended, or by one that took its slot since.
    if (session == nullptr || session->target != due.target || session->next_send != due.at)
      continue;
    SendOne(*session, wall_now, writer);
    std::int64_t next = due.at + session->interval;
    if (next <= now) next += ((now - next) / session->interval + 1) * session->interval;
    session->next_send = next;
    Schedule(due.slot);
  }
}

void ProberEngine::SendOne(Session& session, std::int64_t wall_now, RequestWriter& writer) {
  const EchoMessage request = session.core.BuildRequest(wall_now);
  std::span<const std::uint8_t> message = request;
  if (session.message_size > request.size()) {
    // The data past the core's is zeros, which leave the IPv4 checksum as it is.
    message_.assign(session.message_size, 0);
    std::copy(request.begin(), request.end(), message_.begin());
    message = message_;
  }
  const int error = writer.Write(session.family, session.peer,
                                 session.has_source ? session.source.data() : nullptr, message);
  ++session.tried;
  if (error == 0) {
    // A failed write is not recorded in the core, so the same number goes out next time.
    session.core.OnSent();
    session.last_sent_at = wall_now;
    Write(session.target, RecordKind::kSent, session.tried);
  } else {
    Write(session.target, RecordKind::kSendFailed, session.tried,
          static_cast<std::uint16_t>(error));
  }
}

void ProberEngine::OnMessage(Family family, std::span<const std::uint8_t> message,
                             std::int64_t receive_time) {
  if (message.size() < 8) return;
  const std::uint16_t identifier = static_cast<std::uint16_t>(message[4] << 8 | message[5]);
  const std::uint32_t slot = slot_of_identifier_[IndexOf(family)][identifier];
  if (slot == kNoSlot) return;
  Session& session = *sessions_[slot];
  const std::int64_t duplicates = session.core.duplicates();
  const auto reply = session.core.OnMessage(message, receive_time);
  if (reply) {
    // Late: the request after this one had gone out before the reply arrived, by the
    // kernel's time stamp, however much later the reply is read.
    const auto newer =
        static_cast<std::uint16_t>(session.core.next_sequence() - 1 - reply->sequence);
    const bool late = newer > 1 || (newer == 1 && receive_time >= session.last_sent_at);
    Write(session.target, RecordKind::kReply, reply->round_trip, 0, late ? kLateFlag : 0);
  } else if (session.core.duplicates() != duplicates) {
    Write(session.target, RecordKind::kDuplicate, session.core.duplicates());
  }
}

void ProberEngine::Write(std::uint32_t target, RecordKind kind, std::int64_t value,
                         std::uint16_t code, std::uint8_t flags) {
  records_.push_back(Record{target, kind, flags, code, value});
}

}  // namespace echoprobe::exporter
