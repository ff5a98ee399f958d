// The replies a reject sends, byte for byte as the kernel's REJECT target
// builds them, and the packets it must not answer. The expected bytes are
// laid out here by hand, checksums included, not by libtins.

#include "netfilter/reject/reply.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using netfilter::RejectWith;
using netfilter::detail::BuildReply;
using netfilter::detail::ReplyContext;
using Bytes = std::vector<std::uint8_t>;

using testsupport::Cat;

Bytes Big16(std::size_t value) { return {static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)}; }
Bytes Big32(std::size_t value) { return Cat({Big16(value >> 16U), Big16(value & 0xFFFFU)}); }
Bytes Head(const Bytes& bytes, std::size_t count) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}
Bytes Filler(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return bytes;
}

/// Bytes as hex, 16 to a line, so that a difference shows where it is.
std::string Hex(const Bytes& bytes) {
  std::string text;
  constexpr const char* kDigits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += kDigits[bytes[i] >> 4U];
    text += kDigits[bytes[i] & 0x0FU];
    text += i % 16 == 15 ? '\n' : ' ';
  }
  return text;
}

std::uint16_t Checksum(const Bytes& data) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    total += (std::uint32_t{data[i]} << 8U) | (i + 1 < data.size() ? data[i + 1] : 0U);
  }
  while ((total >> 16U) != 0) {
    total = (total & 0xFFFFU) + (total >> 16U);
  }
  return static_cast<std::uint16_t>(~total);
}

