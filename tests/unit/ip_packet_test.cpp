#include "netfilter/ip_packet.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using netfilter::IpPacket;
using Network = IpPacket::Network;
using Bytes = std::vector<std::uint8_t>;

// IP protocol numbers, which are also the IPv6 next-header values.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kIcmpv6 = 58;

std::uint8_t High(std::size_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }
std::uint8_t Low(std::size_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

using testsupport::Cat;

/// `bytes` without its last `n` bytes.
Bytes Cut(Bytes bytes, std::size_t n) {
  bytes.resize(bytes.size() - n);
  return bytes;
}

/// Header fields that a case may set wrong; a negative length means the true one.
struct V4 {
  std::uint8_t ihl = 5;
  int total_length = -1;
  std::uint16_t fragment = 0;  ///< flags and fragment offset
};

/// An IPv4 header (127.0.0.1 to 127.0.0.2) before `payload`. Options, when `ihl` asks for them, are part of
/// `payload`.
Bytes Ipv4(std::uint8_t protocol, const Bytes& payload, V4 v = {}) {
  const std::size_t total = v.total_length >= 0 ? static_cast<std::size_t>(v.total_length) : 20 + payload.size();
  return Cat({{static_cast<std::uint8_t>(0x40 | v.ihl),
               0,
               High(total),
               Low(total),
               0,
               1,
               High(v.fragment),
               Low(v.fragment),
               64,
               protocol,
               0,
               0,
               127,
               0,
               0,
               1,
               127,
               0,
               0,
               2},
              payload});
}

/// An IPv6 header (::1 to ::1) before `payload`; a negative `payload_length` means the true one.
Bytes Ipv6(std::uint8_t next_header, const Bytes& payload, int payload_length = -1) {
  const std::size_t length = payload_length >= 0 ? static_cast<std::size_t>(payload_length) : payload.size();
  Bytes header{0x60, 0, 0, 0, High(length), Low(length), next_header, 64};
  for (int address = 0; address < 2; ++address) {
    header.insert(header.end(), 15, 0);
    header.push_back(1);
  }
  return Cat({header, payload});
}

Bytes Udp(std::uint16_t dport, const Bytes& data = {}) {
  const std::size_t length = 8 + data.size();
  return Cat({{0x30, 0x39, High(dport), Low(dport), High(length), Low(length), 0, 0}, data});
}

/// A TCP SYN; `data_offset` counts 32-bit words and is 5 for a header without options.
Bytes Tcp(std::uint16_t dport, std::uint8_t data_offset = 5) {
  return {0x30, 0x39, High(dport), Low(dport), 0, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(data_offset << 4),
          0x02, 0xFF, 0xFF,        0,          0, 0, 0};
}

/// An echo request header.
Bytes Echo(std::uint8_t type) { return {type, 0, 0, 0, 0, 1, 0, 1}; }

IpPacket Make(const Bytes& bytes) {
  // As the receive path does: the first byte picks the network layer.
  const Network network = IpPacket::NetworkOf(bytes.empty() ? std::uint8_t{0} : bytes.front());
  return {bytes, network};
}

TEST(IpPacketTest, NetworkOfFirstByte) {
  const struct {
    std::uint8_t first;
    Network want;
  } cases[] = {
      {0x45, Network::kIPv4}, {0x4F, Network::kIPv4}, {0x60, Network::kIPv6},
      {0x00, Network::kIPv6}, {0xF0, Network::kIPv6}, {0x54, Network::kIPv6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpPacket::NetworkOf(c.first), c.want) << "first byte " << static_cast<int>(c.first);
  }
}

// Which layers a packet has.
enum Layer : unsigned {
  kHasIPv4 = 1U << 0U,
  kHasIPv6 = 1U << 1U,
  kHasTCP = 1U << 2U,
  kHasUDP = 1U << 3U,
  kHasICMP = 1U << 4U,
  kHasICMPv6 = 1U << 5U,
};

/// Checks that `layer` is there exactly when `want` says, and otherwise says it is missing by name.
template <typename L>
void ExpectLayer(const netfilter::Decoded<L>& layer, bool want, std::string_view missing, const std::string& name) {
  EXPECT_EQ(static_cast<bool>(layer), want) << name << ": " << missing;
  EXPECT_EQ(layer.error(), want ? "" : missing) << name;
}

struct WellFormedCase {
  const char* name;
  Bytes bytes;
  unsigned layers;
  std::uint16_t detail;  ///< the TCP or UDP destination port, or the ICMP or ICMPv6 type
};

TEST(IpPacketTest, WellFormedPacketsGiveTheirLayers) {
  const WellFormedCase cases[] = {
      {"IPv4/UDP", Ipv4(kUdp, Udp(53, {1, 2, 3})), kHasIPv4 | kHasUDP, 53},
      {"IPv4/TCP", Ipv4(kTcp, Tcp(80)), kHasIPv4 | kHasTCP, 80},
      {"IPv4/ICMP", Ipv4(kIcmp, Echo(8)), kHasIPv4 | kHasICMP, 8},
      {"IPv6/UDP", Ipv6(kUdp, Udp(53, {1})), kHasIPv6 | kHasUDP, 53},
      {"IPv6/TCP", Ipv6(kTcp, Tcp(443)), kHasIPv6 | kHasTCP, 443},
      {"IPv6/ICMPv6", Ipv6(kIcmpv6, Echo(128)), kHasIPv6 | kHasICMPv6, 128},
      {"IPv6 hop-by-hop then UDP", Ipv6(kHopByHop, Cat({{kUdp, 0, 1, 4, 0, 0, 0, 0}, Udp(53)})), kHasIPv6 | kHasUDP,
       53},
      {"IPv4 with a no-operation option", Ipv4(kUdp, Cat({{1, 1, 1, 0}, Udp(53)}), {.ihl = 6}), kHasIPv4 | kHasUDP, 53},
      // The kernel copies at most the copy range, so a long packet arrives with a total length past its bytes:
      // what did arrive still decodes.
      {"IPv4 total length past the copied bytes", Ipv4(kUdp, Udp(53), {.total_length = 1500}), kHasIPv4 | kHasUDP, 53},
      // A later fragment's payload is no transport header.
      {"IPv4 later fragment", Ipv4(kUdp, Udp(53), {.fragment = 0x0010}), kHasIPv4, 0},
  };
  for (const auto& c : cases) {
    const IpPacket packet = Make(c.bytes);
    const std::string name = c.name;
    ASSERT_TRUE(packet.Layers()) << name << ": " << packet.Layers().error();
    ExpectLayer(packet.IPv4(), (c.layers & kHasIPv4) != 0, "no IPv4 layer", name);
    ExpectLayer(packet.IPv6(), (c.layers & kHasIPv6) != 0, "no IPv6 layer", name);
    ExpectLayer(packet.TCP(), (c.layers & kHasTCP) != 0, "no TCP layer", name);
    ExpectLayer(packet.UDP(), (c.layers & kHasUDP) != 0, "no UDP layer", name);
    ExpectLayer(packet.ICMP(), (c.layers & kHasICMP) != 0, "no ICMP layer", name);
    ExpectLayer(packet.ICMPv6(), (c.layers & kHasICMPv6) != 0, "no ICMPv6 layer", name);
    if (const auto tcp = packet.TCP()) {
      EXPECT_EQ(tcp->dport(), c.detail) << name;
    }
    if (const auto udp = packet.UDP()) {
      EXPECT_EQ(udp->dport(), c.detail) << name;
    }
    if (const auto icmp = packet.ICMP()) {
      EXPECT_EQ(static_cast<int>(icmp->type()), c.detail) << name;
    }
    if (const auto icmpv6 = packet.ICMPv6()) {
      EXPECT_EQ(static_cast<int>(icmpv6->type()), c.detail) << name;
    }
    if (const auto ipv4 = packet.IPv4()) {
      EXPECT_EQ(ipv4->dst_addr().to_string(), "127.0.0.2") << name;
    }
    if (const auto ipv6 = packet.IPv6()) {
      EXPECT_EQ(ipv6->dst_addr().to_string(), "::1") << name;
    }
  }
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
  std::optional<Network> read_as = std::nullopt;  ///< instead of the layer the first byte picks
  const char* why = nullptr;                      ///< instead of "malformed IPv4/IPv6 packet"
};

// Hostile bytes give an error value from every request, the same each time; nothing throws and nothing reads
// past the bytes (the sanitizer builds show that).
TEST(IpPacketTest, MalformedPacketsGiveAnError) {
  const Bytes udp4 = Ipv4(kUdp, Udp(53));
  const Bytes udp6 = Ipv6(kUdp, Udp(53));
  const MalformedCase cases[] = {
      {"empty (copy mode meta)", {}, std::nullopt, "no packet bytes were copied"},
      {"IPv4 1-byte packet", {0x45}},
      {"IPv4 header cut short", Cut(udp4, 9)},
      {"IPv4 IHL 4", Ipv4(kUdp, Udp(53), {.ihl = 4})},
      {"IPv4 IHL 0", Ipv4(kUdp, Udp(53), {.ihl = 0})},
      {"IPv4 IHL 15 past the end", Ipv4(kUdp, Udp(53), {.ihl = 15})},
      {"IPv4 option of length 0", Ipv4(kUdp, Cat({{0x44, 0, 0, 0}, Udp(53)}), {.ihl = 6})},
      {"IPv4 option longer than the header", Ipv4(kUdp, Cat({{0x44, 99, 0, 0}, Udp(53)}), {.ihl = 6})},
      {"IPv4 total length cuts the UDP header", Ipv4(kUdp, Udp(53), {.total_length = 24})},
      {"TCP data offset past the end", Ipv4(kTcp, Tcp(80, 15))},
      {"TCP data offset below 5", Ipv4(kTcp, Tcp(80, 4))},
      {"TCP header cut short", Ipv4(kTcp, Cut(Tcp(80), 10))},
      {"UDP shorter than 8 bytes", Ipv4(kUdp, Cut(Udp(53), 4))},
      {"ICMP header cut short", Ipv4(kIcmp, {8, 0})},
      {"IPv6 1-byte packet", {0x60}},
      {"IPv6 header cut short", Cut(udp6, 9)},
      {"IPv6 payload length cuts the UDP header", Ipv6(kUdp, Udp(53, {1, 2, 3, 4}), 4)},
      {"IPv6 hop-by-hop header cut short", Ipv6(kHopByHop, {kUdp, 0, 0, 0})},
      {"IPv6 hop-by-hop length past the end", Ipv6(kHopByHop, Cat({{kUdp, 5, 1, 4, 0, 0, 0, 0}, Udp(53)}))},
      {"IPv6 routing header cut short", Ipv6(kRouting, {kUdp, 2})},
      {"IPv6 fragment header cut short", Ipv6(kFragment, {kUdp, 0, 0})},
      {"TCP data offset past the end over IPv6", Ipv6(kTcp, Tcp(80, 15))},
      {"UDP shorter than 8 bytes over IPv6", Ipv6(kUdp, Cut(Udp(53), 4))},
      {"ICMPv6 header cut short", Ipv6(kIcmpv6, {128, 0})},
      {"IPv4 bytes read as IPv6", udp4, Network::kIPv6},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    const Network network = c.read_as.value_or(c.bytes.empty() ? Network::kIPv6 : IpPacket::NetworkOf(c.bytes.front()));
    const std::string_view expected = c.why != nullptr            ? c.why
                                      : network == Network::kIPv4 ? "malformed IPv4 packet"
                                                                  : "malformed IPv6 packet";
    const IpPacket packet(c.bytes, network);
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_NO_THROW({
        EXPECT_FALSE(packet.Layers()) << name;
        EXPECT_EQ(packet.Layers().error(), expected) << name;
        EXPECT_EQ(packet.IPv4().error(), expected) << name;
        EXPECT_EQ(packet.IPv6().error(), expected) << name;
        EXPECT_EQ(packet.TCP().error(), expected) << name;
        EXPECT_EQ(packet.UDP().error(), expected) << name;
        EXPECT_EQ(packet.ICMP().error(), expected) << name;
        EXPECT_EQ(packet.ICMPv6().error(), expected) << name;
      }) << name;
    }
  }
}

