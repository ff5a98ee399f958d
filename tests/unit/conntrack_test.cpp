// Conntrack through the fake library: the typed view of a packet's entry,
// read from attributes that libnetfilter_conntrack itself serialized, and
// verdicts that set the connection's mark, read back as the kernel reads them.

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/conntrack.h"
#include "netfilter/queue.h"
#include "tests/support/encoder.h"
#include "tests/support/fake_nfq.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::Conntrack;
using netfilter::ConntrackState;
using netfilter::Decision;
using netfilter::Options;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::FakeVerdictMessage;
namespace status = netfilter::conntrack_status;
using Bytes = std::vector<std::uint8_t>;
namespace encode = testsupport::encode;

// Lets unique_ptr free an entry through the library that allocated it, along with the label
// bitmask an entry may own.
struct Destroy {
  void operator()(nf_conntrack* ct) const noexcept { nfct_destroy(ct); }
};

/// The attributes of a conntrack entry as the kernel nests them in NFQA_CT,
/// serialized by libnetfilter_conntrack from what `set` puts in the entry.
Bytes Serialized(const std::function<void(nf_conntrack*)>& set) {
  // The entry is freed on return, after its attributes have been copied out of the buffer.
  const std::unique_ptr<nf_conntrack, Destroy> ct(nfct_new());
  set(ct.get());
  alignas(nlmsghdr) std::array<std::uint8_t, 4096> buffer{};
  auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
  // The netlink header (16 bytes) and nfgenmsg (4 bytes) come before the attributes, so kBefore is
  // 20. The builder needs that room, but NFQA_CT holds attributes alone, so the return below cuts
  // it off.
  constexpr std::size_t kBefore = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  // The builder appends at the message's current end, which it takes from nlmsg_len. Left at zero,
  // the attributes would be written over the header itself.
  header->nlmsg_len = kBefore;
  // EXPECT and not ASSERT, here and in the other helpers that return a value: a fatal assertion
  // can only be used in a function returning void.
  EXPECT_EQ(nfct_nlmsg_build(header, ct.get()), 0) << std::strerror(errno);
  return {buffer.begin() + kBefore, buffer.begin() + header->nlmsg_len};
}

// The result is in network byte order, as inet_pton writes it and as the entry's address
// attributes take it.
in_addr_t V4(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1);
  return address.s_addr;
}

in6_addr V6(const char* text) {
  in6_addr address{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1);
  return address;
}

/// A TCP connection from 192.0.2.1:40000 to 198.51.100.7:443 that has seen replies.
void Tcp4(nf_conntrack* ct) {
  // The reply tuple is the original one with its ends swapped, as for a connection without address
  // translation. Both directions need their own protocol attributes, or the reply side would not
  // be written in full.
  nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
  nfct_set_attr_u8(ct, ATTR_REPL_L3PROTO, AF_INET);
  nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_SRC, V4("192.0.2.1"));
  nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_DST, V4("198.51.100.7"));
  nfct_set_attr_u32(ct, ATTR_REPL_IPV4_SRC, V4("198.51.100.7"));
  nfct_set_attr_u32(ct, ATTR_REPL_IPV4_DST, V4("192.0.2.1"));
  nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_TCP);
  nfct_set_attr_u8(ct, ATTR_REPL_L4PROTO, IPPROTO_TCP);
  // Ports go in as network order, hence htons. The status, mark, zone and timeout below are
  // host-order values that the builder converts itself.
  nfct_set_attr_u16(ct, ATTR_ORIG_PORT_SRC, htons(40000));
  nfct_set_attr_u16(ct, ATTR_ORIG_PORT_DST, htons(443));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_SRC, htons(443));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_DST, htons(40000));
  nfct_set_attr_u32(ct, ATTR_STATUS, IPS_SEEN_REPLY | IPS_ASSURED | IPS_CONFIRMED);
  nfct_set_attr_u32(ct, ATTR_MARK, 0x2A);
  nfct_set_attr_u16(ct, ATTR_ZONE, 3);
  nfct_set_attr_u32(ct, ATTR_TIMEOUT, 300);
}

