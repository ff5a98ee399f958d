// The pull queue's verdicts on the real kernel: what each does to a packet
// on loopback (its mark, its bytes, another pass through the hook, another
// queue), the kernel's own answer when the queue is full, the verdict a
// packet gets when nobody answers it, and that it gets only one.

#include <gtest/gtest.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/decision.h"
#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::Decision;
using netfilter::Options;
using netfilter::Packet;
using netfilter::Queue;
using pulltest::kAbsence;
using pulltest::kArrival;
using pulltest::ReceiveWithin;

using Bytes = std::vector<std::uint8_t>;

// --- Marks ----------------------------------------------------------------------

struct MarkRow {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
  // failing row would be shown as a dump of the struct's bytes.
  friend void PrintTo(const MarkRow& row, std::ostream* out) { *out << row.name; }
  /// Gives the packet its verdict (on its own or as a batch).
  std::function<netfilter::Status(Queue&, Packet&)> give;
  // False rows must wait out kAbsence, because a missing datagram can be shown by time alone.
  bool arrives;
};

/// Queued in raw OUTPUT; a later filter OUTPUT rule lets only mark 7 through.
class MarkTest : public pulltest::PullTest, public ::testing::WithParamInterface<MarkRow> {};

// The raw table's OUTPUT chain runs before the filter table's, so a mark set by the verdict is
// already on the packet when the filter rules read it.
TEST_P(MarkTest, TheMarkDecidesDelivery) {
  const MarkRow& row = GetParam();
  pulltest::DivertTo(0);
  // Appended before the DROP below because the first terminating rule that matches decides: mark 7
  // stops here, and our other datagrams fall through to the DROP.
  pulltest::Iptables(pulltest::OurUdp({"-A", "OUTPUT"}, {"-m", "mark", "--mark", "7", "-j", "ACCEPT"}));
  pulltest::Iptables(pulltest::OurUdp({"-A", "OUTPUT"}, {"-j", "DROP"}));
  // Bound before the datagram is sent; a packet that meets the rule with no consumer bound would
  // not reach this queue.
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  const Bytes sent = pulltest::Datagram(1);
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender, sent);
  ASSERT_TRUE(packet);
  // The packet starts unmarked, so a 7 seen by the filter rule can have come from the verdict
  // alone.
  EXPECT_EQ(packet->metadata().mark, 0U);
  const netfilter::Status given = row.give(queue, *packet);
  ASSERT_TRUE(given.has_value()) << given.error().text();
  const auto arrived = receiver().Next(row.arrives ? kArrival : kAbsence);
  EXPECT_EQ(arrived.has_value(), row.arrives);
  if (arrived) {
    EXPECT_EQ(*arrived, sent);
  }
  // Checked in the false rows too: the packet has left the queue there as well, so its absence
  // comes from the filter rule and not from a verdict still owed.
  EXPECT_EQ(pulltest::Waiting(0), 0U);
}

// Mark 8 shows that the value counts and not just having a mark; the plain accept shows that the
// DROP rule works at all.
INSTANTIATE_TEST_SUITE_P(
    Verdict, MarkTest,
    ::testing::Values(
        MarkRow{"AcceptWithMark7", [](Queue&, Packet& p) { return p.Give(Decision::Accept().WithMark(7)); }, true},
        MarkRow{"AcceptWithMark8", [](Queue&, Packet& p) { return p.Give(Decision::Accept().WithMark(8)); }, false},
        MarkRow{"AcceptKeepsNoMark", [](Queue&, Packet& p) { return p.Accept(); }, false},
        MarkRow{"BatchAcceptWithMark7",
                [](Queue& q, Packet& p) {
                  // The span covers this one packet, so the batch call must give the same result
                  // as the single verdict in the first row.
                  return q.GiveBatch({&p, 1}, Decision::Accept().WithMark(7));
                },
                true},
        // Stop accepts and skips the hook's later tables, the dropping filter rule among them.
        MarkRow{"StopSkipsTheLaterTables", [](Queue&, Packet& p) { return p.Give(Decision::Stop()); }, true}),
    testsupport::RowName());

