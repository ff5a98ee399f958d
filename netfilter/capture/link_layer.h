#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netfilter/capture/record.h"

namespace netfilter::detail {

/// What a frame holds, as its link-layer header says.
enum class FrameKind : std::uint8_t {
  /// An IPv4 or IPv6 packet, at IpLayer::offset.
  kIp,
  /// Something else: ARP, LLC, another protocol.
  kNotIp,
  /// Cut short before its IP layer begins.
  kCutShort,
};

/// Where a frame's IP layer begins, and what its link-layer header says.
struct IpLayer {
  FrameKind kind = FrameKind::kNotIp;
  /// The IP layer's first byte in the frame.
  std::size_t offset = 0;
  /// 0x0800 for IPv4, 0x86DD for IPv6, as the header (or raw IP's version) says.
  std::uint16_t hw_protocol = 0;
  /// The direction a Linux cooked header gives (its packet type); else unknown.
  Direction direction = Direction::kUnknown;
};

/// Whether StripToIp knows frames of `link_type`, a DLT_ value as
/// pcap_datalink gives it: DLT_EN10MB (Ethernet, with 802.1Q and 802.1ad
/// tags), DLT_LINUX_SLL and DLT_LINUX_SLL2 (Linux cooked v1 and v2),
/// DLT_RAW, DLT_IPV4 and DLT_IPV6 (raw IP), DLT_NULL and DLT_LOOP (BSD
/// loopback framing, DLT_NULL's family in either byte order).
bool CanStrip(int link_type);

/// Finds the IP layer of `frame`, of link type `link_type` (one CanStrip
/// knows, else the frame reads as not IP). Reads nothing outside `frame`.
IpLayer StripToIp(int link_type, std::span<const std::uint8_t> frame);

}  // namespace netfilter::detail
