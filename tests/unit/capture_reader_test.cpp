#include "netfilter/capture/capture_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "netfilter/capture/file_maker.h"
#include "tests/support/bytes.h"
#include "tests/support/captures.h"

namespace {

namespace make = netfilter::detail::make;
using make::Order;
using netfilter::detail::Direction;
using testsupport::CaptureBytes;
using testsupport::DumpFrame;
using testsupport::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

using testsupport::Cat;

Bytes Ipv4(std::uint8_t last) { return {0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, last}; }
Bytes Ipv6(std::uint8_t last) {
  Bytes bytes = {0x60, 0, 0, 0, 0, 0, 59, 64};
  bytes.resize(40);
  bytes.back() = last;
  return bytes;
}
const Bytes kArp(28, 0x01);
const Bytes kMacs = Cat({Bytes(6, 0x02), Bytes(6, 0x04)});

Bytes Ethernet(std::uint16_t type, const Bytes& rest) { return Cat({kMacs, make::U16(type, Order::kBig), rest}); }
Bytes Cooked(std::uint16_t packet_type, std::uint16_t protocol, const Bytes& rest) {
  return Cat(
      {make::U16(packet_type, Order::kBig), {0, 1, 0, 6}, Bytes(8, 0x02), make::U16(protocol, Order::kBig), rest});
}
Bytes Cooked2(std::uint8_t packet_type, std::uint16_t protocol, const Bytes& rest) {
  return Cat({make::U16(protocol, Order::kBig), {0, 0, 0, 0, 0, 1, 0, 1, packet_type, 6}, Bytes(8, 0x02), rest});
}

/// What one framing's file must read back as.
struct Want {
  Bytes bytes;
  std::uint16_t hw_protocol = 0x0800;
  Direction direction = Direction::kUnknown;
};

struct FramingCase {
  std::string name;
  int link_type;
  std::vector<Bytes> frames;
  std::vector<Want> want;
  std::uint64_t not_ip = 0;
};

// Each framing, written by libpcap's own pcap_dump, reads back as its IP packets, the rest skipped and counted.
TEST(CaptureReaderTest, StripsEveryFramingLibpcapWrites) {
  const std::vector<FramingCase> cases = {
      {"ethernet",
       DLT_EN10MB,
       {Ethernet(0x0800, Ipv4(1)), Ethernet(0x0806, kArp), Ethernet(0x8100, Cat({{0, 100, 0x86, 0xDD}, Ipv6(2)}))},
       {{Ipv4(1)}, {Ipv6(2), 0x86DD}},
       1},
      {"linux cooked v1",
       DLT_LINUX_SLL,
       {Cooked(4, 0x0800, Ipv4(3)), Cooked(0, 0x0806, kArp), Cooked(0, 0x86DD, Ipv6(4))},
       {{Ipv4(3), 0x0800, Direction::kOutbound}, {Ipv6(4), 0x86DD, Direction::kInbound}},
       1},
      {"linux cooked v2",
       DLT_LINUX_SLL2,
       {Cooked2(0, 0x0800, Ipv4(5)), Cooked2(4, 0x86DD, Ipv6(6))},
       {{Ipv4(5), 0x0800, Direction::kInbound}, {Ipv6(6), 0x86DD, Direction::kOutbound}}},
      {"raw ip", DLT_RAW, {Ipv4(7), Ipv6(8)}, {{Ipv4(7)}, {Ipv6(8), 0x86DD}}},
      {"ipv4", DLT_IPV4, {Ipv4(9)}, {{Ipv4(9)}}},
      {"ipv6", DLT_IPV6, {Ipv6(10)}, {{Ipv6(10), 0x86DD}}},
      {"bsd loopback",
       DLT_NULL,
       {Cat({{2, 0, 0, 0}, Ipv4(11)}), Cat({{0, 0, 0, 30}, Ipv6(12)})},
       {{Ipv4(11)}, {Ipv6(12), 0x86DD}}},
      {"openbsd loopback", DLT_LOOP, {Cat({{0, 0, 0, 2}, Ipv4(13)}), Cat({{0, 0, 0, 7}, kArp})}, {{Ipv4(13)}}, 1},
  };
  const ScratchDir dir;
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path("framing.pcap");
    std::vector<DumpFrame> frames;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      frames.push_back({.timestamp_ns = 1'700'000'000'000'000'000 + i, .data = c.frames[i]});
    }
    testsupport::DumpWithLibpcap(path, c.link_type, frames);
    const auto read = testsupport::ReadFile(path);
    ASSERT_FALSE(read.error) << read.error->text();
    ASSERT_EQ(read.records.size(), c.want.size());
    EXPECT_EQ(read.stats.not_ip, c.not_ip);
    EXPECT_EQ(read.stats.frames, c.frames.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = read.records[i];
      EXPECT_EQ(got.bytes, c.want[i].bytes);
      EXPECT_EQ(got.original_length, c.want[i].bytes.size());
      EXPECT_EQ(got.hw_protocol, c.want[i].hw_protocol);
      EXPECT_EQ(got.direction, c.want[i].direction);
      EXPECT_FALSE(got.ours);
      EXPECT_FALSE(got.verdict);
      // A foreign packet's id is its frame's number in the file.
      EXPECT_EQ(got.id, got.frame);
      EXPECT_EQ(got.timestamp_ns, 1'700'000'000'000'000'000 + got.frame - 1);
    }
  }
}

