#include "netfilter/reject/reply.h"

#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace netfilter::detail {
namespace {

constexpr std::uint8_t kIcmpProtocol = 1;
constexpr std::uint8_t kTcpProtocol = 6;
constexpr std::uint8_t kIcmpv6Protocol = 58;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kIcmpHeader = 8;
// How long an ICMP error may be, its IP header included: the kernel's
// limits, the least MTU every IPv4 host takes (576) and IPv6's (1280).
constexpr std::size_t kIcmpRoom = 576;
constexpr std::size_t kIcmpv6Room = 1280;
// What of the transport layer an ICMP error quotes at least: the ports (or
// an echo's identifier) the sender's stack matches the error against.
constexpr std::size_t kTransportQuoted = 8;

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpAck = 0x10;

/// A packet's bytes, read only where they are.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool Has(std::size_t at, std::size_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }
  // Each of these only where Has says the bytes are.
  [[nodiscard]] std::uint8_t U8(std::size_t at) const { return bytes_[at]; }
  [[nodiscard]] std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>((bytes_[at] << 8U) | bytes_[at + 1]);
  }
  [[nodiscard]] std::uint32_t U32(std::size_t at) const { return (std::uint32_t{U16(at)} << 16U) | U16(at + 2); }
  [[nodiscard]] std::span<const std::uint8_t> Span(std::size_t at, std::size_t count) const {
    return bytes_.subspan(at, count);
  }
  /// The first `count` bytes (all of them, if there are fewer).
  [[nodiscard]] Reader Head(std::size_t count) const { return Reader(bytes_.first(std::min(count, bytes_.size()))); }

 private:
  std::span<const std::uint8_t> bytes_;
};

/// What the reply needs of a packet's IP headers.
struct Headers {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  /// IPv4's type of service.
  std::uint8_t tos = 0;
  /// The transport layer's protocol and where it starts.
  std::uint8_t protocol = 0;
  std::size_t transport = 0;
  /// The packet's length as its IP header gives it; none where it gives 0
  /// (a GSO aggregate past 64 KiB, or an IPv6 jumbogram).
  std::optional<std::size_t> length{};
};

bool Ipv4Unicast(std::span<const std::uint8_t> address, const ReplyContext& context) {
  // 0.0.0.0/8 "this network", 224.0.0.0/4 multicast, 240.0.0.0/4 reserved and the limited broadcast.
  if (address[0] == 0 || address[0] >= 224) {
    return false;
  }
  std::uint32_t wire = 0;
  std::memcpy(&wire, address.data(), sizeof wire);
  return !context.broadcasts ||
         std::find(context.broadcasts->begin(), context.broadcasts->end(), wire) == context.broadcasts->end();
}

bool Ipv6Unicast(const std::array<std::uint8_t, 16>& address) {
  constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool unspecified = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
  const bool mapped = std::equal(kMapped.begin(), kMapped.end(), address.begin());
  return !unspecified && !mapped && address[0] != 0xFF;
}

std::optional<Headers> ReadIpv4(const Reader& packet, const ReplyContext& context) {
  if (!packet.Has(0, kIpv4Header)) {
    return std::nullopt;
  }
  const std::size_t header = std::size_t{4} * (packet.U8(0) & 0x0FU);
  const std::size_t length = packet.U16(2);
  // Only the first fragment (offset 0) holds the transport header.
  const bool later_fragment = (packet.U16(6) & 0x1FFFU) != 0;
  if (header < kIpv4Header || !packet.Has(0, header) || (length != 0 && length < header) || later_fragment ||
      !Ipv4Unicast(packet.Span(12, 4), context) || !Ipv4Unicast(packet.Span(16, 4), context)) {
    return std::nullopt;
  }
  Headers headers{.tos = packet.U8(1), .protocol = packet.U8(9), .transport = header};
  std::copy_n(packet.Span(12, 4).begin(), 4, headers.source.begin());
  std::copy_n(packet.Span(16, 4).begin(), 4, headers.destination.begin());
  if (length != 0) {
    headers.length = length;
  }
  return headers;
}