/// Serialized(Tcp4) with the entry's id, which the kernel sends and libnetfilter_conntrack's builder leaves out.
Bytes Tcp4WithId() { return encode::Attributes().Raw(Serialized(Tcp4)).Add32(CTA_ID, 77).bytes(); }

/// One netlink attribute: host-order header, the value, padding to four bytes.
Bytes Attr(std::uint16_t type, const Bytes& value) { return encode::Attributes().Add(type, value).bytes(); }

// Joins two runs of attributes in the order given. The parse cases use the order: a malformed
// attribute can stand after a good entry or before it.
Bytes Cat(const Bytes& a, const Bytes& b) { return encode::Attributes().Raw(a).Raw(b).bytes(); }

/// A UDP flow from 2001:db8::1:5353 to 2001:db8::2:53 with labels 1 and 70.
void Udp6(nf_conntrack* ct) {
  // Sets no mark, status or zone, so the tests can also see what absent attributes read as.
  nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET6);
  nfct_set_attr_u8(ct, ATTR_REPL_L3PROTO, AF_INET6);
  const in6_addr one = V6("2001:db8::1");
  const in6_addr two = V6("2001:db8::2");
  nfct_set_attr(ct, ATTR_ORIG_IPV6_SRC, &one);
  nfct_set_attr(ct, ATTR_ORIG_IPV6_DST, &two);
  nfct_set_attr(ct, ATTR_REPL_IPV6_SRC, &two);
  nfct_set_attr(ct, ATTR_REPL_IPV6_DST, &one);
  nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
  nfct_set_attr_u8(ct, ATTR_REPL_L4PROTO, IPPROTO_UDP);
  nfct_set_attr_u16(ct, ATTR_ORIG_PORT_SRC, htons(5353));
  nfct_set_attr_u16(ct, ATTR_ORIG_PORT_DST, htons(53));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_SRC, htons(53));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_DST, htons(5353));
  // The argument is the highest bit, not a count: 127 gives 128 bits, or four 32-bit words. Label
  // 1 lies in the first word and label 70 (64 + 6) in the third, so a reader that looks at one
  // word only would miss a label.
  nfct_bitmask* labels = nfct_bitmask_new(127);
  nfct_bitmask_set_bit(labels, 1);
  nfct_bitmask_set_bit(labels, 70);
  nfct_set_attr(ct, ATTR_CONNLABELS, labels);  // the entry owns it now
}

/// An ICMP echo from 192.0.2.1: a tuple without ports.
void Icmp4(nf_conntrack* ct) {
  // Only the original direction is set, so the reply tuple must read back as empty: "0 :0 > :0".
  nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
  nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_SRC, V4("192.0.2.1"));
  nfct_set_attr_u32(ct, ATTR_ORIG_IPV4_DST, V4("192.0.2.9"));
  nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_ICMP);
  nfct_set_attr_u8(ct, ATTR_ICMP_TYPE, 8);
  nfct_set_attr_u8(ct, ATTR_ICMP_CODE, 0);
  nfct_set_attr_u16(ct, ATTR_ICMP_ID, htons(1));
}

// One call of ParseConntrack: its three arguments, then what it must return.
struct ParseCase {
  const char* name;
  Bytes attributes;
  std::optional<std::uint32_t> info;
  std::uint16_t hw_protocol;
  /// The tuples as text, "proto src:port > dst:port | reply..."; empty when nothing is to be read.
  std::string tuples;
  // Empty when no state was sent or its number is unknown; the rest of the entry is still read.
  // Not looked at when `tuples` is empty.
  std::optional<ConntrackState> state;
};

// Writes one direction as text, so that a whole tuple is compared, and shown on failure, as one
// string. An address that was not sent has empty text, which leaves just ":0" for that end.
std::string Side(const netfilter::ConntrackTuple& t) {
  return std::to_string(t.protocol) + " " + t.source.text() + ":" + std::to_string(t.source_port) + " > " +
         t.destination.text() + ":" + std::to_string(t.destination_port);
}