// --- Replaced payloads ----------------------------------------------------------

std::uint16_t Checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  // Adds big-endian 16-bit words, so bytes 45 00 count as 0x4500. The bound i + 1 < size leaves an
  // odd last byte to the step below. Even 64 KiB of data fits the 32-bit sum: 32768 * 65535 =
  // 2147450880.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  }
  // An odd last byte is the high half of a word padded with zero. A UDP length of 17 (8 of header,
  // 9 of data) ends this way.
  if (size % 2 != 0) {
    sum += std::uint32_t{data[size - 1]} << 8;
  }
  // Adds the carries back in, as one's complement needs. One pass may not do: 0x1FFFF becomes
  // 0xFFFF + 1 = 0x10000, and a second pass makes that 1.
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Writes in network byte order whatever the host's: 1228 (0x04CC) is stored as 04 CC. The caller
// must ensure that at + 1 lies inside `bytes`.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

/// `ip` (an IPv4 UDP datagram) with its UDP payload replaced by `data`, its
/// lengths and both checksums computed here: what a consumer that builds
/// the bytes itself must send.
Bytes WithUdpData(std::span<const std::uint8_t> ip, const Bytes& data) {
  // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Reading
  // it keeps the offsets below right when the header has options.
  const std::size_t header = std::size_t{ip[0] & 0x0FU} * 4;
  // Keeps the IP header and the 8-byte UDP header, and with them the addresses and ports that
  // bring the datagram to the receiver. `ip` must hold at least header + 8 bytes.
  Bytes out(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(header + 8));
  out.insert(out.end(), data.begin(), data.end());
  // The total length, at offset 2, covers both headers and the data: 20 + 8 + 1200 = 1228. It is
  // set before the header checksum, which covers it.
  Put16(out, 2, static_cast<std::uint16_t>(out.size()));
  // The checksum field lies inside the range being summed, so the old value must be zeroed first
  // or it would enter the new sum.
  Put16(out, 10, 0);
  Put16(out, 10, Checksum(out.data(), header));
  // Unlike the IP total, this leaves out the IP header: 1228 - 20 = 1208.
  const auto udp_length = static_cast<std::uint16_t>(out.size() - header);
  Put16(out, header + 4, udp_length);
  // Zeroed for the same reason as the IP checksum; the length just written is part of the sum and
  // must be final by now.
  Put16(out, header + 6, 0);
  // The pseudo-header: addresses, protocol, UDP length.
  std::uint32_t pseudo = 17U + udp_length;
  // Offsets 12 to 19 hold the source and destination addresses, added as four 16-bit words.
  for (std::size_t i = 12; i < 20; i += 2) {
    pseudo += (std::uint32_t{out[i]} << 8) | out[i + 1];
  }
  // The unfolded pseudo-header sum is the starting value, so its carries are folded together with
  // those of the UDP header and data.
  const std::uint16_t sum = Checksum(out.data() + header, udp_length, pseudo);
  // In UDP over IPv4 a checksum field of 0 means that none was computed. A result of 0 is
  // therefore sent as 0xFFFF, which is equal to it in one's complement.
  Put16(out, header + 6, sum == 0 ? 0xFFFF : sum);
  return out;
}

// Data and builder are separate so that the same kind of replacement can be made from hand-built
// bytes and through libtins.
struct PayloadRow {
  const char* name;
  friend void PrintTo(const PayloadRow& row, std::ostream* out) { *out << row.name; }
  /// The datagram's new data.
  Bytes data;
  /// The verdict that carries it, made from the queued packet.
  std::function<Decision(const Packet&, const Bytes&)> decide;
};

class PayloadTest : public pulltest::PullTest, public ::testing::WithParamInterface<PayloadRow> {};