Bytes WithChecksum(Bytes bytes, std::size_t at, const Bytes& covered) {
  const std::uint16_t sum = Checksum(covered);
  bytes[at] = static_cast<std::uint8_t>(sum >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(sum);
  return bytes;
}

const Bytes kClient4 = {192, 0, 2, 10};
const Bytes kServer4 = {198, 51, 100, 20};
const Bytes kClient6 = Cat({{0x20, 0x01, 0x0D, 0xB8}, Bytes(11), {0x10}});
const Bytes kServer6 = Cat({{0x20, 0x01, 0x0D, 0xB8}, Bytes(11), {0x20}});

// ---------------------------------------------------------------------------
// The packets rejected, as a peer sends them (their own checksums do not matter).

struct V4 {
  std::uint8_t protocol = 17;
  Bytes source = kClient4;
  Bytes destination = kServer4;
  std::uint8_t tos = 0;
  std::uint16_t fragment = 0x4000;  // DF, offset 0
  Bytes options = {};
  /// The total length field; none: the true one.
  std::optional<std::uint16_t> length = std::nullopt;
};

Bytes Ipv4(const Bytes& body, const V4& v4 = {}) {
  const auto words = static_cast<std::uint8_t>((20 + v4.options.size()) / 4);
  return Cat({{static_cast<std::uint8_t>(0x40U | words), v4.tos},
              Big16(v4.length.value_or(static_cast<std::uint16_t>(4 * words + body.size()))),
              Big16(0x1234),
              Big16(v4.fragment),
              {64, v4.protocol, 0, 0},
              v4.source,
              v4.destination,
              v4.options,
              body});
}

struct V6 {
  std::uint8_t next = 17;
  Bytes source = kClient6;
  Bytes destination = kServer6;
  Bytes extensions = {};
  std::optional<std::uint16_t> payload_length = std::nullopt;
};

Bytes Ipv6(const Bytes& body, const V6& v6 = {}) {
  const auto payload = static_cast<std::uint16_t>(v6.extensions.size() + body.size());
  return Cat({Big32(0x60000000),
              Big16(v6.payload_length.value_or(payload)),
              {v6.next, 64},
              v6.source,
              v6.destination,
              v6.extensions,
              body});
}

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;

Bytes Tcp(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const Bytes& data = {}, const Bytes& options = {}) {
  const auto words = static_cast<std::uint8_t>((20 + options.size()) / 4);
  return Cat({Big16(40000),
              Big16(80),
              Big32(seq),
              Big32(ack),
              {static_cast<std::uint8_t>(words << 4U), flags},
              Big16(64240),
              Big32(0),
              options,
              data});
}

Bytes Udp(const Bytes& data) { return Cat({Big16(40000), Big16(53), Big16(8 + data.size()), Big16(0), data}); }
Bytes Icmp(std::uint8_t type, std::uint8_t code = 0) { return Cat({{type, code, 0, 0}, Big32(0x00070001)}); }

// ---------------------------------------------------------------------------
// The replies, laid out as the kernel lays them out.

/// IPv4 from the server back to the client: TTL 64, id 0 for the kernel to choose.
Bytes Reply4(std::uint8_t protocol, const Bytes& body, std::uint8_t tos, bool dont_fragment) {
  const Bytes header = Cat({{0x45, tos},
                            Big16(20 + body.size()),
                            Big16(0),
                            Big16(dont_fragment ? 0x4000 : 0),
                            {64, protocol, 0, 0},
                            kServer4,
                            kClient4});
  return Cat({WithChecksum(header, 10, header), body});
}

Bytes Reply6(std::uint8_t next, const Bytes& body) {
  return Cat({Big32(0x60000000), Big16(body.size()), {next, 64}, kServer6, kClient6, body});
}

/// The reset's TCP header: from port 80 back to 40000, no options, window 0.
Bytes ResetHeader(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  return Cat({Big16(80), Big16(40000), Big32(seq), Big32(ack), {0x50, flags}, Big16(0), Big32(0)});
}

Bytes Reset4(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  const Bytes tcp = ResetHeader(seq, ack, flags);
  return Reply4(6, WithChecksum(tcp, 16, Cat({kServer4, kClient4, {0, 6}, Big16(20), tcp})), 0, true);
}

Bytes Reset6(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  const Bytes tcp = ResetHeader(seq, ack, flags);
  return Reply6(6, WithChecksum(tcp, 16, Cat({kServer6, kClient6, Big32(20), {0, 0, 0, 6}, tcp})));
}

/// An ICMP destination unreachable with `code`, quoting `quoted`; its type
/// of service as the kernel's errors have it.
Bytes Unreachable4(std::uint8_t code, const Bytes& quoted, std::uint8_t tos = 0xC0) {
  const Bytes icmp = Cat({{3, code, 0, 0}, Big32(0), quoted});
  return Reply4(1, WithChecksum(icmp, 2, icmp), tos, false);
}

Bytes Unreachable6(std::uint8_t code, const Bytes& quoted) {
  const Bytes icmp = Cat({{1, code, 0, 0}, Big32(0), quoted});
  return Reply6(58, WithChecksum(icmp, 2, Cat({kServer6, kClient6, Big32(icmp.size()), {0, 0, 0, 58}, icmp})));
}

struct ReplyCase {
  std::string name;
  Bytes bytes;
  RejectWith with;
  Bytes want;
  RejectWith want_kind;
};

void ExpectReplies(const std::vector<ReplyCase>& cases, bool ipv6) {
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = BuildReply(c.bytes, c.with, ReplyContext{});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Hex(reply->bytes), Hex(c.want));
    EXPECT_EQ(reply->kind, c.want_kind);
    EXPECT_EQ(reply->ipv6, ipv6);
    const Bytes& client = ipv6 ? kClient6 : kClient4;
    EXPECT_TRUE(std::equal(client.begin(), client.end(), reply->destination.begin()));
  }
}

constexpr RejectWith kReset = RejectWith::kTcpReset;
constexpr RejectWith kPort = RejectWith::kPortUnreachable;
constexpr RejectWith kHost = RejectWith::kHostUnreachable;
constexpr RejectWith kAdmin = RejectWith::kAdminProhibited;