// Feeds the parser entries the library wrote, then damaged ones, and compares tuples and state as
// text. The last loop expects nothing of the result: it passes when each prefix of the entry, from
// no bytes to all of them, can be parsed without a crash.
TEST(ConntrackParseTest, ReadsTheEntryLibnetfilterConntrackWrote) {
  const Bytes tcp = Serialized(Tcp4);
  const std::string tcp_tuples = "6 192.0.2.1:40000 > 198.51.100.7:443 | 6 198.51.100.7:443 > 192.0.2.1:40000";
  // The second number is the kernel's state: 0 established, 2 new, and 3 more for the reply
  // direction, so 3 is an established reply and 4 a related one. Among the damaged inputs, 0xFFFF
  // claims a length far past its seven bytes, and {2, 0, ...} gives, on a little-endian host, a
  // length of 2 where the header alone takes 4. A bad attribute beside a good entry costs only
  // itself; alone, it leaves nothing to return.
  const std::vector<ParseCase> cases = {
      {"IPv4 TCP, established", tcp, 0, 0x0800,
       "6 192.0.2.1:40000 > 198.51.100.7:443 | 6 198.51.100.7:443 > 192.0.2.1:40000", ConntrackState::kEstablished},
      {"IPv6 UDP, new reply", Serialized(Udp6), 3, 0x86DD,
       "17 2001:db8::1:5353 > 2001:db8::2:53 | 17 2001:db8::2:53 > 2001:db8::1:5353",
       ConntrackState::kEstablishedReply},
      {"ICMP, no ports", Serialized(Icmp4), 2, 0x0800, "1 192.0.2.1:0 > 192.0.2.9:0 | 0 :0 > :0", ConntrackState::kNew},
      {"related reply", tcp, 4, 0x0800, "6 192.0.2.1:40000 > 198.51.100.7:443 | 6 198.51.100.7:443 > 192.0.2.1:40000",
       ConntrackState::kRelatedReply},
      {"an unknown state reads as none", tcp, 99, 0x0800,
       "6 192.0.2.1:40000 > 198.51.100.7:443 | 6 198.51.100.7:443 > 192.0.2.1:40000", std::nullopt},
      {"no state sent", tcp, std::nullopt, 0x0800,
       "6 192.0.2.1:40000 > 198.51.100.7:443 | 6 198.51.100.7:443 > 192.0.2.1:40000", std::nullopt},
      {"no attributes", {}, 0, 0x0800, "", std::nullopt},
      {"not attributes at all", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 0, 0x0800, "", std::nullopt},
      {"an attribute shorter than its header", {2, 0, 1, 0x80}, 0, 0x0800, "", std::nullopt},
      // libnetfilter_conntrack would end the process on a known attribute of the wrong size: it is left out.
      {"a mark of eight bytes", Cat(tcp, Attr(CTA_MARK, Bytes(8, 1))), 0, 0x0800, tcp_tuples,
       ConntrackState::kEstablished},
      {"an address of three bytes",
       Cat(Attr(CTA_TUPLE_ORIG | NLA_F_NESTED, Attr(CTA_TUPLE_IP | NLA_F_NESTED, Attr(CTA_IP_V4_SRC, {1, 2, 3}))), tcp),
       0, 0x0800, tcp_tuples, ConntrackState::kEstablished},
      {"only an address of three bytes",
       Attr(CTA_TUPLE_ORIG | NLA_F_NESTED, Attr(CTA_TUPLE_IP | NLA_F_NESTED, Attr(CTA_IP_V4_SRC, {1, 2, 3}))), 0,
       0x0800, "", std::nullopt},
      {"labels of three bytes", Cat(tcp, Attr(CTA_LABELS, {1, 2, 3})), 0, 0x0800, tcp_tuples,
       ConntrackState::kEstablished},
  };
  for (const ParseCase& c : cases) {
    const auto got = netfilter::ParseConntrack(c.attributes, c.info, c.hw_protocol);
    // Fatal on a mismatch, so the remaining rows do not run after one that returns an entry where
    // none is due, or the reverse.
    ASSERT_EQ(got.has_value(), !c.tuples.empty()) << c.name;
    if (got) {
      EXPECT_EQ(Side(got->original) + " | " + Side(got->reply), c.tuples) << c.name;
      EXPECT_EQ(got->state, c.state) << c.name;
    }
  }
  // Cut anywhere, the bytes read as whatever whole attributes they still hold, or as nothing.
  for (std::size_t length = 0; length <= tcp.size(); ++length) {
    (void)netfilter::ParseConntrack({tcp.data(), length}, 0, 0x0800);
  }
}