// The receiver sees just the UDP data, so the rewritten headers are tested indirectly: the kernel
// has to accept their lengths and checksums before the data can arrive.
TEST_P(PayloadTest, ArrivesAsReplaced) {
  const PayloadRow& row = GetParam();
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender, pulltest::Datagram(1, 100));
  ASSERT_TRUE(packet);
  // The replacement is built from the queued packet, whose addresses and ports it must keep to
  // reach the same receiver.
  const netfilter::Status given = packet->Give(row.decide(*packet, row.data));
  ASSERT_TRUE(given.has_value()) << given.error().text();
  const auto arrived = receiver().Next();
  ASSERT_TRUE(arrived) << "the replaced datagram did not arrive (a wrong length or checksum drops it)";
  EXPECT_EQ(*arrived, row.data);
}

// Hands over finished bytes: the lengths and checksums are the ones WithUdpData computed.
Decision RawBytes(const Packet& packet, const Bytes& data) {
  return Decision::Accept().WithPayload(WithUdpData(packet.payload(), data));
}

// Changes a copy of the decoded packet and passes on the libtins object, not bytes; libtins makes
// the lengths and checksums when the object is serialized.
Decision Reserialized(const Packet& packet, const Bytes& data) {
  const auto decoded = packet.ip().IPv4();
  EXPECT_TRUE(decoded);
  Tins::IP ip = *decoded;
  // Setting the inner PDU replaces the old data below the UDP header and leaves the ports as they
  // were.
  ip.rfind_pdu<Tins::UDP>().inner_pdu(Tins::RawPDU(data.begin(), data.end()));
  ip.ttl(9);  // a header field too, so that the IPv4 checksum must be made anew
  return Decision::Accept().WithPayload(ip);
}

// The new data is as long as, longer than or shorter than the original 100, so a stale length
// field would show. With 9 bytes the UDP length is odd, which also takes Checksum through its
// padding step.
INSTANTIATE_TEST_SUITE_P(Verdict, PayloadTest,
                         ::testing::Values(PayloadRow{"RawBytesSameLength", pulltest::Datagram(2, 100), RawBytes},
                                           PayloadRow{"RawBytesLonger", pulltest::Datagram(3, 1200), RawBytes},
                                           PayloadRow{"RawBytesShorter", pulltest::Datagram(4, 9), RawBytes},
                                           PayloadRow{"TinsSameLength", pulltest::Datagram(5, 100), Reserialized},
                                           PayloadRow{"TinsLonger", pulltest::Datagram(6, 3000), Reserialized}),
                         testsupport::RowName());

// --- Repeat -----------------------------------------------------------------------

/// Queued only while its mark is not 1.
class RepeatTest : public pulltest::PullTest {};

// The first pass has mark 0, matches "not 1" and is queued. The verdict sets mark 1, so on the
// second pass the rule no longer matches and the packet goes on to the receiver.
TEST_F(RepeatTest, RepeatWithTheMarkPassesTheRuleTheSecondTime) {
  pulltest::DivertTo(0, "OUTPUT", "raw", {"-m", "mark", "!", "--mark", "1"});
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  const Bytes sent = pulltest::Datagram(1);
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender, sent);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(packet->Give(Decision::Repeat().WithMark(1)).has_value());
  EXPECT_EQ(receiver().Next(), sent);
  // Arrival alone would not rule out that the packet was queued a second time, so the queue is
  // watched as well.
  EXPECT_FALSE(ReceiveWithin(queue, kAbsence)) << "the repeated packet was queued again";
}

// The counterpart of the test above: the mark stays 0, so the rule matches on each pass. Without
// the final accept the packet would not get past the hook.
TEST_F(RepeatTest, RepeatWithoutTheMarkQueuesItAgain) {
  pulltest::DivertTo(0, "OUTPUT", "raw", {"-m", "mark", "!", "--mark", "1"});
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  const Bytes sent = pulltest::Datagram(1);
  std::optional<Packet> first = pulltest::SendAndReceive(queue, sender, sent);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Give(Decision::Repeat()).has_value());
  std::optional<Packet> again = ReceiveWithin(queue);
  ASSERT_TRUE(again) << "a repeated packet goes through the hook from its first rule";
  // The kernel numbers a packet each time it is queued, so the same datagram comes back under a
  // new id and needs a verdict of its own.
  EXPECT_NE(again->id(), first->id());
  EXPECT_TRUE(std::ranges::equal(again->payload(), first->payload()));
  // Checked before the second verdict: the repeat by itself must not have let the packet through.
  EXPECT_FALSE(receiver().Next(kAbsence));
  ASSERT_TRUE(again->Accept().has_value());
  EXPECT_EQ(receiver().Next(), sent);
}