std::optional<Headers> ReadIpv6(const Reader& packet) {
  if (!packet.Has(0, kIpv6Header)) {
    return std::nullopt;
  }
  Headers headers{.ipv6 = true};
  std::copy_n(packet.Span(8, 16).begin(), 16, headers.source.begin());
  std::copy_n(packet.Span(24, 16).begin(), 16, headers.destination.begin());
  if (!Ipv6Unicast(headers.source) || !Ipv6Unicast(headers.destination)) {
    return std::nullopt;
  }
  if (const std::size_t payload = packet.U16(4); payload != 0) {
    headers.length = kIpv6Header + payload;
  }
  // The extension headers, as the kernel skips them; each is 8 bytes at
  // least, so the walk ends. One that was not copied leaves the transport
  // layer unknown.
  const Reader within = packet.Head(headers.length.value_or(packet.size()));
  std::uint8_t next = packet.U8(6);
  std::size_t at = kIpv6Header;
  for (;;) {
    constexpr std::uint8_t kHopByHop = 0;
    constexpr std::uint8_t kRouting = 43;
    constexpr std::uint8_t kFragment = 44;
    constexpr std::uint8_t kAuthentication = 51;
    constexpr std::uint8_t kDestination = 60;
    if (next != kHopByHop && next != kRouting && next != kFragment && next != kAuthentication && next != kDestination) {
      break;
    }
    if (!within.Has(at, 8)) {
      return std::nullopt;
    }
    std::size_t size = 8;
    if (next == kFragment) {
      if ((within.U16(at + 2) & 0xFFF8U) != 0) {
        return std::nullopt;
      }
    } else if (next == kAuthentication) {
      size = std::size_t{4} * (within.U8(at + 1) + 2U);
    } else {
      size = std::size_t{8} * (within.U8(at + 1) + 1U);
    }
    next = within.U8(at);
    at += size;
  }
  if (at > within.size()) {
    return std::nullopt;
  }
  headers.protocol = next;
  headers.transport = at;
  return headers;
}

/// Whether an ICMP type is an error (or unknown, which the kernel takes for one).
bool IcmpError(std::uint8_t type) {
  constexpr std::uint8_t kEchoReply = 0;
  constexpr std::uint8_t kEcho = 8;
  // Timestamp, its reply, information request and reply, address mask request and reply.
  constexpr std::uint8_t kFirstQuery = 13;
  constexpr std::uint8_t kLastQuery = 18;
  return type != kEchoReply && type != kEcho && (type < kFirstQuery || type > kLastQuery);
}

/// Whether the packet may be answered at all: not an ICMP error, not a
/// reset, and enough of it copied to tell.
bool Answerable(const Headers& headers, const Reader& packet) {
  const std::size_t at = headers.transport;
  switch (headers.protocol) {
    case kTcpProtocol:
      return packet.Has(at, 14) && (packet.U8(at + 13) & kTcpRst) == 0;
    case kIcmpProtocol:
      return headers.ipv6 || (packet.Has(at, 1) && !IcmpError(packet.U8(at)));
    case kIcmpv6Protocol:
      // Types below 128 are error messages.
      return !headers.ipv6 || (packet.Has(at, 1) && packet.U8(at) >= 128);
    default:
      return true;
  }
}

/// The IP layer of a reply to `headers`: addresses swapped.
Tins::IP Ipv4Layer(const Headers& headers, const ReplyContext& context) {
  std::uint32_t to = 0;
  std::uint32_t from = 0;
  std::memcpy(&to, headers.source.data(), sizeof to);
  std::memcpy(&from, headers.destination.data(), sizeof from);
  Tins::IP ip{Tins::IPv4Address(to), Tins::IPv4Address(from)};
  ip.ttl(context.ttl);
  // 0 lets the kernel choose the id, as it does for its own replies.
  ip.id(0);
  return ip;
}

Tins::IPv6 Ipv6Layer(const Headers& headers, const ReplyContext& context) {
  Tins::IPv6 ip{Tins::IPv6Address(headers.source.data()), Tins::IPv6Address(headers.destination.data())};
  ip.hop_limit(context.hop_limit);
  return ip;
}

std::optional<std::vector<std::uint8_t>> Reset(const Headers& headers, const Reader& packet,
                                               const ReplyContext& context) {
  const std::size_t at = headers.transport;
  if (!packet.Has(at, kTcpHeader) || !headers.length) {
    return std::nullopt;
  }
  const std::size_t header = std::size_t{4} * (packet.U8(at + 12) >> 4U);
  if (header < kTcpHeader || *headers.length < at + header) {
    return std::nullopt;
  }
  const std::uint8_t flags = packet.U8(at + 13);
  Tins::TCP tcp(packet.U16(at), packet.U16(at + 2));
  tcp.window(0);
  if ((flags & kTcpAck) != 0) {
    tcp.seq(packet.U32(at + 8));
    tcp.flags(Tins::TCP::RST);
  } else {
    const std::size_t data = *headers.length - at - header;
    const auto taken = static_cast<std::uint32_t>(data + ((flags & kTcpSyn) != 0) + ((flags & kTcpFin) != 0));
    tcp.ack_seq(packet.U32(at + 4) + taken);
    tcp.flags(Tins::TCP::RST | Tins::TCP::ACK);
  }
  if (headers.ipv6) {
    Tins::IPv6 ip = Ipv6Layer(headers, context);
    return (ip / tcp).serialize();
  }
  Tins::IP ip = Ipv4Layer(headers, context);
  ip.flags(Tins::IP::DONT_FRAGMENT);
  return (ip / tcp).serialize();
}

