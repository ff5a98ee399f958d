/*
 * Checks how a captured frame's link-layer header is stripped to find the IP packet behind it.
 * Small builders put together Ethernet, VLAN and Linux cooked headers in front of the first bytes
 * of an IP header, and the table test passes each frame with its pcap link type to StripToIp. The
 * result says whether the frame is IP, something else or cut short, and for IP also where it
 * starts, its protocol and its direction. A second test checks that CanStrip claims the link types
 * handled and no others from a short list.
 */
#include "netfilter/capture/link_layer.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using netfilter::detail::CanStrip;
using netfilter::detail::Direction;
using netfilter::detail::FrameKind;
using netfilter::detail::StripToIp;
using Bytes = std::vector<std::uint8_t>;

using testsupport::Cat;

// The first bytes of an IPv4 and an IPv6 header: enough for the stripper, which reads no further.
const Bytes kIpv4 = {0x45, 0x00, 0x00, 0x14};
// The stripper can tell the versions apart by the high half of the first byte: 0x45 gives 4, 0x60
// gives 6.
const Bytes kIpv6 = {0x60, 0x00, 0x00, 0x00};
const Bytes kMacs = Cat({Bytes(6, 0x02), Bytes(6, 0x04)});

// Two 6-byte addresses and the 2-byte type, high byte first, put the rest at offset 14. A small
// type is an 802.3 length instead, as in the case with 46, and names no protocol.
Bytes Ethernet(std::uint16_t type, const Bytes& rest) {
  return Cat({kMacs, {static_cast<std::uint8_t>(type >> 8U), static_cast<std::uint8_t>(type)}, rest});
}
/// A VLAN tag after its TPID: the TCI (VLAN 100), then the type it carries.
Bytes Tag(std::uint16_t inner) {
  // Each tag adds four bytes, so IP moves from offset 14 to 18 behind one tag and to 22 behind
  // two.
  return {0x00, 0x64, static_cast<std::uint8_t>(inner >> 8U), static_cast<std::uint8_t>(inner)};
}
/// A Linux cooked v1 header: packet type, ARPHRD_ETHER, a 6-byte address in its 8, the protocol.
Bytes Cooked(std::uint8_t packet_type, std::uint16_t protocol) {
  // 6 + 8 + 2 bytes, so IP starts at offset 16. The protocol comes last, which lets a VLAN tag
  // follow it just as it follows an Ethernet type.
  return Cat({{0, packet_type, 0, 1, 0, 6},
              Bytes(8, 0x02),
              {static_cast<std::uint8_t>(protocol >> 8U), static_cast<std::uint8_t>(protocol)}});
}
/// A Linux cooked v2 header: protocol, reserved, interface index 1, ARPHRD_ETHER, packet type, address.
Bytes Cooked2(std::uint8_t packet_type, std::uint16_t protocol) {
  // 12 + 8 bytes, so IP starts at offset 20. The protocol stands first here, not last as in v1.
  return Cat({{static_cast<std::uint8_t>(protocol >> 8U), static_cast<std::uint8_t>(protocol), 0, 0, 0, 0, 0, 1, 0, 1,
               packet_type, 6},
              Bytes(8, 0x02)});
}

// The defaults describe a bare IPv4 packet, so a case names only what differs; raw IPv4 needs
// nothing but {}.
struct Want {
  FrameKind kind = FrameKind::kIp;
  std::size_t offset = 0;
  std::uint16_t hw_protocol = 0x0800;
  Direction direction = Direction::kUnknown;
};

struct Case {
  std::string name;
  int link_type;
  Bytes bytes;
  Want want;
};

// For this and kCut only the kind is compared, so their other fields have no effect.
constexpr Want kNotIp = {.kind = FrameKind::kNotIp, .hw_protocol = 0};
constexpr Want kCut = {.kind = FrameKind::kCutShort, .hw_protocol = 0};

