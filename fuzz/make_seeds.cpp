// Writes the seed corpora that fuzz/corpus/ holds, one folder per fuzz target:
// a few well-formed packets for ip_packet_fuzz; packet messages in
// message_fuzz's input format (described at the top of message_fuzz.cpp);
// packet attributes for attributes_fuzz; conntrack attributes for
// conntrack_fuzz; packets to reject, behind the byte that chooses the
// reply, for reject_fuzz; capture files for capture_fuzz, a recording by the
// library's own writer among them. The netlink parts come from the tests'
// encoder, the capture files from the library's file maker. Run it again after
// changing an input format:
//
//   scripts/build.sh fuzz make_seeds && build/fuzz/fuzz/make_seeds fuzz/corpus
//
// scripts/fuzz.sh checks that the committed corpus is what this makes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "netfilter/capture/file_maker.h"
#include "netfilter/capture/pcapng_writer.h"
#include "tests/support/bytes.h"
#include "tests/support/encoder.h"

namespace {

namespace encode = testsupport::encode;
using encode::Big16;
using encode::Big32;
using encode::Big64;
using encode::Bytes;
using Corpus = std::map<std::string, Bytes>;

using testsupport::Cat;

Bytes Text(std::string_view text) { return {text.begin(), text.end()}; }

/// The first `count` bytes of `bytes`.
Bytes Head(const Bytes& bytes, std::size_t count) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

/// One attribute alone.
Bytes Attr(std::uint16_t type, const Bytes& value) { return encode::Attributes().Add(type, value).bytes(); }
Bytes Nested(std::uint16_t type, const Bytes& value) { return Attr(static_cast<std::uint16_t>(type | 0x8000U), value); }

// ---------------------------------------------------------------------------
// IP packets, their checksums right.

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

/// `bytes` with the 16-bit `value` written at `at`.
Bytes Put16(Bytes bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
  return bytes;
}

const Bytes kV4Source = {10, 0, 0, 1};
const Bytes kV4Destination = {10, 0, 0, 2};
const Bytes kV6Source = Cat({Bytes(15), {1}});
const Bytes kV6Destination = Cat({Bytes(15), {2}});

Bytes Ipv4(std::uint8_t protocol, const Bytes& body, const Bytes& options = {}, std::uint16_t fragment = 0x4000) {
  const auto words = static_cast<std::uint8_t>((20 + options.size()) / 4);
  const Bytes header = Cat({{static_cast<std::uint8_t>(0x40U | words), 0},
                            Big16(static_cast<std::uint16_t>(4 * words + body.size())),
                            Big16(0x1234),
                            Big16(fragment),
                            {64, protocol, 0, 0},
                            kV4Source,
                            kV4Destination,
                            options});
  return Cat({Put16(header, 10, Checksum(header)), body});
}

Bytes Ipv6(std::uint8_t next_header, const Bytes& body, const Bytes& extension = {}) {
  return Cat({Big32(0x60000000),
              Big16(static_cast<std::uint16_t>(extension.size() + body.size())),
              {next_header, 64},
              kV6Source,
              kV6Destination,
              extension,
              body});
}

using Pseudo = Bytes (*)(std::uint8_t protocol, std::size_t length);

Bytes Pseudo4(std::uint8_t protocol, std::size_t length) {
  return Cat({kV4Source, kV4Destination, {0, protocol}, Big16(static_cast<std::uint16_t>(length))});
}

Bytes Pseudo6(std::uint8_t protocol, std::size_t length) {
  return Cat({kV6Source, kV6Destination, Big32(static_cast<std::uint32_t>(length)), {0, 0, 0, protocol}});
}

Bytes Tcp(Pseudo pseudo, const Bytes& options = {}, std::uint8_t flags = 0x02, const Bytes& payload = {}) {
  const auto words = static_cast<std::uint8_t>((20 + options.size()) / 4);
  const Bytes segment = Cat({Big16(40000),
                             Big16(80),
                             Big32(1),
                             Big32(0),
                             {static_cast<std::uint8_t>(words << 4U), flags},
                             Big16(65535),
                             Big32(0),
                             options,
                             payload});
  return Put16(segment, 16, Checksum(Cat({pseudo(6, segment.size()), segment})));
}

Bytes Udp(Pseudo pseudo, const Bytes& payload) {
  const Bytes datagram =
      Cat({Big16(40000), Big16(53), Big16(static_cast<std::uint16_t>(8 + payload.size())), Big16(0), payload});
  const std::uint16_t total = Checksum(Cat({pseudo(17, datagram.size()), datagram}));
  return Put16(datagram, 6, total != 0 ? total : 0xFFFF);
}

Bytes Icmp(std::uint8_t type, std::uint8_t code, const Bytes& rest) {
  const Bytes message = Cat({{type, code, 0, 0}, rest});
  return Put16(message, 2, Checksum(message));
}

Bytes Icmpv6(std::uint8_t type, std::uint8_t code, const Bytes& rest) {
  const Bytes message = Cat({{type, code, 0, 0}, rest});
  return Put16(message, 2, Checksum(Cat({Pseudo6(58, message.size()), message})));
}

const Bytes kSynOptions = Cat({{2, 4, 0x05, 0xB4, 4, 2, 8, 10}, Big32(1), Big32(0), {1, 3, 3, 7}});
const Bytes kDnsQuery = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 'e',
                         'x',  'm',  'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01};
// Record route with room for one address, then the end of the options.
const Bytes kRecordRoute = {7, 7, 4, 0, 0, 0, 0, 0};

Corpus Packets() {
  return {
      {"ipv4_tcp_syn", Ipv4(6, Tcp(Pseudo4, kSynOptions))},
      {"ipv4_tcp_data", Ipv4(6, Tcp(Pseudo4, {}, 0x18, Text("GET / HTTP/1.0\r\n\r\n")))},
      {"ipv4_udp_dns", Ipv4(17, Udp(Pseudo4, kDnsQuery))},
      {"ipv4_icmp_echo", Ipv4(1, Icmp(8, 0, Cat({Big16(7), Big16(1), Text("ping")})))},
      {"ipv4_icmp_unreachable",
       Ipv4(1, Icmp(3, 4, Cat({Big16(0), Big16(1400), Head(Ipv4(17, Udp(Pseudo4, {})), 28)})))},
      {"ipv4_options_udp", Ipv4(17, Udp(Pseudo4, Text("x")), kRecordRoute)},
      // The first fragment of a datagram (more fragments to come).
      {"ipv4_fragment", Ipv4(17, Udp(Pseudo4, Text("abcdefgh")), {}, 0x2000)},
      {"ipv6_tcp_syn", Ipv6(6, Tcp(Pseudo6, kSynOptions))},
      {"ipv6_udp_dns", Ipv6(17, Udp(Pseudo6, kDnsQuery))},
      {"ipv6_icmpv6_echo", Ipv6(58, Icmpv6(128, 0, Cat({Big16(7), Big16(1), Text("ping")})))},
      // Neighbour solicitation with a source link-layer address option.
      {"ipv6_icmpv6_ns", Ipv6(58, Icmpv6(135, 0, Cat({Bytes(4), kV6Destination, {1, 1, 2, 0, 0, 0, 0, 1}})))},
      // A hop-by-hop header (router alert, padded) before an ICMPv6 echo.
      {"ipv6_hopbyhop_icmpv6", Ipv6(0, Icmpv6(128, 0, Cat({Big16(7), Big16(2)})), {58, 0, 5, 2, 0, 0, 1, 0})},
  };
}

// ---------------------------------------------------------------------------
// message_fuzz: a mode byte, then each message's control byte and its fields.

constexpr int kUnknownQueue = 0x01;
constexpr int kHeader = 0x04;
constexpr int kPayload = 0x08;
constexpr int kTaker = 0x10;
constexpr int kFlush = 0x20;
constexpr int kExtra = 0x80;
// In the mode byte, with its bit 0 (through Run).
constexpr int kOwnQueue = 0x10;

/// One message: its control byte and the fields that byte calls for.
struct Described {
  int control;
  std::uint32_t id;
  Bytes payload;
  Bytes extra;
};

Described Message(int control, std::uint32_t id = 0, Bytes payload = {}, Bytes extra = {}) {
  return {control, id, std::move(payload), std::move(extra)};
}

Bytes MessageInput(std::initializer_list<Described> messages, std::uint8_t mode = 0) {
  Bytes out = {mode};
  for (const Described& message : messages) {
    out.push_back(static_cast<std::uint8_t>(message.control));
    if ((message.control & kHeader) != 0) {
      out = Cat({out, Big32(message.id)});
    }
    if ((message.control & kPayload) != 0) {
      out = Cat({out, Big16(static_cast<std::uint16_t>(message.payload.size())), message.payload});
    }
    if ((message.control & kExtra) != 0) {
      out = Cat({out, {static_cast<std::uint8_t>(message.extra.size())}, message.extra});
    }
  }
  return out;
}

/// One packet message as the kernel sends it, for the raw mode.
Bytes RawMessage(std::uint16_t queue, std::uint32_t id, const Bytes& payload) {
  const auto attributes = encode::Attributes().Add(1, encode::PacketHeader(id, 0x0800, 3)).Add(10, payload);
  return encode::PacketMessage(queue, 2, attributes.bytes());
}

Corpus Messages(const Corpus& packets) {
  const Bytes& tcp4 = packets.at("ipv4_tcp_syn");
  const Bytes& udp6 = packets.at("ipv6_udp_dns");
  const Bytes mark = encode::Attributes().Add32(3, 42).bytes();
  const auto several = [&](int mode) {
    return MessageInput(
        {Message(kHeader | kPayload | kTaker, 1, tcp4), Message(kHeader | kPayload, 2, udp6),
         Message(kPayload | kFlush, 0, tcp4), Message(kHeader | kPayload | kTaker, 3, packets.at("ipv4_icmp_echo"))},
        static_cast<std::uint8_t>(mode));
  };
  return {
      {"packet_dropped", MessageInput({Message(kHeader | kPayload, 0x102, tcp4)})},
      {"packet_taken", MessageInput({Message(kHeader | kPayload | kTaker, 0x102, tcp4)})},
      {"packet_through_run", MessageInput({Message(kHeader | kPayload | kTaker, 7, udp6)}, 1)},
      {"packet_unknown_key", MessageInput({Message(kUnknownQueue | kHeader | kPayload | kTaker, 9, tcp4)})},
      {"no_header", MessageInput({Message(kPayload, 0, tcp4)})},
      {"empty_payload", MessageInput({Message(kHeader | kPayload, 5)})},
      {"no_payload", MessageInput({Message(kHeader, 6)})},
      {"short_header", Cat({{0, 0x40 | kHeader}, Big32(3), {2}})},
      {"with_mark", MessageInput({Message(kHeader | kPayload | kExtra, 11, udp6, mark)})},
      {"several", several(0)},
      {"raw_packet", Cat({{2}, RawMessage(0, 0x102, packets.at("ipv4_udp_dns"))})},
      {"raw_two_packets_taken", Cat({{2 | 4}, RawMessage(0, 1, tcp4), RawMessage(1, 2, udp6)})},
      // Run reading queue 0's messages itself, as the daemon's receive thread does.
      {"own_packet_through_run", MessageInput({Message(kHeader | kPayload | kTaker, 7, udp6)}, 1 | kOwnQueue)},
      {"own_several", several(1 | kOwnQueue)},
      {"own_raw_two_packets_taken",
       Cat({{1 | 2 | 4 | kOwnQueue}, RawMessage(0, 1, tcp4), RawMessage(0, 2, udp6), RawMessage(1, 3, tcp4)})},
  };
}

// ---------------------------------------------------------------------------
// attributes_fuzz: a mode byte (bit 0: inside a netlink message, bit 1: its
// length cut to the next two bytes), then the attributes.

/// The attributes of one packet message as the kernel sends them: header,
/// mark, interface, hardware address (none), time, then `extra`, payload.
Bytes PacketAttributes(std::uint32_t id, const Bytes& payload, std::uint8_t hook = 1, const Bytes& extra = {}) {
  return Cat({Attr(1, encode::PacketHeader(id, 0x0800, hook)), Attr(3, Big32(7)), Attr(4, Big32(1)), Attr(8, Bytes(12)),
              Attr(9, Cat({Big64(1766331000), Big64(250000)})), extra, Attr(10, payload)});
}

using Ports = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

/// CTA_TUPLE_ORIG or _REPLY: addresses (IPv4 or IPv6 by length), protocol, ports.
Bytes Tuple(std::uint16_t type, const Bytes& source, const Bytes& destination, std::uint8_t protocol,
            const Ports& ports) {
  const bool v6 = source.size() == 16;
  const Bytes ip = Cat({Attr(v6 ? 3 : 1, source), Attr(v6 ? 4 : 2, destination)});
  Bytes proto = Attr(1, {protocol});
  if (ports) {
    proto = Cat({proto, Attr(2, Big16(ports->first)), Attr(3, Big16(ports->second))});
  }
  return Nested(type, Cat({Nested(1, ip), Nested(2, proto)}));
}

/// NFQA_CT's value as the kernel nests it: both tuples, status, timeout,
/// mark, id, zone, then `extra`.
Bytes Conntrack(const Bytes& source, const Bytes& destination, std::uint8_t protocol, const Ports& ports = {},
                const Bytes& extra = {}) {
  Ports reply;
  if (ports) {
    reply.emplace(ports->second, ports->first);
  }
  return Cat({Tuple(1, source, destination, protocol, ports), Tuple(2, destination, source, protocol, reply),
              Attr(3, Big32(0xE)),  // status: seen reply, assured, confirmed
              Attr(7, Big32(300)), Attr(8, Big32(7)), Attr(12, Big32(42)), Attr(18, Big16(0)), extra});
}

const Bytes kV4A = {192, 0, 2, 1};
const Bytes kV4B = {198, 51, 100, 7};
const Bytes kV6A = Cat({{0x20, 0x01, 0x0D, 0xB8}, Bytes(11), {1}});
const Bytes kV6B = Cat({{0x20, 0x01, 0x0D, 0xB8}, Bytes(11), {2}});

Bytes ConntrackTcp4() { return Conntrack(kV4A, kV4B, 6, Ports({40000, 443})); }

/// An attribute header that claims `length` bytes, and nothing after it.
Bytes Broken(std::uint16_t type, std::uint16_t length) { return encode::Attributes().Broken(type, length).bytes(); }

Corpus Attributes(const Corpus& packets) {
  const Bytes uid_gid_and_more =
      Cat({Attr(17, Big32(65534)), Attr(18, Big32(65534)), Attr(13, Big32(1500)), Attr(14, Big32(2)),
           Attr(19, Cat({Text("system_u:object_r:unlabeled_t"), {0}})), Attr(15, Bytes(16)), Attr(16, Big32(2))});
  const Bytes bridge = Cat({Nested(19, Cat({Attr(1, Big16(0x8100)), Attr(2, Big16(0xA064))})),
                            Attr(20, Cat({Bytes(6), {2, 0, 0, 0, 0, 1}, Big16(0x0800)})), Attr(21, Big32(6))});
  return {
      {"attrs_plain", Cat({{0}, PacketAttributes(0x102, packets.at("ipv4_udp_dns"))})},
      {"attrs_in_message", Cat({{1}, PacketAttributes(9, packets.at("ipv6_tcp_syn"), 3)})},
      // uid, gid, cap_len (the copy range cut the packet), skb info (checksum not ready), security context
      {"attrs_all", Cat({{1}, PacketAttributes(5, Head(packets.at("ipv4_tcp_data"), 40), 1, uid_gid_and_more)})},
      // The message's length cut to 40 (two bytes, little-endian).
      {"attrs_cut_message", Cat({{3, 40, 0}, PacketAttributes(3, packets.at("ipv4_icmp_echo"))})},
      {"attrs_short_header", Cat({{0}, Attr(1, Cat({Big32(4), Big16(0x0800)})), Attr(10, Text("abcd"))})},
      {"attrs_overlong", Cat({{0}, Attr(1, encode::PacketHeader(6, 0x86DD, 0)), Broken(10, 400)})},
      // A timestamp past what the clock holds: it once overflowed the conversion.
      {"attrs_huge_timestamp", Cat({{0},
                                    Attr(1, encode::PacketHeader(8, 0x0800, 1)),
                                    Attr(9, Cat({Big64(0x080F'FFFF'FFFF'FFFF), Big64(999999)}))})},
      // A bridge queue's: the VLAN tag (nested protocol and TCI), the layer-2 header, the priority.
      {"attrs_bridge", Cat({{1}, PacketAttributes(11, packets.at("ipv4_udp_dns"), 1, bridge)})},
      // The nested TCI's length runs past the VLAN attribute that holds it.
      {"attrs_vlan_overlong", Cat({{0},
                                   Attr(1, encode::PacketHeader(12, 0x0806, 0)),
                                   Attr(19, Cat({Attr(1, Big16(0x88A8)), Broken(2, 40), {0, 1}}))})},
      {"attrs_two_headers", Cat({{0},
                                 Attr(1, encode::PacketHeader(1, 0x0800, 0)),
                                 Attr(10, Text("first")),
                                 Attr(1, encode::PacketHeader(2, 0x86DD, 4))})},
      // And the conntrack entry, as NFQA_CT (nested) and NFQA_CT_INFO.
      {"attrs_conntrack", Cat({{1},
                               PacketAttributes(11, packets.at("ipv4_tcp_syn"), 1,
                                                Cat({Nested(11, ConntrackTcp4()), Attr(12, Big32(2))}))})},
  };
}

// ---------------------------------------------------------------------------
// conntrack_fuzz: the conntrack info byte (0xFF: none), a byte whose bit 0
// says IPv6, then NFQA_CT's value.

Corpus ConntrackEntries() {
  // The labels: a bit mask in host-order words.
  const std::uint32_t words[4] = {2, 64, 0, 0};
  Bytes labels(sizeof words);
  std::memcpy(labels.data(), words, sizeof words);
  const Bytes tcp4 = ConntrackTcp4();
  return {
      {"ct_tcp4_established", Cat({{0, 0}, tcp4})},
      {"ct_udp6_new_labels", Cat({{2, 1}, Conntrack(kV6A, kV6B, 17, Ports({5353, 53}), Attr(22, labels))})},
      {"ct_icmp4_related_reply", Cat({{4, 0}, Conntrack(kV4A, kV4B, 1)})},
      {"ct_no_info_cut", Cat({{0xFF, 0}, Head(tcp4, 37)})},
      // A known attribute of the wrong size (a mark of 8 bytes): libnetfilter_conntrack ends the
      // process on one, so the library leaves it out first.
      {"ct_wrong_size", Cat({{0, 0}, tcp4, Attr(8, Big64(7))})},
  };
}

// ---------------------------------------------------------------------------
// reject_fuzz: the byte that chooses the reply (0 a reset, 1 a port
// unreachable; 8 adds a broadcast), then the packet.

Corpus Rejects(const Corpus& packets) {
  Corpus corpus;
  for (const auto& [name, bytes] : packets) {
    const std::uint8_t with = name.find("tcp") != std::string::npos ? 0 : 1;
    corpus["reject_" + name] = Cat({{with}, bytes});
  }
  // Cut by the copy range inside the TCP header, and after it.
  corpus["reject_ipv4_tcp_syn_cut"] = Cat({{0}, Head(packets.at("ipv4_tcp_syn"), 30)});
  corpus["reject_ipv6_tcp_data_cut"] = Cat({{0}, Head(Ipv6(6, Tcp(Pseudo6, {}, 0x18, Text("GET / HTTP/1.0"))), 64)});
  // The first fragment of a datagram, behind a fragment header.
  corpus["reject_ipv6_fragment"] = Cat({{9}, Ipv6(44, Udp(Pseudo6, Text("abcdefgh")), {17, 0, 0, 1, 0, 0, 0, 9})});
  return corpus;
}

// ---------------------------------------------------------------------------
// capture_fuzz: capture files, pcap and pcapng, one for each framing, a
// recording of ours and broken ones.

namespace make = netfilter::detail::make;

Bytes EthernetFrame(std::uint16_t type, const Bytes& rest) {
  return Cat({Bytes(6, 0x02), Bytes(6, 0x04), Big16(type), rest});
}

/// A pcap file of `frames`, one microsecond apart.
Bytes PcapOf(std::uint32_t link_type, std::initializer_list<Bytes> frames, make::Order order = make::Order::kLittle) {
  std::vector<make::Frame> all;
  for (const Bytes& frame : frames) {
    all.push_back({.timestamp_ns = 1'766'331'000'000'000'000 + 1000 * all.size(), .data = frame, .original = 0});
  }
  return make::Pcap(link_type, all, order);
}

/// A recording of a few verdicts, as the library's writer makes it (through a file of `scratch`).
std::optional<Bytes> Recording(const Corpus& packets, const std::filesystem::path& scratch) {
  using netfilter::detail::CaptureRecord;
  using netfilter::detail::RecordedVerdict;
  auto writer = netfilter::detail::PcapngWriter::Create(scratch.string());
  if (!writer) {
    (void)std::fprintf(stderr, "make_seeds: %s\n", writer.error().text().c_str());
    return std::nullopt;
  }
  RecordedVerdict accept;
  RecordedVerdict reject;
  reject.verdict = 0;
  reject.reject = netfilter::RejectWith::kPortUnreachable;
  RecordedVerdict queued;
  queued.verdict = 3 | (2U << 16U) | 0x8000U;
  queued.mark = 7;
  queued.conn_mark = 9;
  queued.payload_replaced = true;
  queued.release = true;
  queued.after_close = true;
  const Bytes& tcp4 = packets.at("ipv4_tcp_syn");
  const Bytes& udp6 = packets.at("ipv6_udp_dns");
  const auto record = [](const Bytes& bytes, std::uint32_t id, std::string_view in, std::string_view out,
                         netfilter::Hook hook, std::optional<RecordedVerdict> verdict) {
    return CaptureRecord{.bytes = bytes,
                         .original_length = static_cast<std::uint32_t>(bytes.size()),
                         .timestamp_ns = 1'766'331'000'000'000'000U + id,
                         .in_interface = in,
                         .out_interface = out,
                         .phys_in_interface = id == 3 ? "swp1" : "",
                         .phys_out_interface = {},
                         .mark = id,
                         .hook = hook,
                         .hw_protocol = static_cast<std::uint16_t>(bytes[0] >> 4U == 4 ? 0x0800 : 0x86DD),
                         .queue = 1,
                         .id = id,
                         .verdict = verdict};
  };
  writer->Append(record(tcp4, 1, "eth0", "", netfilter::Hook::kLocalIn, accept));
  writer->Append(record(udp6, 2, "", "wg 0", netfilter::Hook::kLocalOut, reject));
  writer->Append(record(tcp4, 3, "br0", "eth1", netfilter::Hook::kForward, queued));
  writer->Append(record(udp6, 4, "", "", netfilter::Hook::kPostRouting, std::nullopt));
  if (const auto closed = writer->Close(); !closed) {
    (void)std::fprintf(stderr, "make_seeds: %s\n", closed.error().text().c_str());
    return std::nullopt;
  }
  std::ifstream in(scratch, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(scratch);
  return bytes;
}

Corpus Captures(const Corpus& packets, const Bytes& recording) {
  const Bytes& tcp4 = packets.at("ipv4_tcp_syn");
  const Bytes& udp6 = packets.at("ipv6_udp_dns");
  const Bytes arp(28, 0x01);
  const Bytes cooked_address = Cat({Big16(1), Big16(6), Bytes(8, 0x02)});
  const auto cooked = [&](std::uint16_t packet_type, std::uint16_t protocol, const Bytes& rest) {
    return Cat({Big16(packet_type), cooked_address, Big16(protocol), rest});
  };
  const auto cooked2 = [&](std::uint8_t packet_type, std::uint16_t protocol, const Bytes& rest) {
    return Cat({Big16(protocol), Bytes(2), Big32(1), Big16(1), {packet_type, 6}, Bytes(8, 0x02), rest});
  };
  const Bytes tagged = EthernetFrame(0x88A8, Cat({Big16(100), Big16(0x8100), Big16(200), Big16(0x86DD), udp6}));
  const Bytes head = Cat({make::SectionHeader(), make::Interface(1, "enp0s3"), make::Interface(1, "wlan0")});
  const Bytes epb = make::EnhancedPacket(1, 5, EthernetFrame(0x0800, tcp4), 0, make::PacketOptions("checked", 1));
  Bytes huge = Cat({head, epb, epb});
  huge[head.size() + epb.size() + 7] = 0x7F;  // the second block's length, past what any file holds
  return {
      {"pcap_ethernet", PcapOf(1, {EthernetFrame(0x0800, tcp4), EthernetFrame(0x0806, arp), tagged})},
      {"pcap_cooked_v1", PcapOf(113, {cooked(4, 0x0800, tcp4), cooked(0, 0x86DD, udp6), cooked(0, 0x0806, arp)})},
      {"pcap_cooked_v2", PcapOf(276, {cooked2(0, 0x0800, tcp4), cooked2(4, 0x86DD, udp6)})},
      {"pcap_raw", PcapOf(101, {tcp4, udp6})},
      {"pcap_raw_big_endian", PcapOf(101, {tcp4, udp6}, make::Order::kBig)},
      {"pcap_ipv4", PcapOf(228, {tcp4})},
      {"pcap_ipv6", PcapOf(229, {udp6})},
      {"pcap_null", PcapOf(0, {Cat({{2, 0, 0, 0}, tcp4}), Cat({{0, 0, 0, 30}, udp6})})},
      {"pcap_loop", PcapOf(108, {Cat({Big32(2), tcp4}), Cat({Big32(24), udp6})})},
      {"pcapng_ours", recording},
      {"pcapng_foreign", Cat({head, epb, make::Block(0x0BAD, Bytes(16, 0xEE)),
                              make::EnhancedPacket(0, 6, EthernetFrame(0x86DD, udp6), 0, make::PacketOptions("x", 2)),
                              make::SimplePacket(EthernetFrame(0x0800, tcp4))})},
      {"pcapng_cut", Head(recording, recording.size() - 30)},
      {"pcapng_huge_length", huge},
      {"pcapng_unknown_block", Cat({head, make::Block(0x2A, Bytes(40, 0xFF)), epb})},
      {"pcapng_unknown_link_type",
       Cat({make::SectionHeader(), make::Interface(147, "usb0"), make::EnhancedPacket(0, 5, tcp4)})},
      {"pcap_unknown_link_type", PcapOf(147, {tcp4})},
  };
}

bool Write(const std::filesystem::path& folder, const Corpus& corpus) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : corpus) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      (void)std::fprintf(stderr, "make_seeds: cannot write %s\n", (folder / name).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: make_seeds FOLDER (fuzz/corpus)\n");
    return 2;
  }
  const std::filesystem::path corpus(argv[1]);
  const Corpus packets = Packets();
  const auto recording = Recording(packets, std::filesystem::temp_directory_path() / "make_seeds-recording.pcapng");
  const bool written = Write(corpus / "ip_packet_fuzz", packets) && Write(corpus / "message_fuzz", Messages(packets)) &&
                       Write(corpus / "attributes_fuzz", Attributes(packets)) &&
                       Write(corpus / "conntrack_fuzz", ConntrackEntries()) &&
                       Write(corpus / "reject_fuzz", Rejects(packets)) && recording &&
                       Write(corpus / "capture_fuzz", Captures(packets, *recording));
  return written ? 0 : 1;
}