/// The ones'-complement checksum of `bytes`.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += (std::uint32_t{bytes[i]} << 8U) | (i + 1 < bytes.size() ? bytes[i + 1] : 0U);
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(~sum);
}

std::uint8_t IcmpCode(RejectWith kind, bool ipv6) {
  switch (kind) {
    case RejectWith::kHostUnreachable:
      return ipv6 ? 3 : 1;
    case RejectWith::kAdminProhibited:
      return ipv6 ? 1 : 13;
    default:
      return ipv6 ? 4 : 3;
  }
}

std::optional<std::vector<std::uint8_t>> Unreachable(const Headers& headers, const Reader& packet, RejectWith kind,
                                                     const ReplyContext& context) {
  const std::size_t transport = headers.length ? *headers.length - headers.transport : kTransportQuoted;
  if (!packet.Has(headers.transport, std::min(transport, kTransportQuoted))) {
    return std::nullopt;
  }
  const std::size_t room = (headers.ipv6 ? kIcmpv6Room - kIpv6Header : kIcmpRoom - kIpv4Header) - kIcmpHeader;
  const std::span<const std::uint8_t> quote = packet.Span(0, std::min(packet.size(), room));
  Tins::RawPDU quoted(quote.begin(), quote.end());
  if (headers.ipv6) {
    Tins::IPv6 ip = Ipv6Layer(headers, context);
    Tins::ICMPv6 icmp(Tins::ICMPv6::DEST_UNREACHABLE);
    icmp.code(IcmpCode(kind, true));
    return (ip / icmp / quoted).serialize();
  }
  Tins::IP ip = Ipv4Layer(headers, context);
  // As the kernel's ICMP errors: the packet's type of service, network-control precedence.
  ip.tos(static_cast<std::uint8_t>((headers.tos & 0x1EU) | 0xC0U));
  Tins::ICMP icmp(Tins::ICMP::DEST_UNREACHABLE);
  icmp.code(IcmpCode(kind, false));
  std::vector<std::uint8_t> bytes = (ip / icmp / quoted).serialize();
  // libtins writes RFC 4884's length into a destination unreachable that
  // quotes more than 128 bytes; the kernel leaves the field 0, and a
  // length promises extensions that are not there.
  const std::span<std::uint8_t> message = std::span(bytes).subspan(kIpv4Header);
  message[5] = 0;
  message[2] = 0;
  message[3] = 0;
  const std::uint16_t sum = Checksum(message);
  message[2] = static_cast<std::uint8_t>(sum >> 8U);
  message[3] = static_cast<std::uint8_t>(sum);
  return bytes;
}

}  // namespace

std::optional<Reply> BuildReply(std::span<const std::uint8_t> packet, RejectWith with,
                                const ReplyContext& context) noexcept {
  try {
    const Reader all(packet);
    if (!all.Has(0, 1)) {
      return std::nullopt;
    }
    const std::uint8_t version = all.U8(0) >> 4U;
    std::optional<Headers> headers;
    if (version == 4) {
      headers = ReadIpv4(all, context);
    } else if (version == 6) {
      headers = ReadIpv6(all);
    }
    if (!headers) {
      return std::nullopt;
    }
    // Bytes past the packet's own length are none of it.
    const Reader bytes = all.Head(headers->length.value_or(all.size()));
    if (!Answerable(*headers, bytes)) {
      return std::nullopt;
    }
    Reply reply{.ipv6 = headers->ipv6, .destination = headers->source};
    const bool known = with <= RejectWith::kAdminProhibited;
    const bool fits = with != RejectWith::kTcpReset || headers->protocol == kTcpProtocol;
    reply.kind = known && fits ? with : RejectWith::kPortUnreachable;
    auto built = reply.kind == RejectWith::kTcpReset ? Reset(*headers, bytes, context)
                                                     : Unreachable(*headers, bytes, reply.kind, context);
    if (!built) {
      return std::nullopt;
    }
    reply.bytes = std::move(*built);
    return reply;
  } catch (...) {
    // libtins reports what it cannot write by throwing, and memory may run out: either way, no reply.
    return std::nullopt;
  }
}

}  // namespace netfilter::detail
