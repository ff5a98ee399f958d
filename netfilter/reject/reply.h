#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/decision.h"

namespace netfilter::detail {

/// What a reply takes from the network namespace it is sent in.
struct ReplyContext {
  /// The IPv4 TTL and the IPv6 hop limit of what the namespace sends.
  std::uint8_t ttl = 64;
  std::uint8_t hop_limit = 64;
  /// The namespace's IPv4 directed broadcast addresses, each as its four
  /// bytes read in network order; none when null.
  std::shared_ptr<const std::vector<std::uint32_t>> broadcasts{};
};

/// A reply to a rejected packet, ready for a raw socket.
struct Reply {
  /// What it is: kPortUnreachable where a reset was asked for a packet that is not TCP.
  RejectWith kind = RejectWith::kPortUnreachable;
  bool ipv6 = false;
  /// Where it goes, the packet's source: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> destination{};
  /// The whole reply from its IP header on, lengths and checksums filled in.
  std::vector<std::uint8_t> bytes{};
};

/// The reply the kernel's REJECT target would send `with` to `packet`, its
/// bytes from the network header on (IPv4 or IPv6 by the version nibble),
/// possibly cut short by the copy range:
/// - a TCP reset from the packet's destination port to its source port:
///   for a segment with ACK, sequence number its acknowledgment number and
///   RST alone; else sequence number 0, acknowledgment its sequence number
///   plus its data length, SYN and FIN, and RST|ACK; no options, window 0;
/// - an ICMP destination unreachable quoting the packet from its IP header
///   on as far as 576 bytes of reply allow (ICMPv6: 1280), and as far as it
///   was copied.
/// None when the kernel's target would send none: to an ICMP error or an
/// ICMPv6 error message, a TCP reset, a packet to or from a broadcast,
/// multicast or unspecified address (0.0.0.0/8, 224.0.0.0/4, 240.0.0.0/4,
/// `context`'s broadcasts; ::, ff00::/8, IPv4-mapped), a fragment other than
/// the first. None either when the copied bytes lack what the reply needs:
/// the IP header and the headers up to the transport layer, the whole TCP
/// header for a reset (and an IP length that says how much data follows
/// it), the first 8 bytes of the transport layer (or all of it, if shorter)
/// for an ICMP reply, which hold what the sender's stack matches the error
/// against. Any bytes are safe; nothing throws.
std::optional<Reply> BuildReply(std::span<const std::uint8_t> packet, RejectWith with,
                                const ReplyContext& context) noexcept;

}  // namespace netfilter::detail