// The numbers files give raw IP: the registered 101, and DLT_RAW's own 12, which libpcap passes through.
TEST(CaptureReaderTest, ReadsRawIpUnderEachNumberForIt) {
  for (const std::uint32_t link_type : {101U, 12U}) {
    SCOPED_TRACE(link_type);
    const std::vector<make::Frame> frames = {{.timestamp_ns = 5, .data = Ipv4(1)}};
    for (const Order order : {Order::kLittle, Order::kBig}) {
      const auto read = testsupport::ReadBytes(make::Pcap(link_type, frames, order));
      ASSERT_FALSE(read.error) << read.error->text();
      ASSERT_EQ(read.records.size(), 1U);
      EXPECT_EQ(read.records[0].bytes, Ipv4(1));
      EXPECT_EQ(read.records[0].timestamp_ns, 5U);
    }
  }
}

// A packet cut by the snapshot length keeps what the file holds, and its original length.
TEST(CaptureReaderTest, ACutPacketKeepsItsBytesAndLength) {
  const Bytes frame = Ethernet(0x0800, Ipv4(1));
  const std::vector<make::Frame> frames = {
      {.timestamp_ns = 0, .data = Bytes(frame.begin(), frame.begin() + 24), .original = 1514}};
  const auto read = testsupport::ReadBytes(make::Pcap(1, frames, Order::kLittle, 24));
  ASSERT_FALSE(read.error) << read.error->text();
  ASSERT_EQ(read.records.size(), 1U);
  EXPECT_EQ(read.records[0].bytes, Bytes(frame.begin() + 14, frame.begin() + 24));
  EXPECT_EQ(read.records[0].original_length, 1500U);

  // Cut inside its Ethernet header: skipped and counted.
  const std::vector<make::Frame> header_only = {
      {.timestamp_ns = 0, .data = Bytes(frame.begin(), frame.begin() + 10), .original = 1514}};
  const auto skipped = testsupport::ReadBytes(make::Pcap(1, header_only, Order::kLittle, 10));
  ASSERT_FALSE(skipped.error) << skipped.error->text();
  EXPECT_TRUE(skipped.records.empty());
  EXPECT_EQ(skipped.stats.cut_short, 1U);
}

/// A pcapng file as another program writes it, in `order`: two sections, interface names, flags,
/// comments that are not ours, a simple packet block and a block of a type no one knows. (libpcap
/// reads a file in the byte order of its first section only.)
Bytes ForeignPcapng(Order order = Order::kLittle) {
  const Bytes eth = Ethernet(0x0800, Ipv4(1));
  return Cat({
      make::SectionHeader(order),
      make::Interface(1, "enp0s3", order),
      make::Block(0x0BAD, Bytes(20, 0xEE), order),
      make::Interface(1, "wlan0", order),
      make::EnhancedPacket(1, 10, eth, 0, make::PacketOptions("seen at the gate", 1, order), order),
      make::EnhancedPacket(0, 11, Ethernet(0x86DD, Ipv6(2)), 0, make::PacketOptions("", 2, order), order),
      make::EnhancedPacket(0, 12, Ethernet(0x0806, kArp), 0, {}, order),
      // Starts as ours do but is not one of ours.
      make::EnhancedPacket(1, 13, eth, 0, make::PacketOptions("nfqueue/1 verdict=perhaps", 0, order), order),
      make::SimplePacket(Ethernet(0x0800, Ipv4(3)), order),
      make::SectionHeader(order),
      make::Interface(1, "", order),
      make::Interface(1, "eth9", order),
      make::EnhancedPacket(1, 14, Ethernet(0x0800, Ipv4(4)), 0, make::PacketOptions("x", 2, order), order),
      make::EnhancedPacket(0, 15, Ethernet(0x0800, Ipv4(5)), 0, {}, order),
  });
}