// A copy range that cuts the packet short still leaves its headers readable, over IPv4 and IPv6 alike:
// a filter that copies 64 bytes reads the ports. The bytes themselves stay as the kernel gave them.
TEST(IpPacketTest, ACutCopyDecodesTheLayersItHolds) {
  // A 500-byte datagram, copied with a copy range of 64.
  const auto copied = [](Bytes whole, std::size_t range) {
    whole.resize(std::min(whole.size(), range));
    return whole;
  };
  const Bytes data(472, 0xAB);
  const struct {
    const char* name;
    Bytes bytes;
    bool has_udp;
  } cases[] = {
      {"IPv4", copied(Ipv4(kUdp, Udp(5000, data)), 64), true},
      {"IPv6", copied(Ipv6(kUdp, Udp(5000, data)), 64), true},
      {"IPv6 cut inside the UDP header", copied(Ipv6(kUdp, Udp(5000, data)), 44), false},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    const IpPacket packet(c.bytes, IpPacket::NetworkOf(c.bytes.front()));
    const auto udp = packet.UDP();
    ASSERT_EQ(static_cast<bool>(udp), c.has_udp) << name << ": " << udp.error();
    if (c.has_udp) {
      EXPECT_EQ(udp->dport(), 5000) << name;
    }
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), packet.bytes().begin(), packet.bytes().end())) << name;
  }
}