TEST(RejectReplyTest, AnswersIpv4AsTheKernelDoes) {
  const Bytes udp = Ipv4(Udp(Filler(12)), {.tos = 0x1F});
  const Bytes large = Ipv4(Udp(Filler(1000)));
  const Bytes echo = Ipv4(Icmp(8), {.protocol = 1});
  const Bytes first_fragment = Ipv4(Udp(Filler(40)), {.fragment = 0x2000});
  const Bytes options = Ipv4(Udp(Filler(4)), {.options = {7, 7, 4, 0, 0, 0, 0, 0}});
  const Bytes syn = Ipv4(Tcp(kSyn, 1000, 0), {.protocol = 6});
  const Bytes unknown_length = Ipv4(Udp(Filler(4)), {.length = 0});
  const std::vector<ReplyCase> cases = {
      // A segment without ACK: acknowledged up to its end, SYN and FIN counting one each.
      {"reset to a SYN", syn, kReset, Reset4(0, 1001, kRst | kAck), kReset},
      {"reset to SYN|FIN with data, past 2^32", Ipv4(Tcp(kSyn | kFin, 0xFFFFFFFE, 0, Filler(5)), {.protocol = 6}),
       kReset, Reset4(0, 5, kRst | kAck), kReset},
      {"reset to data without ACK, options not counted",
       Ipv4(Tcp(kPsh, 7, 0, Filler(10), {1, 1, 4, 2, 1, 1, 1, 0}), {.protocol = 6}), kReset, Reset4(0, 17, kRst | kAck),
       kReset},
      // With ACK: the reset takes the acknowledgment for its sequence number, and RST alone.
      {"reset to an ACK with data", Ipv4(Tcp(kAck | kPsh, 5, 0xABCDEF01, Filler(100)), {.protocol = 6}), kReset,
       Reset4(0xABCDEF01, 0, kRst), kReset},
      {"reset to FIN|ACK", Ipv4(Tcp(kFin | kAck, 5, 77), {.protocol = 6}), kReset, Reset4(77, 0, kRst), kReset},
      // The copy range cut the data off: the IP length still says how much there was.
      {"reset to a cut segment", Head(Ipv4(Tcp(kPsh, 100, 0, Filler(300)), {.protocol = 6}), 40), kReset,
       Reset4(0, 400, kRst | kAck), kReset},
      {"reset to a first fragment", Ipv4(Tcp(kSyn, 1000, 0), {.protocol = 6, .fragment = 0x2000}), kReset,
       Reset4(0, 1001, kRst | kAck), kReset},
      {"port unreachable to UDP", udp, kPort, Unreachable4(3, udp, 0xDE), kPort},
      {"host unreachable to UDP", udp, kHost, Unreachable4(1, udp, 0xDE), kHost},
      {"admin prohibited to UDP", udp, kAdmin, Unreachable4(13, udp, 0xDE), kAdmin},
      {"a reset asked of UDP is a port unreachable", udp, kReset, Unreachable4(3, udp, 0xDE), kPort},
      {"a reset asked of an echo is a port unreachable", echo, kReset, Unreachable4(3, echo), kPort},
      {"port unreachable to TCP", syn, kPort, Unreachable4(3, syn), kPort},
      {"an echo request is answered", echo, kHost, Unreachable4(1, echo), kHost},
      {"a timestamp request is answered", Ipv4(Icmp(13), {.protocol = 1}), kPort,
       Unreachable4(3, Ipv4(Icmp(13), {.protocol = 1})), kPort},
      // 576 bytes of reply at most: 548 of them quoted, and no RFC 4884 length.
      {"a large datagram quoted to 576 bytes", large, kPort, Unreachable4(3, Head(large, 548)), kPort},
      {"a first fragment", first_fragment, kPort, Unreachable4(3, first_fragment), kPort},
      {"with IP options", options, kPort, Unreachable4(3, options), kPort},
      {"cut to the ports", Head(udp, 28), kPort, Unreachable4(3, Head(udp, 28), 0xDE), kPort},
      {"bytes past the total length are not quoted", Cat({udp, Filler(9)}), kPort, Unreachable4(3, udp, 0xDE), kPort},
      {"a length of 0 (a GSO aggregate): what was copied", unknown_length, kPort, Unreachable4(3, unknown_length),
       kPort},
      {"an unknown kind is a port unreachable", udp, static_cast<RejectWith>(9), Unreachable4(3, udp, 0xDE), kPort},
  };
  ExpectReplies(cases, false);
}