// --- To another queue ----------------------------------------------------------

struct ToQueueRow {
  const char* name;
  friend void PrintTo(const ToQueueRow& row, std::ostream* out) { *out << row.name; }
  // Whether a consumer is bound to queue 1 when the verdict names it.
  bool bind_queue_1;
  // Asks the kernel to accept the packet, not drop it, if queue 1 has no consumer.
  bool bypass;
  bool arrives;
};

class ToQueueTest : public pulltest::PullTest, public ::testing::WithParamInterface<ToQueueRow> {};

TEST_P(ToQueueTest, GoesToQueue1) {
  const ToQueueRow& row = GetParam();
  pulltest::DivertTo(0);
  Queue queue0 = pulltest::MustOpen(0);
  std::optional<Queue> queue1;
  // Must come before the verdict, since the kernel looks for queue 1's consumer when it carries
  // the verdict out.
  if (row.bind_queue_1) {
    queue1.emplace(pulltest::MustOpen(1));
  }
  const pulltest::UdpSocket sender;
  const Bytes sent = pulltest::Datagram(1);
  std::optional<Packet> packet = pulltest::SendAndReceive(queue0, sender, sent);
  ASSERT_TRUE(packet);
  // A separate copy, so that the comparison with what queue 1 delivers does not depend on the
  // first packet after its verdict.
  const std::vector<std::uint8_t> bytes(packet->payload().begin(), packet->payload().end());
  ASSERT_TRUE(packet->Give(Decision::ToQueue(1, row.bypass)).has_value());
  // A move is not an accept: the packet now waits in queue 1 and needs a second verdict there
  // before it can arrive.
  if (queue1) {
    std::optional<Packet> moved = ReceiveWithin(*queue1);
    ASSERT_TRUE(moved) << "queue 1's consumer did not see it";
    EXPECT_EQ(moved->queue(), 1);
    EXPECT_TRUE(std::ranges::equal(moved->payload(), bytes));
    ASSERT_TRUE(moved->Accept().has_value());
  }
  const auto arrived = receiver().Next(row.arrives ? kArrival : kAbsence);
  EXPECT_EQ(arrived.has_value(), row.arrives);
  // The packet has left queue 0 in all three cases, whether it was moved, accepted or dropped.
  EXPECT_EQ(pulltest::Waiting(0), 0U);
}

INSTANTIATE_TEST_SUITE_P(Verdict, ToQueueTest,
                         ::testing::Values(ToQueueRow{"BoundQueueAccepts", true, false, true},
                                           ToQueueRow{"UnboundWithBypassIsAccepted", false, true, true},
                                           ToQueueRow{"UnboundWithoutBypassIsDropped", false, false, false}),
                         testsupport::RowName());

// --- A full queue ----------------------------------------------------------------

struct FullRow {
  const char* name;
  friend void PrintTo(const FullRow& row, std::ostream* out) { *out << row.name; }
  bool fail_open;
  /// Of the burst beyond the one queued packet, how many arrive while it waits.
  std::size_t beyond_arrive;
  /// How many the kernel counts dropped for a full queue.
  std::uint32_t queue_dropped;
};

class FullQueueTest : public pulltest::PullTest, public ::testing::WithParamInterface<FullRow> {};