// Reads the fields beside the tuples, first from an entry that sets them and then from one that
// leaves most out.
TEST(ConntrackParseTest, ReadsMarkZoneStatusIdTimeoutAndLabels) {
  const auto tcp = netfilter::ParseConntrack(Tcp4WithId(), 0, 0x0800);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->mark, 0x2AU);
  EXPECT_EQ(tcp->zone, 3);
  // The entry was built with the kernel's IPS_ bits and is compared with the library's own names,
  // so this also holds the two sets of constants equal.
  EXPECT_EQ(tcp->status, status::kSeenReply | status::kAssured | status::kConfirmed);
  EXPECT_EQ(tcp->id, 77U);
  EXPECT_EQ(tcp->timeout, 300U);
  EXPECT_TRUE(tcp->labels.empty());
  EXPECT_EQ(tcp->original.source.version, 4);
  // The view is as long as the address family needs: 4 bytes here, 16 for the IPv6 entry below.
  EXPECT_EQ(tcp->original.source.view().size(), 4U);

  const auto udp = netfilter::ParseConntrack(Serialized(Udp6), 2, 0x86DD);
  ASSERT_TRUE(udp);
  // Labels come back as bit numbers in rising order, not as the mask that carried them.
  EXPECT_EQ(udp->labels, (std::vector<unsigned>{1, 70}));
  // An absent mark reads as 0, the same as a mark set to 0, while an absent id can be told apart
  // because it is optional.
  EXPECT_EQ(udp->mark, 0U);
  EXPECT_FALSE(udp->id);
  EXPECT_EQ(udp->original.source.version, 6);
  EXPECT_EQ(udp->original.source.view().size(), 16U);
}

// --- Through a queue -----------------------------------------------------------------

using testsupport::kIpv4;

// Opens queues on the fake library and hands packets to them, so a test can look at both what the
// packet shows and what its verdict sends.
class ConntrackQueueTest : public ::testing::Test {
 protected:
  /// A queue of the fake's, opened with `conntrack` as Options::conntrack.
  static Queue Open(bool conntrack) {
    Options options;
    options.conntrack = conntrack;
    auto opened = Queue::Open(0, options);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(opened).value();
  }

  /// Delivers packet messages with `ids` and receives them.
  std::vector<Packet> Receive(Queue& queue, const std::vector<std::uint32_t>& ids, FakeMessage message = {}) {
    // `message` is this function's own copy. The loop replaces its id and payload and keeps the
    // rest, so all packets of one call carry the same conntrack attributes; a test that wants them
    // to differ calls Receive twice.
    for (const std::uint32_t id : ids) {
      message.id = id;
      message.payload = kIpv4;
      fake_.Deliver(testsupport::Encode(message));
    }
    std::vector<Packet> packets;
    // Everything was delivered beforehand, so there is nothing to wait for: a missing packet shows
    // as a wrong count below and not as a test that hangs.
    const auto got = queue.ReceiveBatch(packets, ids.size(), Wait::kDontWait);
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_EQ(packets.size(), ids.size());
    return packets;
  }

  // A member, so it is set up before the test body opens a queue and is still there when that
  // local queue is destroyed.
  FakeNfq fake_;
};