// A foreign pcapng gives the interface names it has, by the direction its flags give.
TEST(CaptureReaderTest, AForeignPcapngGivesItsInterfaceNames) {
  struct Expected {
    Bytes bytes;
    std::string in;
    std::string out;
    Direction direction;
    std::uint64_t frame;
    std::uint64_t timestamp_ns;
  };
  // The simple packet block has no time stamp, and its packet the first interface.
  const std::vector<Expected> want = {
      {Ipv4(1), "wlan0", "", Direction::kInbound, 1, 10}, {Ipv6(2), "", "enp0s3", Direction::kOutbound, 2, 11},
      {Ipv4(1), "wlan0", "", Direction::kUnknown, 4, 13}, {Ipv4(3), "enp0s3", "", Direction::kUnknown, 5, 0},
      {Ipv4(4), "", "eth9", Direction::kOutbound, 6, 14}, {Ipv4(5), "", "", Direction::kUnknown, 7, 15},
  };
  for (const Order order : {Order::kLittle, Order::kBig}) {
    SCOPED_TRACE(order == Order::kBig ? "big-endian" : "little-endian");
    const auto read = testsupport::ReadBytes(ForeignPcapng(order));
    ASSERT_FALSE(read.error) << read.error->text();
    ASSERT_EQ(read.records.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const auto& got = read.records[i];
      EXPECT_EQ(got.bytes, want[i].bytes);
      EXPECT_EQ(got.in_interface, want[i].in);
      EXPECT_EQ(got.out_interface, want[i].out);
      EXPECT_EQ(got.direction, want[i].direction);
      EXPECT_EQ(got.frame, want[i].frame);
      EXPECT_EQ(got.timestamp_ns, want[i].timestamp_ns);
      EXPECT_FALSE(got.ours);
      EXPECT_FALSE(got.verdict);
    }
    EXPECT_EQ(read.stats.not_ip, 1U);
    EXPECT_EQ(read.stats.unreadable_comments, 1U);
  }
}

struct HostileCase {
  std::string name;
  Bytes bytes;
  /// What the error's text holds; empty for none.
  std::string error;
  /// Records read before the end or the error.
  std::size_t records;
  /// Comments that claim to be ours and are not.
  std::uint64_t unreadable = 0;
};