// One datagram of the 20 waits in the queue, so the other 19 must be either accepted or counted as
// dropped: beyond_arrive + queue_dropped is 19 in both rows.
TEST_P(FullQueueTest, WhatDoesNotFitIsAcceptedOnlyWithFailOpen) {
  const FullRow& row = GetParam();
  constexpr std::size_t kBurst = 20;
  pulltest::DivertTo(0);
  Options options;
  // Room for a single packet, so the second datagram already finds the queue full.
  options.queue_length = 1;
  options.fail_open = row.fail_open;
  Queue queue = pulltest::MustOpen(0, options);
  const pulltest::UdpSocket sender;
  // Sent in order by one thread, so number 0 takes the one place in the queue.
  for (std::uint32_t n = 0; n < kBurst; ++n) {
    sender.SendTo(pulltest::Datagram(n));
  }
  // The consumer has read nothing yet: only the first waits.
  EXPECT_EQ(receiver().Count(kBurst, kAbsence), row.beyond_arrive);
  EXPECT_EQ(pulltest::Waiting(0), 1U);
  auto stats = netfilter::ReadKernelStats(0);
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  // Tells a drop for a full queue from other losses: the kernel's own counter must account for
  // exactly the missing datagrams.
  EXPECT_EQ(stats->queue_dropped, row.queue_dropped);
  std::optional<Packet> first = ReceiveWithin(queue);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Accept().has_value());
  // Number 0 was sent first but arrives last. Count has already taken in the datagrams that were
  // let through, so this one is the result of the late accept.
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(0));
}

INSTANTIATE_TEST_SUITE_P(Verdict, FullQueueTest,
                         ::testing::Values(FullRow{"FailOpenAcceptsTheRest", true, 19, 0},
                                           FullRow{"WithoutFailOpenTheRestIsDropped", false, 0, 19}),
                         testsupport::RowName());

// --- Released without a verdict ------------------------------------------------

struct ReleaseRow {
  const char* name;
  friend void PrintTo(const ReleaseRow& row, std::ostream* out) { *out << row.name; }
  // Chosen when the queue is opened; the packet is not told anything when it is let go.
  netfilter::ReleaseVerdict release_verdict;
  /// Lets go of the packet without a verdict.
  std::function<void(std::optional<Packet>&)> let_go;
  bool arrives;
};

class ReleaseTest : public pulltest::PullTest, public ::testing::WithParamInterface<ReleaseRow> {};

// No verdict is given anywhere in the body: what happens to the datagram follows from the option
// and from the end of the Packet's life.
TEST_P(ReleaseTest, GetsTheReleaseVerdict) {
  const ReleaseRow& row = GetParam();
  pulltest::DivertTo(0);
  Options options;
  options.release_verdict = row.release_verdict;
  Queue queue = pulltest::MustOpen(0, options);
  const pulltest::UdpSocket sender;
  const Bytes sent = pulltest::Datagram(1);
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender, sent);
  ASSERT_TRUE(packet);
  row.let_go(packet);
  const auto arrived = receiver().Next(row.arrives ? kArrival : kAbsence);
  EXPECT_EQ(arrived.has_value(), row.arrives);
  EXPECT_EQ(pulltest::AwaitWaiting(0, 0), 0U) << "the packet still waits for a verdict";
  // Exactly one release, even though OwnerThrows ends the life of two Packet objects.
  EXPECT_EQ(queue.stats().released, 1U);
}

void Destroy(std::optional<Packet>& packet) { packet.reset(); }

void OwnerThrows(std::optional<Packet>& packet) {
  try {
    // The move hands the owed verdict to `owned`, so the reset on the next line destroys a packet
    // that owes nothing.
    const Packet owned = std::move(*packet);
    packet.reset();
    // Unwinding destroys `owned` before the handler runs, and that gives the release verdict.
    throw std::runtime_error("the owner failed");
  } catch (const std::runtime_error&) {
  }
}

INSTANTIATE_TEST_SUITE_P(
    Verdict, ReleaseTest,
    ::testing::Values(ReleaseRow{"DestroyedIsDropped", netfilter::ReleaseVerdict::kDrop, Destroy, false},
                      ReleaseRow{"DestroyedIsAcceptedWhenAsked", netfilter::ReleaseVerdict::kAccept, Destroy, true},
                      ReleaseRow{"OwnerThrewIsDropped", netfilter::ReleaseVerdict::kDrop, OwnerThrows, false},
                      ReleaseRow{"OwnerThrewIsAcceptedWhenAsked", netfilter::ReleaseVerdict::kAccept, OwnerThrows,
                                 true}),
    testsupport::RowName());