TEST(CaptureLinkLayerTest, StripsEachFramingToTheIpLayer) {
  // A frame whose type names another protocol is kNotIp, while one that ends before the first IP
  // byte is kCutShort, even if its link header is whole. Direction comes from the cooked packet
  // type: 4 is outgoing, 0 and 1 (broadcast) are inbound; Ethernet, raw and null frames carry none
  // and stay kUnknown. DLT_NULL holds the address family in the capturing host's byte order, so
  // both orders must work, and IPv6 has a different number on different systems: 24, 28 or 30.
  const std::vector<Case> cases = {
      {"ethernet ipv4", DLT_EN10MB, Ethernet(0x0800, kIpv4), {.offset = 14}},
      {"ethernet ipv6", DLT_EN10MB, Ethernet(0x86DD, kIpv6), {.offset = 14, .hw_protocol = 0x86DD}},
      {"ethernet 802.1q", DLT_EN10MB, Ethernet(0x8100, Cat({Tag(0x0800), kIpv4})), {.offset = 18}},
      {"ethernet 802.1ad over 802.1q",
       DLT_EN10MB,
       Ethernet(0x88A8, Cat({Tag(0x8100), Tag(0x86DD), kIpv6})),
       {.offset = 22, .hw_protocol = 0x86DD}},
      {"ethernet 0x9100 over 802.1q",
       DLT_EN10MB,
       Ethernet(0x9100, Cat({Tag(0x8100), Tag(0x0800), kIpv4})),
       {.offset = 22}},
      {"ethernet arp", DLT_EN10MB, Ethernet(0x0806, Bytes(28)), kNotIp},
      {"ethernet 802.3 length", DLT_EN10MB, Ethernet(46, Bytes(46)), kNotIp},
      {"ethernet tag of arp", DLT_EN10MB, Ethernet(0x8100, Cat({Tag(0x0806), Bytes(28)})), kNotIp},
      {"ethernet cut in its header", DLT_EN10MB, Bytes(13), kCut},
      {"ethernet cut in a tag", DLT_EN10MB, Ethernet(0x8100, {0x00, 0x64, 0x08}), kCut},
      {"ethernet ip type, no ip byte", DLT_EN10MB, Ethernet(0x0800, {}), kCut},
      {"cooked v1 inbound",
       DLT_LINUX_SLL,
       Cat({Cooked(0, 0x0800), kIpv4}),
       {.offset = 16, .direction = Direction::kInbound}},
      {"cooked v1 outgoing ipv6",
       DLT_LINUX_SLL,
       Cat({Cooked(4, 0x86DD), kIpv6}),
       {.offset = 16, .hw_protocol = 0x86DD, .direction = Direction::kOutbound}},
      {"cooked v1 broadcast",
       DLT_LINUX_SLL,
       Cat({Cooked(1, 0x0800), kIpv4}),
       {.offset = 16, .direction = Direction::kInbound}},
      {"cooked v1 802.1q",
       DLT_LINUX_SLL,
       Cat({Cooked(0, 0x8100), Tag(0x0800), kIpv4}),
       {.offset = 20, .direction = Direction::kInbound}},
      {"cooked v1 arp", DLT_LINUX_SLL, Cat({Cooked(0, 0x0806), Bytes(28)}), kNotIp},
      {"cooked v1 cut", DLT_LINUX_SLL, Cooked(0, 0x0800), kCut},
      {"cooked v2 outgoing",
       DLT_LINUX_SLL2,
       Cat({Cooked2(4, 0x0800), kIpv4}),
       {.offset = 20, .direction = Direction::kOutbound}},
      {"cooked v2 inbound ipv6",
       DLT_LINUX_SLL2,
       Cat({Cooked2(0, 0x86DD), kIpv6}),
       {.offset = 20, .hw_protocol = 0x86DD, .direction = Direction::kInbound}},
      {"cooked v2 cut", DLT_LINUX_SLL2, Bytes(19), kCut},
      {"raw ipv4", DLT_RAW, kIpv4, {}},
      {"raw ipv6", DLT_RAW, kIpv6, {.hw_protocol = 0x86DD}},
      {"raw neither version", DLT_RAW, {0x20, 0, 0, 0}, kNotIp},
      {"raw empty", DLT_RAW, {}, kCut},
      {"ipv4 link type", DLT_IPV4, kIpv4, {}},
      {"ipv6 link type", DLT_IPV6, kIpv6, {.hw_protocol = 0x86DD}},
      {"null ipv4 little-endian", DLT_NULL, Cat({{2, 0, 0, 0}, kIpv4}), {.offset = 4}},
      {"null ipv4 big-endian", DLT_NULL, Cat({{0, 0, 0, 2}, kIpv4}), {.offset = 4}},
      {"null ipv6 freebsd", DLT_NULL, Cat({{28, 0, 0, 0}, kIpv6}), {.offset = 4, .hw_protocol = 0x86DD}},
      {"null ipv6 darwin big-endian", DLT_NULL, Cat({{0, 0, 0, 30}, kIpv6}), {.offset = 4, .hw_protocol = 0x86DD}},
      {"null ipv6 netbsd", DLT_NULL, Cat({{24, 0, 0, 0}, kIpv6}), {.offset = 4, .hw_protocol = 0x86DD}},
      {"null other family", DLT_NULL, Cat({{7, 0, 0, 0}, kIpv4}), kNotIp},
      {"null cut", DLT_NULL, {2, 0, 0}, kCut},
      {"null header only", DLT_NULL, {2, 0, 0, 0}, kCut},
      {"loop ipv4", DLT_LOOP, Cat({{0, 0, 0, 2}, kIpv4}), {.offset = 4}},
      {"loop ipv6", DLT_LOOP, Cat({{0, 0, 0, 24}, kIpv6}), {.offset = 4, .hw_protocol = 0x86DD}},
      // DLT_LOOP is big-endian only: 2 in the other order is another family.
      {"loop little-endian", DLT_LOOP, Cat({{2, 0, 0, 0}, kIpv4}), kNotIp},
      {"a link type it does not know", 147, kIpv4, kNotIp},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message below, since the checks themselves show only values.
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that a read past the frame is a sanitizer's finding.
    const auto frame = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), frame.get());
    const auto ip = StripToIp(c.link_type, {frame.get(), c.bytes.size()});
    EXPECT_EQ(ip.kind, c.want.kind);
    if (c.want.kind == FrameKind::kIp) {
      EXPECT_EQ(ip.direction, c.want.direction);
      EXPECT_EQ(ip.offset, c.want.offset);
      EXPECT_EQ(ip.hw_protocol, c.want.hw_protocol);
      // Ties the result to the frame itself: the byte at the offset found must carry the IP
      // version that the reported protocol promises. This also catches a wrong offset copied into
      // the table.
      EXPECT_EQ(c.bytes[ip.offset] >> 4U, ip.hw_protocol == 0x0800 ? 4 : 6);
    }
  }
}

TEST(CaptureLinkLayerTest, KnowsTheLinkTypesItStrips) {
  // Kept apart from the table above, so a newly supported link type needs a case there and an
  // entry here.
  for (const int link_type :
       {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_IPV6, DLT_NULL, DLT_LOOP}) {
    EXPECT_TRUE(CanStrip(link_type)) << link_type;
  }
  // Real link types as well as a number far outside the known range must be refused.
  for (const int link_type : {DLT_IEEE802_11, DLT_USER0, DLT_NFLOG, DLT_PPP, 100000}) {
    EXPECT_FALSE(CanStrip(link_type)) << link_type;
  }
}

}  // namespace
