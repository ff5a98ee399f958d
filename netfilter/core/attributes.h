#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "netfilter/metadata.h"

struct nfgenmsg;

namespace netfilter::detail {

/// The bits of an attribute's type that name it, as libnetfilter_queue reads
/// a packet message's: all but the nested flag.
constexpr std::uint16_t kQueueTypeMask = 0x7FFF;

/// Calls `take(type & type_mask, value)` for each netlink attribute in
/// `attributes` that fits them whole; stops at the first that does not.
/// Every attribute is checked against its own length and what is left:
/// none is read past.
template <typename Take>
void ForEachAttribute(std::span<const std::uint8_t> attributes, std::uint16_t type_mask, Take take) {
  constexpr std::size_t kHeader = 4;
  while (attributes.size() >= kHeader) {
    // Netlink attribute headers are in host order; their values in network order.
    std::uint16_t length = 0;
    std::uint16_t type = 0;
    std::memcpy(&length, attributes.data(), sizeof length);
    std::memcpy(&type, attributes.data() + sizeof length, sizeof type);
    if (length < kHeader || length > attributes.size()) {
      break;
    }
    take(static_cast<std::uint16_t>(type & type_mask), attributes.subspan(kHeader, length - kHeader));
    const std::size_t aligned = (std::size_t{length} + 3) & ~std::size_t{3};
    attributes = attributes.subspan(std::min(aligned, attributes.size()));
  }
}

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