// A packet assigned over gives up its own first.
TEST_F(ReleaseTest, AssignedOverGetsTheReleaseVerdict) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  sender.SendTo(pulltest::Datagram(1));
  // Receives the oldest waiting packet, not the one it sends: `first` is datagram 1 and `second`
  // is datagram 2.
  std::optional<Packet> first = pulltest::SendAndReceive(queue, sender, pulltest::Datagram(2));
  std::optional<Packet> second = ReceiveWithin(queue);
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  // Two were owed; the assignment released datagram 1, which leaves datagram 2, now held by
  // `first`.
  EXPECT_EQ(pulltest::AwaitWaiting(0, 1), 1U);
  ASSERT_TRUE(first->Accept().has_value());
  // Datagram 1 got the default release verdict, which is drop, so number 2 is the one that
  // arrives.
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(2));
  EXPECT_FALSE(receiver().Next(kAbsence));
  EXPECT_EQ(pulltest::Waiting(0), 0U);
}

// --- Lifetimes ---------------------------------------------------------------------

class LifetimeTest : public pulltest::PullTest {};

// A packet keeps its queue bound: it may get its verdict after the Queue is gone.
TEST_F(LifetimeTest, APacketOutlivesItsQueue) {
  pulltest::DivertTo(0);
  // Held in an optional so that the Queue can be destroyed while the packet lives on.
  std::optional<Queue> queue(pulltest::MustOpen(0));
  const pulltest::UdpSocket sender;
  sender.SendTo(pulltest::Datagram(1));
  std::optional<Packet> packet = ReceiveWithin(*queue);
  ASSERT_TRUE(packet);
  queue.reset();
  // A queue that had been unbound would have been flushed; the packet still waiting shows that the
  // binding survived.
  EXPECT_EQ(pulltest::Waiting(0), 1U);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(1));
  // The packet was the last holder of the binding. Having its verdict was not enough: the object
  // itself has to go before the queue is unbound.
  packet.reset();
  EXPECT_EQ(netfilter::ReadKernelStats(0).error().code(), ENOENT) << "the queue stayed bound";
}

struct UnreadRow {
  const char* name;
  friend void PrintTo(const UnreadRow& row, std::ostream* out) { *out << row.name; }
  netfilter::ReleaseVerdict release_verdict;
  bool arrive;
};

class UnreadTest : public pulltest::PullTest, public ::testing::WithParamInterface<UnreadRow> {};

// Packets the consumer never read get the release verdict when the queue
// goes; the kernel's own flush at unbinding would drop them all.
TEST_P(UnreadTest, GetTheReleaseVerdictWhenTheQueueGoes) {
  constexpr std::uint32_t kUnread = 3;
  pulltest::DivertTo(0);
  Options options;
  options.release_verdict = GetParam().release_verdict;
  std::optional<Queue> queue(pulltest::MustOpen(0, options));
  const pulltest::UdpSocket sender;
  for (std::uint32_t n = 0; n < kUnread; ++n) {
    sender.SendTo(pulltest::Datagram(n));
  }
  // Makes sure that the kernel holds all three before the queue goes; otherwise the test could
  // pass without any unread packets.
  ASSERT_EQ(pulltest::AwaitWaiting(0, kUnread), kUnread);
  queue.reset();
  EXPECT_EQ(receiver().Count(kUnread, GetParam().arrive ? kArrival : kAbsence), GetParam().arrive ? kUnread : 0);
  // ENOENT says that queue 0 no longer exists, so releasing the unread packets did not keep it
  // bound.
  EXPECT_EQ(netfilter::ReadKernelStats(0).error().code(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Verdict, UnreadTest,
                         ::testing::Values(UnreadRow{"AcceptedWhenAsked", netfilter::ReleaseVerdict::kAccept, true},
                                           UnreadRow{"DroppedByDefault", netfilter::ReleaseVerdict::kDrop, false}),
                         testsupport::RowName());

// --- One verdict only ------------------------------------------------------------

struct SecondRow {
  const char* name;
  friend void PrintTo(const SecondRow& row, std::ostream* out) { *out << row.name; }
  std::function<netfilter::Status(Packet&)> second;
};

class OneVerdictTest : public pulltest::PullTest, public ::testing::WithParamInterface<SecondRow> {};

// Covers both sides of the refusal: what the caller is told, and that nothing more goes to the
// kernel.
TEST_P(OneVerdictTest, ASecondIsRefusedAndSendsNothing) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_TRUE(packet->answered());
  const netfilter::Status second = GetParam().second(*packet);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), EALREADY);
  // The whole text is compared; the id is spliced in because the kernel assigns it.
  EXPECT_EQ(second.error().text(), "verdict for packet " + std::to_string(packet->id()) + " of queue 0: " +
                                       netfilter::ErrnoText(EALREADY) + " (it already has its verdict)");
  EXPECT_TRUE(receiver().Next());
  // A verdict the kernel no longer expects comes back as an error message, which the next receive counts.
  EXPECT_FALSE(ReceiveWithin(queue, kAbsence));
  // Must stay after the receive above: before it the counter would read 0 even if the kernel had
  // refused a verdict.
  EXPECT_EQ(queue.stats().refused, 0U) << "the second verdict reached the kernel";
}