TEST_F(ConntrackQueueTest, PacketGivesItsEntryAsData) {
  Queue queue = Open(true);
  FakeMessage tracked;
  tracked.conntrack = Serialized(Tcp4);
  // State 2 is a new connection, checked below as kNew.
  tracked.conntrack_info = 2;
  std::vector<Packet> packets = Receive(queue, {1}, tracked);
  // The default message has no conntrack attributes, so this packet must give no entry although
  // the queue was opened with the option on.
  std::vector<Packet> untracked = Receive(queue, {2});
  ASSERT_EQ(packets.size() + untracked.size(), 2U);

  const std::optional<Conntrack> entry = packets[0].conntrack();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, ConntrackState::kNew);
  EXPECT_EQ(entry->original.destination.text(), "198.51.100.7");
  EXPECT_EQ(entry->original.destination_port, 443);
  EXPECT_EQ(entry->mark, 0x2AU);
  // The raw attributes stay beside the view.
  EXPECT_EQ(packets[0].metadata().conntrack, *tracked.conntrack);
  EXPECT_EQ(packets[0].metadata().conntrack_info, 2U);
  EXPECT_FALSE(untracked[0].conntrack());
}

// A decision and the single message it must become. The message's id is 9 in each row because the
// test answers packet 9, and its last string lists the parts in the order sent.
struct ConnMarkCase {
  std::string name;
  Decision decision;
  FakeVerdictMessage want;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it, a failure would
// show the parameter as raw bytes.
void PrintTo(const ConnMarkCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ConnMarkTest : public ConntrackQueueTest, public ::testing::WithParamInterface<ConnMarkCase> {};

// Exactly what the kernel's verdict handler parses, in its order, and nothing through the library's own calls.
TEST_P(ConnMarkTest, IsOneVerdictMessageTheKernelReads) {
  const ConnMarkCase& c = GetParam();
  Queue queue = Open(true);
  std::vector<Packet> packets = Receive(queue, {9});
  ASSERT_TRUE(packets[0].Give(c.decision));
  EXPECT_EQ(fake_.VerdictMessages(), std::vector<FakeVerdictMessage>{c.want});
  EXPECT_TRUE(fake_.Log({"nfq_set_verdict", "nfq_set_verdict2"}).empty());
  EXPECT_EQ(fake_.Misuses(), std::vector<std::string>{});
}

// The other rows call WithConnMark on a temporary. This one calls it on a variable, and must come
// out as the same kind of message.
Decision Named() {
  auto decision = Decision::Accept();
  decision = decision.WithConnMark(4);  // the const& overload
  return decision;
}

// The ToQueue word is built from three parts: queue 7 in the high 16 bits (0x70000), the bypass
// flag 0x8000 and the queue verdict 3, together 0x78003. WithMark uses the largest 32-bit value,
// to show that it arrives whole and is not taken for "no mark".
const ConnMarkCase kConnMarks[] = {
    {"ConnMarkAlone", Decision::Accept().WithConnMark(5), {0, 9, NF_ACCEPT, std::nullopt, 5, {}, "hdr ct{mark}"}},
    {"WithMark",
     Decision::Drop().WithMark(1).WithConnMark(0xFFFFFFFF),
     {0, 9, NF_DROP, 1, 0xFFFFFFFF, {}, "hdr mark ct{mark}"}},
    // Three bytes: the message is padded to four, and its length counts the padding.
    {"WithPayload",
     Decision::Accept().WithConnMark(3).WithPayload({1, 2, 3}),
     {0, 9, NF_ACCEPT, std::nullopt, 3, {1, 2, 3}, "hdr ct{mark} payload"}},
    {"ToQueue",
     Decision::ToQueue(7, true).WithConnMark(2),
     {0, 9, (7U << 16) | 0x8000 | 3, std::nullopt, 2, {}, "hdr ct{mark}"}},
    {"NamedDecision", Named(), {0, 9, NF_ACCEPT, std::nullopt, 4, {}, "hdr ct{mark}"}},
};

// Each row runs as a test of its own with a new fixture, so no message from one row is left in the
// fake for the next.
INSTANTIATE_TEST_SUITE_P(Decisions, ConnMarkTest, ::testing::ValuesIn(kConnMarks), testsupport::RowName());

TEST_F(ConntrackQueueTest, ConnMarkOnANamedDecisionLeavesItAsItWas) {
  const Decision plain = Decision::Accept().WithMark(1);
  // Called on a const object, so it must return a changed copy; the packet mark set earlier has to
  // come along with the new connection mark.
  const Decision marked = plain.WithConnMark(6);
  EXPECT_FALSE(plain.conn_mark());
  EXPECT_EQ(marked.conn_mark(), 6U);
  EXPECT_EQ(marked.mark(), 1U);
}

// Without Options::conntrack the kernel would drop the attribute unread: refused before anything is sent.
TEST_F(ConntrackQueueTest, ConnMarkWithoutTheOptionIsRefused) {
  // Two packets, because both ways of answering are tried: Give on the first, then GiveBatch on
  // the pair.
  Queue queue = Open(false);
  std::vector<Packet> packets = Receive(queue, {12, 13});
  const auto given = packets[0].Give(Decision::Accept().WithConnMark(1));
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().code(), EINVAL);
  // The text is the step that failed, the errno in words and, in brackets, what the caller has to
  // change.
  EXPECT_EQ(given.error().text(),
            "verdict for packet 12 of queue 0: invalid argument "
            "(a connection mark needs a queue opened with Options::conntrack)");
  // A refusal happens before sending, so the packet still waits for a verdict and the caller can
  // give another one. A send that fails is different: see FailedSendNamesPacketAndErrno.
  EXPECT_FALSE(packets[0].answered());
  // The first packet is still unanswered, so the batch covers both, and the refusal must leave
  // them as they were.
  const auto batch = queue.GiveBatch(packets, Decision::Accept().WithConnMark(1));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code(), EINVAL);
  EXPECT_FALSE(packets[1].answered());
  // Both routes are checked: messages built with the connection mark, and verdicts through the
  // library's own calls.
  EXPECT_TRUE(fake_.VerdictMessages().empty());
  EXPECT_TRUE(fake_.Verdicts().empty());
}