TEST(RejectReplyTest, AnswersIpv6AsTheKernelDoes) {
  const Bytes udp = Ipv6(Udp(Filler(12)));
  const Bytes large = Ipv6(Udp(Filler(1400)));
  const Bytes echo = Ipv6(Cat({{128, 0, 0, 0}, Big32(0x00070001)}), {.next = 58});
  // Hop-by-hop options (padding only), then a destination options header of 16 bytes.
  const Bytes extensions = Cat({{60, 0, 1, 4, 0, 0, 0, 0}, {6, 1, 1, 12}, Bytes(12)});
  const Bytes first_fragment = Ipv6(Udp(Filler(40)), {.next = 44, .extensions = {17, 0, 0x00, 0x01, 0, 0, 0, 9}});
  const std::vector<ReplyCase> cases = {
      {"reset to a SYN", Ipv6(Tcp(kSyn, 1000, 0), {.next = 6}), kReset, Reset6(0, 1001, kRst | kAck), kReset},
      {"reset to an ACK behind extension headers",
       Ipv6(Tcp(kAck | kPsh, 5, 0x01020304, Filler(20)), {.next = 0, .extensions = extensions}), kReset,
       Reset6(0x01020304, 0, kRst), kReset},
      {"reset to data without ACK", Ipv6(Tcp(kPsh | kFin, 9, 0, Filler(30)), {.next = 6}), kReset,
       Reset6(0, 40, kRst | kAck), kReset},
      {"reset to a cut segment", Head(Ipv6(Tcp(kSyn, 1, 0, Filler(500)), {.next = 6}), 60), kReset,
       Reset6(0, 502, kRst | kAck), kReset},
      {"port unreachable to UDP", udp, kPort, Unreachable6(4, udp), kPort},
      {"host unreachable to UDP", udp, kHost, Unreachable6(3, udp), kHost},
      {"admin prohibited to UDP", udp, kAdmin, Unreachable6(1, udp), kAdmin},
      {"a reset asked of UDP is a port unreachable", udp, kReset, Unreachable6(4, udp), kPort},
      {"an echo request is answered", echo, kPort, Unreachable6(4, echo), kPort},
      // 1280 bytes of reply at most: 1232 of them quoted.
      {"a large datagram quoted to 1280 bytes", large, kPort, Unreachable6(4, Head(large, 1232)), kPort},
      {"a first fragment", first_fragment, kPort, Unreachable6(4, first_fragment), kPort},
      {"cut to the ports", Head(udp, 48), kPort, Unreachable6(4, Head(udp, 48)), kPort},
      {"bytes past the payload length are not quoted", Cat({udp, Filler(3)}), kPort, Unreachable6(4, udp), kPort},
  };
  ExpectReplies(cases, true);
}

struct SilentCase {
  std::string name;
  Bytes bytes;
  RejectWith with;
};

