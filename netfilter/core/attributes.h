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
/// packet header, which carries the id the verdict must name.
std::optional<PacketMessage> ParsePacketAttributes(std::span<const std::uint8_t> attributes);

/// The attribute bytes of the message whose nfgenmsg the library passed to
/// a queue's callback. The library hands over a pointer into the received
/// buffer right after the message's netlink header, whose length it has
/// checked against what was received.
std::span<const std::uint8_t> AttributesOf(const nfgenmsg* message);

}  // namespace netfilter::detail