// The kernel's batch verdict takes no conntrack attribute: each packet gets its own message.
TEST_F(ConntrackQueueTest, BatchWithConnMarkGoesPacketByPacket) {
  Queue queue = Open(true);
  std::vector<Packet> packets = Receive(queue, {3, 4});
  ASSERT_TRUE(queue.GiveBatch(packets, Decision::Accept().WithConnMark(8)));
  const auto sent = fake_.VerdictMessages();
  ASSERT_EQ(sent.size(), 2U);
  // Messages go out in the order of the packets, and each one carries the mark, not just the
  // first.
  EXPECT_EQ(sent[0].id, 3U);
  EXPECT_EQ(sent[1].id, 4U);
  EXPECT_EQ(sent[1].conn_mark, 8U);
  // Separate messages need not mean separate system calls: the two leave in a single sendmsg.
  EXPECT_EQ(fake_.Log({"sendmsg"}).size(), 1U) << "both in one send";
}

TEST_F(ConntrackQueueTest, FailedSendNamesPacketAndErrno) {
  Queue queue = Open(true);
  // Makes sendmsg fail with ENOBUFS, so the error comes from the send itself and not from a check
  // made before it.
  fake_.Inject({"sendmsg", 1, testsupport::FaultKind::kFail, ENOBUFS});
  std::vector<Packet> packets = Receive(queue, {21});
  const auto sent = packets[0].Give(Decision::Accept().WithConnMark(1));
  ASSERT_FALSE(sent);
  // step() is the part of the text before the errno's words; it names both packet and queue, so a
  // caller with many packets can tell which one failed.
  EXPECT_EQ(sent.error().step(), "verdict for packet 21 of queue 0");
  EXPECT_EQ(sent.error().code(), ENOBUFS);
  // Once a send was tried, the packet counts as answered even though it failed, unlike one whose
  // decision was refused beforehand.
  EXPECT_TRUE(packets[0].answered());
}

}  // namespace