TEST(RejectReplyTest, LeavesUnansweredWhatTheKernelLeaves) {
  const Bytes udp4 = Ipv4(Udp(Filler(12)));
  const Bytes udp6 = Ipv6(Udp(Filler(12)));
  const Bytes syn4 = Ipv4(Tcp(kSyn, 1, 0), {.protocol = 6});
  const Bytes syn6 = Ipv6(Tcp(kSyn, 1, 0), {.next = 6});
  const auto icmp4 = [](std::uint8_t type) { return Ipv4(Icmp(type), {.protocol = 1}); };
  const auto icmp6 = [](std::uint8_t type) { return Ipv6(Cat({{type, 0, 0, 0}, Big32(0)}), {.next = 58}); };
  const std::vector<SilentCase> cases = {
      {"no bytes", {}, kPort},
      {"one byte", {0x45}, kPort},
      {"neither IPv4 nor IPv6", Cat({{0x55}, Head(udp4, 27)}), kPort},
      {"IPv4 shorter than its header", Head(udp4, 19), kPort},
      {"IPv4 header length below 20", Cat({{0x44}, Head(udp4, 27)}), kPort},
      {"IPv4 header longer than what was copied", Cat({{0x4F}, Head(udp4, 39)}), kPort},
      {"IPv4 total length below its header", Ipv4(Udp({}), {.length = 12}), kPort},
      {"IPv4 later fragment", Ipv4(Udp(Filler(8)), {.fragment = 0x0001}), kPort},
      {"IPv4 later fragment of TCP", Ipv4(Tcp(kSyn, 1, 0), {.protocol = 6, .fragment = 0x2010}), kReset},
      {"ICMP destination unreachable", icmp4(3), kPort},
      {"ICMP source quench", icmp4(4), kPort},
      {"ICMP redirect", icmp4(5), kPort},
      {"ICMP time exceeded", icmp4(11), kPort},
      {"ICMP parameter problem", icmp4(12), kPort},
      {"ICMP type 1, unassigned", icmp4(1), kPort},
      {"ICMP type 40, unknown", icmp4(40), kPort},
      {"ICMP with its type cut off", Head(icmp4(8), 20), kPort},
      {"TCP reset, a reset asked", Ipv4(Tcp(kRst, 1, 0), {.protocol = 6}), kReset},
      {"TCP reset, an ICMP asked", Ipv4(Tcp(kRst | kAck, 1, 1), {.protocol = 6}), kHost},
      {"TCP with its flags cut off", Head(syn4, 33), kPort},
      {"reset of a TCP header cut short", Head(syn4, 36), kReset},
      {"reset of a TCP header below 20 bytes", Cat({Head(syn4, 32), {0x40}, Bytes(7)}), kReset},
      {"reset of a TCP header past the total length",
       Ipv4(Tcp(kSyn, 1, 0, {}, Bytes(20)), {.protocol = 6, .length = 50}), kReset},
      {"reset of a length of 0", Ipv4(Tcp(kSyn, 1, 0), {.protocol = 6, .length = 0}), kReset},
      {"IPv4 cut before the ports", Head(udp4, 24), kPort},
      {"to the limited broadcast", Ipv4(Udp({}), {.destination = {255, 255, 255, 255}}), kPort},
      {"to a multicast group", Ipv4(Udp({}), {.destination = {224, 0, 0, 251}}), kPort},
      {"to a multicast group, a reset asked", Ipv4(Tcp(kSyn, 1, 0), {.protocol = 6, .destination = {239, 1, 2, 3}}),
       kReset},
      {"to 240.0.0.0/4", Ipv4(Udp({}), {.destination = {240, 0, 0, 1}}), kPort},
      {"to 0.0.0.0", Ipv4(Udp({}), {.destination = {0, 0, 0, 0}}), kPort},
      {"from 0.0.0.0", Ipv4(Udp({}), {.source = {0, 0, 0, 0}}), kPort},
      {"from 0.0.0.0/8", Ipv4(Udp({}), {.source = {0, 1, 2, 3}}), kPort},
      {"from a multicast address", Ipv4(Udp({}), {.source = {224, 0, 0, 5}}), kPort},
      {"from the limited broadcast", Ipv4(Udp({}), {.source = {255, 255, 255, 255}}), kReset},
      {"IPv6 shorter than its header", Head(udp6, 39), kPort},
      {"IPv6 later fragment", Ipv6(Udp(Filler(8)), {.next = 44, .extensions = {17, 0, 0x00, 0x08, 0, 0, 0, 9}}), kPort},
      {"IPv6 later fragment of TCP", Ipv6(Tcp(kSyn, 1, 0), {.next = 44, .extensions = {6, 0, 0x05, 0x01, 0, 0, 0, 9}}),
       kReset},
      {"IPv6 extension header cut off", Head(Ipv6(Udp({}), {.next = 0, .extensions = Cat({{17, 1}, Bytes(14)})}), 48),
       kPort},
      {"IPv6 extension header past the payload length",
       Ipv6(Udp({}), {.next = 60, .extensions = Cat({{17, 2}, Bytes(6)}), .payload_length = 16}), kPort},
      {"ICMPv6 destination unreachable", icmp6(1), kPort},
      {"ICMPv6 packet too big", icmp6(2), kPort},
      {"ICMPv6 time exceeded", icmp6(3), kPort},
      {"ICMPv6 parameter problem", icmp6(4), kPort},
      {"ICMPv6 type 127", icmp6(127), kPort},
      {"ICMPv6 error behind an extension header",
       Ipv6(Cat({{1, 4, 0, 0}, Bytes(4)}), {.next = 60, .extensions = {58, 0, 1, 4, 0, 0, 0, 0}}), kPort},
      {"ICMPv6 with its type cut off", Head(icmp6(128), 40), kPort},
      {"IPv6 TCP reset", Ipv6(Tcp(kRst | kAck, 1, 1), {.next = 6}), kReset},
      {"IPv6 reset of a TCP header cut short", Head(syn6, 50), kReset},
      {"IPv6 reset of a payload length of 0", Ipv6(Tcp(kSyn, 1, 0), {.next = 6, .payload_length = 0}), kReset},
      {"IPv6 cut before the ports", Head(udp6, 44), kPort},
      {"to an IPv6 multicast group", Ipv6(Udp({}), {.destination = Cat({{0xFF, 0x02}, Bytes(13), {1}})}), kPort},
      {"to an IPv6 multicast group, a reset asked",
       Ipv6(Tcp(kSyn, 1, 0), {.next = 6, .destination = Cat({{0xFF, 0x05}, Bytes(13), {2}})}), kReset},
      {"from ::", Ipv6(Udp({}), {.source = Bytes(16)}), kPort},
      {"from an IPv6 multicast address", Ipv6(Udp({}), {.source = Cat({{0xFF, 0x02}, Bytes(13), {1}})}), kPort},
      {"from an IPv4-mapped address", Ipv6(Udp({}), {.source = Cat({Bytes(10), {0xFF, 0xFF}, kClient4})}), kPort},
  };
  for (const SilentCase& c : cases) {
    EXPECT_FALSE(BuildReply(c.bytes, c.with, ReplyContext{}).has_value()) << c.name;
  }
}