TEST(IpPacketTest, AnEmptyShellDecodesToAnError) {
  const IpPacket shell;
  EXPECT_FALSE(shell.Layers());
  EXPECT_TRUE(shell.bytes().empty());
}

// Making a packet parses nothing and copies nothing: the bytes handed in are the bytes held, through moves too.
TEST(IpPacketTest, DecodesOnlyWhenAskedAndKeepsTheBufferItWasGiven) {
  for (Bytes bytes : {Ipv4(kUdp, Udp(53)), Cut(Ipv6(kUdp, Udp(53)), 20)}) {
    const std::uint8_t* given = bytes.data();
    const std::size_t size = bytes.size();
    const Network network = IpPacket::NetworkOf(bytes.front());
    IpPacket packet(std::move(bytes), network);
    EXPECT_FALSE(packet.decoded());
    EXPECT_EQ(packet.bytes().data(), given);
    EXPECT_EQ(packet.bytes().size(), size);
    EXPECT_EQ(packet.network(), network);
    EXPECT_FALSE(packet.decoded());

    (void)packet.UDP();
    EXPECT_TRUE(packet.decoded());
    const IpPacket moved(std::move(packet));
    EXPECT_EQ(moved.bytes().data(), given);
    EXPECT_TRUE(moved.decoded());
  }
}

}  // namespace
