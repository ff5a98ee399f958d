/*
 * Checks the reader of nfqueue packet attributes against messages built byte by byte. Attr, Be32
 * and Be16 make single attributes and Cat joins them; a typical case puts one attribute after
 * kHeader, so that the message parses and just that attribute is in question. The table test feeds
 * the same bytes to ParsePacketAttributes and ParsePacketPayload and holds both to the same answer
 * before it looks at the fields named in a case's Want. Two smaller tests cover the timestamp's
 * value and where AttributesOf finds the start and end of a message's attributes.
 */
#include "netfilter/core/attributes.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using netfilter::Hook;
using netfilter::detail::PacketMessage;
using netfilter::detail::PacketPayload;
using netfilter::detail::ParsePacketAttributes;
using netfilter::detail::ParsePacketPayload;
using Bytes = std::vector<std::uint8_t>;

/// One netlink attribute: host-order length and type, the value, padding to four bytes.
Bytes Attr(std::uint16_t type, const Bytes& value, int length_delta = 0) {
  // Rounds header plus value up to a multiple of four and leaves the padding zero: a 7-byte value
  // gives (4 + 7 + 3) & ~3 = 12 bytes.
  Bytes out((4 + value.size() + 3) & ~std::size_t{3});
  // The stored length counts the 4-byte header and the value but not the padding, so a 7-byte
  // value stores 11. length_delta makes that number lie while the bytes stay as they are. A
  // negative delta wraps in the cast and comes out right in the sum: an empty value with -2 stores
  // 2.
  const auto length = static_cast<std::uint16_t>(4 + value.size() + static_cast<std::size_t>(length_delta));
  std::memcpy(out.data(), &length, 2);
  std::memcpy(out.data() + 2, &type, 2);
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// Numbers inside attribute values are in network byte order, unlike the length and type that Attr
// copies in, so they are built by shifts: 258 becomes 00 00 01 02 on any host.
Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes Be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

using testsupport::Cat;

/// A packet header: id 258, IPv4, the local-in hook.
const Bytes kHeader = Attr(NFQA_PACKET_HDR, {0x00, 0x00, 0x01, 0x02, 0x08, 0x00, 0x01});

// The kernel's numbers for the attributes newer than libnetfilter_queue's header.
constexpr std::uint16_t kVlan = 19;
constexpr std::uint16_t kL2Header = 20;
constexpr std::uint16_t kPriority = 21;
// These two number the attributes nested in the value of a kVlan attribute and have a numbering of
// their own: at the outer level, type 1 is NFQA_PACKET_HDR.
constexpr std::uint16_t kVlanProtocol = 1;
constexpr std::uint16_t kVlanTci = 2;

/// A VLAN tag as the case expects it: protocol and TCI, or none.
using Vlan = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

/// What a case expects; unset fields are not looked at.
struct Want {
  // When false, both parsers must refuse the bytes and the fields below do not matter.
  bool parsed = true;
  // The id kHeader carries, compared in each case that parses. A case with two headers therefore
  // shows which one counted, the other having id 9.
  std::uint32_t id = 258;
  std::optional<std::uint32_t> mark = std::nullopt;
  std::optional<std::uint32_t> in_interface = std::nullopt;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> original_length = std::nullopt;
  std::optional<Bytes> payload = std::nullopt;
  std::optional<std::string> security_context = std::nullopt;
  std::optional<std::size_t> hw_length = std::nullopt;
  // Two layers of optional: the outer one says whether the case looks at the field, the inner one
  // whether a value is expected. Vlan() thus demands that no tag was read, while leaving the field
  // out demands nothing. The priority field works the same way.
  std::optional<Vlan> vlan = std::nullopt;
  std::optional<Bytes> l2_header = std::nullopt;
  std::optional<std::optional<std::uint32_t>> priority = std::nullopt;
  // This flag and the next are compared in each case that parses, so leaving them false asserts
  // that nothing was reported.
  bool gso = false;
  bool timestamp = false;
};

// The bytes are the attributes alone, without the netlink header and nfgenmsg that come before
// them in a real message.
struct Case {
  const char* name;
  Bytes bytes;
  Want want;
};

TEST(AttributesTest, ReadsWhatTheKernelSendsAndSkipsWhatDoesNotFit) {
  // A missing or cut packet header makes the whole message unreadable, while an optional attribute
  // that is too short counts as not sent and the rest still parses. In "length past the end" the
  // attribute claims 4 + 7 + 40 = 51 bytes of the 12 there. In "length below an attribute header"
  // it claims 2, less than its own 4-byte header, and the good header behind it does not save the
  // message.
  const std::vector<Case> cases = {
      {"header alone", kHeader, {}},
      {"no attributes", {}, {.parsed = false}},
      {"no header", Attr(NFQA_MARK, Be32(7)), {.parsed = false}},
      {"header one byte short", Attr(NFQA_PACKET_HDR, {0, 0, 1, 2, 8, 0}), {.parsed = false}},
      // The last header counts, as with libnetfilter_queue's accessor.
      {"second header's id", Cat({Attr(NFQA_PACKET_HDR, {0, 0, 0, 9, 8, 0, 1}), kHeader}), {}},
      {"cut header after a whole one", Cat({kHeader, Attr(NFQA_PACKET_HDR, {0, 0, 0, 9, 8, 0})}), {.parsed = false}},
      {"header cut by the message's end", Bytes(kHeader.begin(), kHeader.begin() + 8), {.parsed = false}},
      {"length past the end", Attr(NFQA_PACKET_HDR, {0, 0, 1, 2, 8, 0, 1}, 40), {.parsed = false}},
      {"length below an attribute header", Cat({Attr(NFQA_MARK, {}, -2), kHeader}), {.parsed = false}},
      {"mark", Cat({kHeader, Attr(NFQA_MARK, Be32(0xDEADBEEF))}), {.mark = 0xDEADBEEF}},
      {"short mark reads as none", Cat({kHeader, Attr(NFQA_MARK, {1, 2})}), {.mark = 0}},
      {"interface", Cat({kHeader, Attr(NFQA_IFINDEX_INDEV, Be32(1))}), {.in_interface = 1}},
      {"nested flag on the type", Cat({kHeader, Attr(NFQA_UID | NLA_F_NESTED, Be32(65534))}), {.uid = 65534}},
      {"payload", Cat({kHeader, Attr(NFQA_PAYLOAD, {0x45, 1, 2})}), {.payload = Bytes{0x45, 1, 2}}},
      {"empty payload", Cat({kHeader, Attr(NFQA_PAYLOAD, {})}), {.payload = Bytes{}}},
      {"original length", Cat({kHeader, Attr(NFQA_CAP_LEN, Be32(70000))}), {.original_length = 70000}},
      {"gso", Cat({kHeader, Attr(NFQA_SKB_INFO, Be32(NFQA_SKB_GSO))}), {.gso = true}},
      {"timestamp",
       Cat({kHeader, Attr(NFQA_TIMESTAMP, Cat({Be32(0), Be32(1), Be32(0), Be32(5)}))}),
       {.timestamp = true}},
      {"short timestamp", Cat({kHeader, Attr(NFQA_TIMESTAMP, Be32(1))}), {.timestamp = false}},
      {"security context without its NUL",
       Cat({kHeader, Attr(NFQA_SECCTX, {'s', '0', 0})}),
       {.security_context = "s0"}},
      {"hardware address", Cat({kHeader, Attr(NFQA_HWADDR, {0, 6, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0})}), {.hw_length = 6}},
      {"hardware address length past its room",
       Cat({kHeader, Attr(NFQA_HWADDR, {0, 99, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})}),
       {.hw_length = 8}},
      {"vlan tag",
       Cat({kHeader,
            Attr(kVlan | NLA_F_NESTED, Cat({Attr(kVlanProtocol, Be16(0x8100)), Attr(kVlanTci, Be16(0xA064))}))}),
       {.vlan = Vlan({0x8100, 0xA064})}},
      {"vlan tag without its TCI", Cat({kHeader, Attr(kVlan, Attr(kVlanProtocol, Be16(0x88A8)))}), {.vlan = Vlan()}},
      {"vlan TCI one byte short",
       Cat({kHeader, Attr(kVlan, Cat({Attr(kVlanProtocol, Be16(0x8100)), Attr(kVlanTci, {0x64})}))}),
       {.vlan = Vlan()}},
      {"vlan inner length past the outer",
       Cat({kHeader, Attr(kVlan, Cat({Attr(kVlanProtocol, Be16(0x8100)), Attr(kVlanTci, Be16(1), 8)}))}),
       {.vlan = Vlan()}},
      {"layer-2 header",
       Cat({kHeader, Attr(kL2Header, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00})}),
       {.l2_header = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00}}},
      {"priority", Cat({kHeader, Attr(kPriority, Be32(6))}), {.priority = 6U}},
      {"short priority reads as none",
       Cat({kHeader, Attr(kPriority, {0, 6})}),
       {.priority = std::optional<std::uint32_t>()}},
      {"unknown type skipped", Cat({Attr(0x7FFE, {1, 2, 3}), kHeader}), {}},
      {"trailing bytes shorter than a header", Cat({kHeader, Bytes{1, 2}}), {}},
  };
  for (const auto& [name, bytes, want] : cases) {
    const std::optional<PacketMessage> got = ParsePacketAttributes(bytes);
    // An assertion, not an expectation, since the code below dereferences both results; a failure
    // here ends the test and leaves the later cases unrun.
    ASSERT_EQ(got.has_value(), want.parsed) << name;
    // The id and payload alone, by the same rules.
    const std::optional<PacketPayload> alone = ParsePacketPayload(bytes);
    ASSERT_EQ(alone.has_value(), want.parsed) << name;
    if (!got) {
      continue;
    }
    EXPECT_EQ(alone->id, got->id) << name;
    // Comparing addresses as well as sizes shows that both payloads view the same place in the
    // input, not merely equal bytes.
    EXPECT_EQ(alone->payload.data(), got->payload.data()) << name;
    EXPECT_EQ(alone->payload.size(), got->payload.size()) << name;
    EXPECT_EQ(got->id, want.id) << name;
    EXPECT_EQ(got->metadata.hook, Hook::kLocalIn) << name;
    EXPECT_EQ(got->metadata.hw_protocol, 0x0800) << name;
    if (want.mark) {
      // The mark has no separate state for "not sent", so the short mark's case expects 0.
      EXPECT_EQ(got->metadata.mark, *want.mark) << name;
    }
    if (want.in_interface) {
      EXPECT_EQ(got->metadata.in_interface, *want.in_interface) << name;
    }
    if (want.uid) {
      EXPECT_EQ(got->metadata.uid, want.uid) << name;
    }
    if (want.original_length) {
      EXPECT_EQ(got->metadata.original_length, want.original_length) << name;
    }
    if (want.payload) {
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), *want.payload) << name;
    }
    if (want.security_context) {
      EXPECT_EQ(got->metadata.security_context, *want.security_context) << name;
    }
    if (want.hw_length) {
      ASSERT_TRUE(got->metadata.hw_address.has_value()) << name;
      // The attribute's own length field is not believed past the 8 bytes of room for the address:
      // a claim of 6 gives 6, a claim of 99 gives 8.
      EXPECT_EQ(got->metadata.hw_address->view().size(), *want.hw_length) << name;
    }
    if (want.vlan) {
      const auto& tag = got->metadata.vlan;
      // Turns the parsed tag into the table's pair form, so that an absent tag and an expected
      // absence compare equal.
      EXPECT_EQ(tag ? Vlan({tag->protocol, tag->tci}) : Vlan(), *want.vlan) << name;
    }
    if (want.l2_header) {
      EXPECT_EQ(got->metadata.l2_header, *want.l2_header) << name;
    }
    if (want.priority) {
      EXPECT_EQ(got->metadata.priority, *want.priority) << name;
    }
    EXPECT_EQ(got->metadata.gso, want.gso) << name;
    EXPECT_EQ(got->metadata.timestamp.has_value(), want.timestamp) << name;
  }
}