// The namespace's directed broadcasts are no one's address, to or from.
TEST(RejectReplyTest, LeavesDirectedBroadcastsUnanswered) {
  std::uint32_t broadcast = 0;
  const Bytes address = {198, 51, 100, 255};
  std::memcpy(&broadcast, address.data(), sizeof broadcast);
  const ReplyContext context{.broadcasts = std::make_shared<const std::vector<std::uint32_t>>(1, broadcast)};
  EXPECT_FALSE(BuildReply(Ipv4(Udp({}), {.destination = address}), kPort, context).has_value());
  EXPECT_FALSE(BuildReply(Ipv4(Udp({}), {.source = address}), kPort, context).has_value());
  EXPECT_TRUE(BuildReply(Ipv4(Udp({})), kPort, context).has_value());
}

// TTL and hop limit are the namespace's.
TEST(RejectReplyTest, TakesTheNamespacesHopLimits) {
  const ReplyContext context{.ttl = 17, .hop_limit = 200};
  const auto four = BuildReply(Ipv4(Tcp(kSyn, 1, 0), {.protocol = 6}), kReset, context);
  const auto six = BuildReply(Ipv6(Udp({})), kPort, context);
  ASSERT_TRUE(four.has_value() && six.has_value());
  EXPECT_EQ(four->bytes[8], 17);
  EXPECT_EQ(six->bytes[7], 200);
}

}  // namespace