// Broken and hostile files: an error naming the frame, or the blocks passed over, never a crash or a read out of
// bounds.
TEST(CaptureReaderTest, HostileFilesGiveErrorsOrAreSkipped) {
  const Bytes ip = Ipv4(1);
  const Bytes head = Cat({make::SectionHeader(), make::Interface(101, "eth0")});
  const Bytes good = make::EnhancedPacket(0, 1, ip);
  const Bytes whole = Cat({head, good, good});
  const Bytes cut_block(whole.begin(), whole.end() - 10);
  Bytes huge = Cat({head, good, good});
  huge[head.size() + good.size() + 4] = 0xF0;  // the second block's length, 0xF0 at its top byte
  huge[head.size() + good.size() + 7] = 0xF0;
  const std::vector<make::Frame> pcap_frames = {{.timestamp_ns = 1, .data = ip}, {.timestamp_ns = 2, .data = ip}};
  Bytes pcap_huge = make::Pcap(101, pcap_frames);
  pcap_huge[24 + 16 + ip.size() + 8 + 3] = 0x7F;  // the second record's captured length
  const Bytes pcap_whole = make::Pcap(101, pcap_frames);
  const Bytes epb_body = Cat({make::U32(0), make::U32(0), make::U32(1), make::U32(400), make::U32(400), ip});
  Bytes trailer_differs = whole;
  trailer_differs[trailer_differs.size() - 4] ^= 0x04;  // the last block's length at its end
  // A comment that would read as ours, were it not longer than any of ours.
  const std::string long_comment =
      "nfqueue/1 verdict=accept queue=0 id=1 hook=input mark=0x0 hw-protocol=0x0800 in=" + std::string(2000, 'a');
  // A comment option whose length runs past its block.
  const Bytes long_option = Cat({make::U16(1), make::U16(60000), Bytes(4, 'x')});

  const std::vector<HostileCase> cases = {
      {"empty", {}, "open capture \"test bytes\"", 0},
      {"not a capture", Bytes(100, 'x'), "unknown file format", 0},
      {"a section header alone", make::SectionHeader(), "open capture", 0},
      {"a cut block", cut_block, "frame 2", 1},
      {"a cut block header", Cat({whole, {6, 0, 0}}), "frame 3", 2},
      {"a huge length", huge, "frame 2", 1},
      {"a length not a multiple of 4",
       Cat({head, make::Block(6, Cat({make::U32(0), Bytes(16), ip}), Order::kLittle, 2)}), "frame 1", 0},
      {"a length below a block's header", Cat({head, make::U32(6), make::U32(8), good}), "frame 1", 0},
      {"lengths that differ", trailer_differs, "frame 2", 1},
      {"packet data past its block", Cat({head, make::Block(6, epb_body), good}), "frame 1", 0},
      {"an interface never described", Cat({head, make::EnhancedPacket(3, 1, ip)}), "frame 1", 0},
      {"a packet before any interface", Cat({make::SectionHeader(), good}), "open capture", 0},
      {"interfaces of two link types", Cat({head, good, make::Interface(1, "eth1"), good}), "frame 2", 1},
      {"an unknown block", Cat({head, make::Block(0x2A, Bytes(64, 0xFF)), good}), "", 1},
      {"a link type it cannot strip", Cat({make::SectionHeader(), make::Interface(105, "wlan0"), good}),
       "link type 105 (IEEE802_11) cannot be stripped to the IP layer", 0},
      {"a link type libpcap does not know", make::Pcap(60000, pcap_frames),
       "link type 60000 (unknown to libpcap) cannot be stripped to the IP layer", 0},
      {"options past their block", Cat({head, make::EnhancedPacket(0, 1, ip, 0, long_option), good}), "", 2},
      {"a comment of ours cut short",
       Cat({head, make::EnhancedPacket(0, 1, ip, 0, make::PacketOptions("nfqueue/1 verdict=dr")), good}), "", 2, 1},
      {"a comment longer than any of ours",
       Cat({head, make::EnhancedPacket(0, 1, ip, 0, make::PacketOptions(long_comment)), good}), "", 2, 1},
      {"a pcap record of a huge length", pcap_huge, "frame 2", 1},
      {"a cut pcap record", Bytes(pcap_whole.begin(), pcap_whole.end() - 3), "frame 2", 1},
      {"a cut pcap header", Bytes(pcap_whole.begin(), pcap_whole.begin() + 20), "open capture", 0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = testsupport::ReadBytes(c.bytes);
    EXPECT_EQ(read.records.size(), c.records);
    EXPECT_EQ(read.stats.unreadable_comments, c.unreadable);
    if (c.error.empty()) {
      EXPECT_FALSE(read.error) << read.error->text();
    } else {
      ASSERT_TRUE(read.error);
      EXPECT_NE(read.error->text().find(c.error), std::string::npos) << read.error->text();
      EXPECT_EQ(read.error->code(), 0);
    }
  }
}

TEST(CaptureReaderTest, ReadingAfterAFailureFailsAgain) {
  const Bytes whole = Cat({make::SectionHeader(), make::Interface(101, "eth0"), make::EnhancedPacket(0, 1, Ipv4(1))});
  const Bytes cut(whole.begin(), whole.end() - 4);
  auto reader = netfilter::detail::CaptureReader::FromBytes(cut, "cut");
  ASSERT_TRUE(reader) << reader.error().text();
  const auto first = reader->Next();
  ASSERT_FALSE(first);
  const auto again = reader->Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), first.error().text());
}

TEST(CaptureReaderTest, AnOpenThatFailsNamesTheFileQuoted) {
  const ScratchDir dir;
  const auto missing = netfilter::detail::CaptureReader::Open(dir.path("no\tsuch.pcap"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().text(), "open capture \"" + dir.path("no\\x09such.pcap") + "\": no such file or directory");
  const auto directory = netfilter::detail::CaptureReader::Open(dir.path(""));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code(), EISDIR);
}

// The file is read once, as it streams: a pipe reads as the file does.
TEST(CaptureReaderTest, ReadsFromAPipe) {
  const Bytes file = ForeignPcapng();
  ASSERT_LT(file.size(), 65536U);  // held whole by the pipe
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
  ASSERT_EQ(write(ends[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(ends[1]);
  const auto read = testsupport::ReadFile("/dev/fd/" + std::to_string(ends[0]));
  close(ends[0]);
  ASSERT_FALSE(read.error) << read.error->text();
  EXPECT_EQ(read.records.size(), testsupport::ReadBytes(file).records.size());
  EXPECT_EQ(read.records.at(1).out_interface, "enp0s3");
}

}  // namespace
