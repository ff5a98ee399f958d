/*
 * Decodes the attributes of a queued packet's netlink message. AttributesOf finds the attribute
 * bytes behind an nfgenmsg; a parser then walks them with ForEachAttribute, the full one passing
 * each to Store, the short one picking out id and payload. Both give a result only if the last
 * packet header seen was whole. The payload stays a view into the received buffer and is valid
 * only as long as that is, while conntrack, link-layer header and security context bytes are
 * copied out.
 */
#include "netfilter/core/attributes.h"

#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

namespace netfilter::detail {
namespace {

// Built byte by byte, so `p` needs no alignment and the host's byte order plays no part: 00 00 01
// 02 gives 258. The caller must have checked that four bytes are there.
std::uint32_t Big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t Big64(const std::uint8_t* p) { return (std::uint64_t{Big32(p)} << 32) | Big32(p + 4); }

// Newer than libnetfilter_queue's copy of the kernel's header.
constexpr std::uint16_t kVlan = 19;
constexpr std::uint16_t kL2Header = 20;
constexpr std::uint16_t kPriority = 21;
// These two number the attributes nested inside kVlan. The message's own types reuse such small
// numbers, so they may be matched only in VlanOf.
constexpr std::uint16_t kVlanProtocol = 1;
constexpr std::uint16_t kVlanTci = 2;

/// A 16-bit attribute's value, if it is long enough.
std::optional<std::uint16_t> Half(std::span<const std::uint8_t> value) {
  // Network order: 81 00 gives 0x8100. Bytes past the second are ignored.
  return value.size() >= 2 ? std::optional(static_cast<std::uint16_t>((value[0] << 8) | value[1])) : std::nullopt;
}

/// The nested VLAN attribute: a tag only with both its protocol and its TCI.
std::optional<VlanTag> VlanOf(std::span<const std::uint8_t> nested) {
  std::optional<std::uint16_t> protocol;
  std::optional<std::uint16_t> tci;
  ForEachAttribute(nested, kQueueTypeMask, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type == kVlanProtocol) {
      protocol = Half(value);
    } else if (type == kVlanTci) {
      tci = Half(value);
    }
  });
  // A repeated part overwrites the earlier one even when it is too short, so a cut TCI after a
  // whole one leaves no tag.
  if (!protocol || !tci) {
    return std::nullopt;
  }
  return VlanTag{*protocol, *tci};
}

/// A 32-bit attribute's value, if it is long enough.
std::optional<std::uint32_t> Word(std::span<const std::uint8_t> value) {
  return value.size() >= 4 ? std::optional(Big32(value.data())) : std::nullopt;
}

/// Whether a packet header attribute's value is whole: packet_id (be32),
/// hw_protocol (be16), hook (u8).
bool WholeHeader(std::span<const std::uint8_t> value) { return value.size() >= 7; }

