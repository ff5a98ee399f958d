#include "netfilter/capture/link_layer.h"

#include <pcap/dlt.h>

namespace netfilter::detail {
namespace {

constexpr std::uint16_t kIpv4 = 0x0800;
constexpr std::uint16_t kIpv6 = 0x86DD;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kCookedHeader = 16;
constexpr std::size_t kCooked2Header = 20;
constexpr std::size_t kTag = 4;
constexpr std::size_t kLoopbackHeader = 4;

std::uint16_t Big16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

std::uint32_t Big32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{Big16(bytes, 0)} << 16U) | Big16(bytes, 2);
}

std::uint32_t Little32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[3]} << 24U) | (std::uint32_t{bytes[2]} << 16U) | (std::uint32_t{bytes[1]} << 8U) |
         bytes[0];
}

/// The IP layer after a link-layer header of `header` bytes whose last
/// word is the EtherType `type`, past any VLAN tags that follow it.
IpLayer AfterEtherType(std::span<const std::uint8_t> frame, std::size_t header, std::uint16_t type) {
  // 802.1Q, 802.1ad and the 0x9100 that stacked tags used before 802.1ad.
  while (type == 0x8100 || type == 0x88A8 || type == 0x9100) {
    if (frame.size() < header + kTag) {
      return {.kind = FrameKind::kCutShort};
    }
    type = Big16(frame, header + 2);
    header += kTag;
  }
  if (type != kIpv4 && type != kIpv6) {
    return {.kind = FrameKind::kNotIp};
  }
  if (frame.size() <= header) {
    return {.kind = FrameKind::kCutShort};
  }
  return {.kind = FrameKind::kIp, .offset = header, .hw_protocol = type};
}

/// A Linux cooked header's packet type as a direction: to this host,
/// broadcast, multicast or to another host are inbound; 4 is outgoing.
Direction CookedDirection(std::uint16_t packet_type) {
  if (packet_type <= 3) {
    return Direction::kInbound;
  }
  return packet_type == 4 ? Direction::kOutbound : Direction::kUnknown;
}

IpLayer Whole(std::span<const std::uint8_t> frame, std::uint16_t protocol) {
  if (frame.empty()) {
    return {.kind = FrameKind::kCutShort};
  }
  return {.kind = FrameKind::kIp, .offset = 0, .hw_protocol = protocol};
}

/// A BSD address family as an EtherType: AF_INET is 2 everywhere,
/// AF_INET6 24 (NetBSD, OpenBSD), 28 (FreeBSD) or 30 (Darwin).
IpLayer AfterFamily(std::span<const std::uint8_t> frame, std::uint32_t family) {
  std::uint16_t protocol = 0;
  if (family == 2) {
    protocol = kIpv4;
  } else if (family == 24 || family == 28 || family == 30) {
    protocol = kIpv6;
  } else {
    return {.kind = FrameKind::kNotIp};
  }
  if (frame.size() <= kLoopbackHeader) {
    return {.kind = FrameKind::kCutShort};
  }
  return {.kind = FrameKind::kIp, .offset = kLoopbackHeader, .hw_protocol = protocol};
}

}  // namespace

bool CanStrip(int link_type) {
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

IpLayer StripToIp(int link_type, std::span<const std::uint8_t> frame) {
  switch (link_type) {
    case DLT_EN10MB:
      if (frame.size() < kEthernetHeader) {
        return {.kind = FrameKind::kCutShort};
      }
      return AfterEtherType(frame, kEthernetHeader, Big16(frame, 12));
    case DLT_LINUX_SLL: {
      if (frame.size() < kCookedHeader) {
        return {.kind = FrameKind::kCutShort};
      }
      IpLayer ip = AfterEtherType(frame, kCookedHeader, Big16(frame, 14));
      ip.direction = CookedDirection(Big16(frame, 0));
      return ip;
    }
    case DLT_LINUX_SLL2: {
      if (frame.size() < kCooked2Header) {
        return {.kind = FrameKind::kCutShort};
      }
      IpLayer ip = AfterEtherType(frame, kCooked2Header, Big16(frame, 0));
      ip.direction = CookedDirection(frame[10]);
      return ip;
    }
    case DLT_RAW:
      if (frame.empty()) {
        return {.kind = FrameKind::kCutShort};
      }
      switch (frame[0] >> 4U) {
        case 4:
          return Whole(frame, kIpv4);
        case 6:
          return Whole(frame, kIpv6);
        default:
          return {.kind = FrameKind::kNotIp};
      }
    case DLT_IPV4:
      return Whole(frame, kIpv4);
    case DLT_IPV6:
      return Whole(frame, kIpv6);
    case DLT_NULL: {
      if (frame.size() < kLoopbackHeader) {
        return {.kind = FrameKind::kCutShort};
      }
      // In the byte order of the host that wrote it; a family is far below 2^16.
      const std::uint32_t little = Little32(frame);
      return AfterFamily(frame, little <= 0xFFFF ? little : Big32(frame));
    }
    case DLT_LOOP: {
      if (frame.size() < kLoopbackHeader) {
        return {.kind = FrameKind::kCutShort};
      }
      return AfterFamily(frame, Big32(frame));
    }
    default:
      return {.kind = FrameKind::kNotIp};
  }
}

}  // namespace netfilter::detail
