#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "netfilter/metadata.h"

struct nfgenmsg;

namespace netfilter::detail {

/// One packet message's content, pointing into the received bytes.
struct PacketMessage {
  std::uint32_t id = 0;
  Metadata metadata;
  std::span<const std::uint8_t> payload;
};

/// Reads a packet message's attributes, the bytes that follow its nfgenmsg.
/// Every attribute is checked against its own length and the message's: a
/// short or overlong one is skipped, never read past. Empty without a whole
/// packet header, which carries the id the verdict must name. Of an
/// attribute that comes more than once the last counts, as with
/// libnetfilter_queue's accessors: a cut packet header after a whole one
/// leaves no id.
std::optional<PacketMessage> ParsePacketAttributes(std::span<const std::uint8_t> attributes);

/// A packet message's id and payload alone.
struct PacketPayload {
  std::uint32_t id = 0;
  std::span<const std::uint8_t> payload;
};

/// Reads only what ParsePacketAttributes reads of the packet header's id and
/// of the payload, by the same rules, and nothing else: for a reader that
/// wants no metadata, far cheaper.
std::optional<PacketPayload> ParsePacketPayload(std::span<const std::uint8_t> attributes);

/// The attribute bytes of the message whose nfgenmsg the library passed to
/// a queue's callback. The library hands over a pointer into the received
/// buffer right after the message's netlink header, whose length it has
/// checked against what was received.
std::span<const std::uint8_t> AttributesOf(const nfgenmsg* message);

}  // namespace netfilter::detail