// The same verdict, the opposite one and one with a mark: being answered is what counts, not
// whether the second verdict differs.
INSTANTIATE_TEST_SUITE_P(Verdict, OneVerdictTest,
                         ::testing::Values(SecondRow{"AcceptAgain", [](Packet& p) { return p.Accept(); }},
                                           SecondRow{"DropAfterAccept", [](Packet& p) { return p.Drop(); }},
                                           SecondRow{"MarkAfterAccept",
                                                     [](Packet& p) { return p.Give(Decision::Accept().WithMark(3)); }}),
                         testsupport::RowName());

struct UnsendableRow {
  const char* name;
  friend void PrintTo(const UnsendableRow& row, std::ostream* out) { *out << row.name; }
  std::size_t payload_size;
  int code;
};

class UnsendableTest : public pulltest::PullTest, public ::testing::WithParamInterface<UnsendableRow> {};

// A decision the library refuses before sending anything is no verdict: the
// packet is still owed, and a later one goes through.
TEST_P(UnsendableTest, LeavesThePacketOwed) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  // The parentheses matter: they make payload_size bytes of 0x45, where braces would make a vector
  // of two elements.
  const netfilter::Status refused = packet->Give(Decision::Accept().WithPayload(Bytes(GetParam().payload_size, 0x45)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), GetParam().code);
  // This is what lets the Accept below through; a packet marked as answered would refuse it with
  // EALREADY.
  EXPECT_FALSE(packet->answered());
  EXPECT_EQ(pulltest::Waiting(0), 1U);
  EXPECT_FALSE(receiver().Next(kAbsence));
  ASSERT_TRUE(packet->Accept().has_value());
  // The original data arrives, so nothing of the refused payload stuck to the packet.
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(1));
  EXPECT_EQ(pulltest::Waiting(0), 0U);
}

INSTANTIATE_TEST_SUITE_P(Verdict, UnsendableTest,
                         ::testing::Values(UnsendableRow{"PayloadTooLarge", 65532, EMSGSIZE},
                                           UnsendableRow{"EmptyPayload", 0, EINVAL}),
                         testsupport::RowName());

// A moved-from packet owes nothing either.
TEST_F(OneVerdictTest, MovedFromOwesNothing) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  // The owed verdict goes to `taken`; the optional still has a value, but its packet is now an
  // empty shell.
  Packet taken = std::move(*packet);
  EXPECT_TRUE(packet->answered());
  // Refused with the same code as a second verdict, so a caller cannot tell a moved-from packet
  // from an answered one by the code.
  EXPECT_EQ(packet->Accept().error().code(), EALREADY);
  ASSERT_TRUE(taken.Accept().has_value());
  EXPECT_TRUE(receiver().Next());
}

}  // namespace