/// Stores one attribute of a packet message; `header` tells whether the last packet header was whole.
void Store(std::uint16_t type, std::span<const std::uint8_t> value, PacketMessage& message, bool& header) {
  Metadata& meta = message.metadata;
  switch (type) {
    case NFQA_PACKET_HDR:
      // Set anew by each packet header: a cut one after a whole one turns it false, and the parser
      // then drops the message although the id is already stored.
      header = WholeHeader(value);
      if (header) {
        message.id = Big32(value.data());
        meta.hw_protocol = static_cast<std::uint16_t>((value[4] << 8) | value[5]);
        meta.hook = static_cast<Hook>(value[6]);
      }
      break;
    case NFQA_MARK:
      // A value that is too short counts as 0, the same as no mark at all.
      meta.mark = Word(value).value_or(0);
      break;
    case NFQA_TIMESTAMP:
      // sec (be64), usec (be64). A time the clock's nanosecond count cannot
      // hold (from 2^33 s on, past the year 2240) would overflow it: it counts as none.
      if (value.size() >= 16) {
        constexpr std::uint64_t kLatestSecond = std::uint64_t{1} << 33;
        constexpr std::uint64_t kMicrosPerSecond = 1000000;
        const std::uint64_t seconds = Big64(value.data());
        const std::uint64_t micros = Big64(value.data() + 8);
        // Both are compared while still unsigned, so a huge value cannot turn negative in the
        // casts below. A refused time leaves meta.timestamp as it was.
        if (seconds < kLatestSecond && micros < kMicrosPerSecond) {
          const auto since = std::chrono::seconds(static_cast<std::int64_t>(seconds)) +
                             std::chrono::microseconds(static_cast<std::int64_t>(micros));
          meta.timestamp = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
        }
      }
      break;
    case NFQA_IFINDEX_INDEV:
      meta.in_interface = Word(value).value_or(0);
      break;
    case NFQA_IFINDEX_OUTDEV:
      meta.out_interface = Word(value).value_or(0);
      break;
    case NFQA_IFINDEX_PHYSINDEV:
      meta.phys_in_interface = Word(value).value_or(0);
      break;
    case NFQA_IFINDEX_PHYSOUTDEV:
      meta.phys_out_interface = Word(value).value_or(0);
      break;
    case NFQA_HWADDR:
      // hw_addrlen (be16), padding (2), hw_addr[8]
      if (value.size() >= 12) {
        HardwareAddress address;
        const unsigned length = (unsigned{value[0]} << 8) | value[1];
        // The stated length is capped at the room in address.bytes: 6 stays 6, while 300 is cut to
        // that room. The cap comes before the narrowing cast, which would turn 300 into 44.
        address.length = static_cast<std::uint8_t>(std::min<unsigned>(length, address.bytes.size()));
        std::memcpy(address.bytes.data(), value.data() + 4, address.length);
        meta.hw_address = address;
      }
      break;
    case NFQA_PAYLOAD:
      message.payload = value;
      break;
    case NFQA_CT:
      // Copied undecoded, in the form ParseConntrack takes.
      meta.conntrack.assign(value.begin(), value.end());
      break;
    case NFQA_CT_INFO:
      // Stays optional, unlike the mark: StateOf takes 0 as a state of its own, so a missing value
      // must not look like 0.
      meta.conntrack_info = Word(value);
      break;
    case NFQA_CAP_LEN:
      meta.original_length = Word(value);
      break;
    case NFQA_SKB_INFO:
      if (const auto info = Word(value)) {
        meta.gso = (*info & NFQA_SKB_GSO) != 0;
        meta.checksum_not_ready = (*info & NFQA_SKB_CSUMNOTREADY) != 0;
        meta.checksum_not_verified = (*info & NFQA_SKB_CSUM_NOTVERIFIED) != 0;
      }
      break;
    case NFQA_UID:
      meta.uid = Word(value);
      break;
    case NFQA_GID:
      meta.gid = Word(value);
      break;
    case NFQA_SECCTX: {
      // The kernel counts the terminating NUL in the length.
      std::size_t length = value.size();
      // Takes off all NULs at the end, not just one: "abc" and its NUL come as 4 bytes and give 3,
      // and a value of NULs alone gives an empty string.
      while (length > 0 && value[length - 1] == 0) {
        --length;
      }
      meta.security_context.assign(reinterpret_cast<const char*>(value.data()), length);
      break;
    }
    case kVlan:
      meta.vlan = VlanOf(value);
      break;
    case kL2Header:
      meta.l2_header.assign(value.begin(), value.end());
      break;
    case kPriority:
      meta.priority = Word(value);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<PacketMessage> ParsePacketAttributes(std::span<const std::uint8_t> attributes) {
  PacketMessage message;
  bool header = false;
  // The walk ends at the first malformed attribute, but what was stored before it counts: a whole
  // packet header ahead of it still yields a message.
  ForEachAttribute(attributes, kQueueTypeMask, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    Store(type, value, message, header);
  });
  if (!header) {
    return std::nullopt;
  }
  return message;
}

std::optional<PacketPayload> ParsePacketPayload(std::span<const std::uint8_t> attributes) {
  PacketPayload packet;
  bool header = false;
  // Must keep to Store's rules for these two types, so that both parsers agree on which messages
  // have an id and what their payload is.
  ForEachAttribute(attributes, kQueueTypeMask, [&](std::uint16_t type, std::span<const std::uint8_t> value) {
    if (type == NFQA_PACKET_HDR) {
      header = WholeHeader(value);
      if (header) {
        packet.id = Big32(value.data());
      }
    } else if (type == NFQA_PAYLOAD) {
      packet.payload = value;
    }
  });
  if (!header) {
    return std::nullopt;
  }
  return packet;
}

std::span<const std::uint8_t> AttributesOf(const nfgenmsg* message) {
  const auto* start = reinterpret_cast<const std::uint8_t*>(message);
  nlmsghdr header{};
  // The netlink header lies directly before `message`, so this is valid only for a pointer into a
  // received buffer, never for an nfgenmsg standing alone.
  std::memcpy(&header, start - NLMSG_HDRLEN, sizeof header);
  const std::size_t before = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  // Without this check the unsigned subtraction below would wrap to a huge size. With a 16-byte
  // netlink header and a 4-byte nfgenmsg, a length of 60 leaves 40 bytes of attributes, and one of
  // 20 leaves none.
  if (header.nlmsg_len < before) {
    return {};
  }
  return {start + NLMSG_ALIGN(sizeof(nfgenmsg)), header.nlmsg_len - before};
}

}  // namespace netfilter::detail