TEST(AttributesTest, TimestampIsSecondsAndMicroseconds) {
  // Seconds and microseconds are 64-bit big-endian numbers, each built here from a high half of 0
  // and a low half.
  const Bytes bytes = Cat({kHeader, Attr(NFQA_TIMESTAMP, Cat({Be32(0), Be32(1'700'000'000), Be32(0), Be32(250)}))});
  const auto got = ParsePacketAttributes(bytes);
  ASSERT_TRUE(got && got->metadata.timestamp);
  const auto since = got->metadata.timestamp->time_since_epoch();
  // 1,700,000,000 seconds are 1,700,000,000,000,000 microseconds, and the 250 are added to that.
  // The cast keeps the check independent of the clock's own tick.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(since).count(), 1'700'000'000'000'250);
}

TEST(AttributesTest, AttributesOfAMessageFollowItsNfgenmsg) {
  // netlink header, nfgenmsg, then the attributes; the message's length counts them all.
  const Bytes attributes = Cat({kHeader, Attr(NFQA_MARK, Be32(3))});
  // Room for the 16-byte netlink header and the 4-byte nfgenmsg, so the attributes start at byte
  // 20.
  Bytes message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
  nlmsghdr header{};
  // 20 bytes of headers plus 12 for kHeader and 8 for the mark make 40. It must be computed before
  // the filler is added below, which would otherwise count as part of the message.
  header.nlmsg_len = static_cast<std::uint32_t>(message.size() + attributes.size());
  std::memcpy(message.data(), &header, sizeof header);
  message.insert(message.end(), attributes.begin(), attributes.end());
  message.resize(message.size() + 16, 0xEE);  // what follows the message in the buffer is not its own

  // Taken only after the last insert and resize, since either may move the vector's storage. The
  // later memcpy writes in place and leaves the pointer valid.
  const auto* nfmsg = reinterpret_cast<const nfgenmsg*>(message.data() + NLMSG_HDRLEN);
  const auto span = netfilter::detail::AttributesOf(nfmsg);
  EXPECT_EQ(Bytes(span.begin(), span.end()), attributes);

  // Only the header in front of nfmsg changes, so the answer has to come from there. A length of
  // 16 less the 20 bytes of headers would wrap round as an unsigned number; the result must be
  // empty instead.
  header.nlmsg_len = NLMSG_HDRLEN;  // shorter than its own nfgenmsg
  std::memcpy(message.data(), &header, sizeof header);
  EXPECT_TRUE(netfilter::detail::AttributesOf(nfmsg).empty());
}

}  // namespace
