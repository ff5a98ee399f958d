// Through the fake library: what a Queue makes of a packet's link-layer
// attributes and its EtherType, how a reported socket overflow reads, and
// interface names.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"

namespace {

using netfilter::IpPacket;
using netfilter::Options;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using testsupport::Encode;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::Fault;
using testsupport::FaultKind;
using Bytes = std::vector<std::uint8_t>;

using testsupport::kIpv4;
/// An IPv6 header with no next header and no payload.
const Bytes kIpv6 = [] {
  // The first byte holds version 6 in its high nibble, the payload length is zero, 59 says no
  // header follows and 64 is the hop limit. Growing to the fixed 40 bytes zeroes both addresses,
  // and setting bytes 23 and 39, the last of each, makes source and destination ::1.
  Bytes header = {0x60, 0, 0, 0, 0, 0, 59, 64};
  header.resize(40, 0);
  header[23] = 1;
  header[39] = 1;
  return header;
}();
// The first nibble is 0, so it matches neither IP version, and eight bytes are too few for an IPv6
// header. Both facts matter to the case that has no EtherType.
const Bytes kArp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};

// Opens queue 3, so messages meant for it must carry that number. Each caller declares its FakeNfq
// first, and reverse destruction order then keeps the fake alive until the queue is gone. On
// failure it aborts, as there is no Queue to return.
Queue MustOpen(const Options& options = {}) {
  auto opened = Queue::Open(3, options);
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    std::abort();
  }
  return std::move(opened).value();
}

// Does not wait, so the message must have been delivered beforehand. An error and an empty result
// both end the run, with different texts.
Packet MustReceive(Queue& queue) {
  auto got = queue.TryReceive();
  if (!got || !*got) {
    ADD_FAILURE() << (got ? std::string("nothing received") : got.error().text());
    std::abort();
  }
  return std::move(**got);
}

TEST(QueueOptionsSeamTest, LinkLayerAttributesReachTheMetadata) {
  FakeNfq fake;
  Queue queue = MustOpen();
  FakeMessage message;
  message.queue = 3;
  message.payload = kIpv4;
  // The tag 0xA064 splits into priority and id: the top three bits are 101, which is 5, and the
  // low twelve are 0x064, which is 100.
  message.vlan = {{0x8100, 0xA064}};
  // Two six-byte addresses, then the same tag as above, then the EtherType of IPv4: 18 bytes that
  // must come back unchanged.
  message.l2_header = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x81, 0x00, 0xA0, 0x64, 0x08, 0x00};
  // Differs from the tag's priority of 5, so confusing the two would fail the test.
  message.priority = 6;
  fake.Deliver(Encode(message));
  const Packet packet = MustReceive(queue);
  const netfilter::Metadata& meta = packet.metadata();
  ASSERT_TRUE(meta.vlan);
  EXPECT_EQ(meta.vlan->protocol, 0x8100);
  EXPECT_EQ(meta.vlan->id(), 100);
  EXPECT_EQ(meta.vlan->priority(), 5);
  EXPECT_EQ(meta.l2_header, message.l2_header);
  EXPECT_EQ(meta.priority, 6U);
}

struct NetworkCase {
  const char* name;
  std::uint16_t hw_protocol;
  Bytes payload;
  IpPacket::Network want;
  /// What IPv4() says when it has no layer; empty when it has one.
  std::string why;
};

// Only an EtherType of 0 lets the first nibble decide, and then whatever is not 4 is treated as
// IPv6. That is why the ARP bytes give a malformed IPv6 packet there, yet are no IP packet at all
// under 0x0806.
TEST(QueueOptionsSeamTest, TheEtherTypeRulesOutIpAndTheNibbleDecidesTheRest) {
  const std::vector<NetworkCase> cases = {
      {"IPv4", 0x0800, kIpv4, IpPacket::Network::kIPv4, ""},
      {"IPv6", 0x86DD, kIpv6, IpPacket::Network::kIPv6, "no IPv4 layer"},
      {"ARP on a bridge queue", 0x0806, kArp, IpPacket::Network::kOther, "not an IP packet (EtherType 0x0806)"},
      {"another EtherType that starts like IPv4", 0x88CC, kIpv4, IpPacket::Network::kOther,
       "not an IP packet (EtherType 0x88CC)"},
      {"no EtherType: IPv4 by its nibble", 0, kIpv4, IpPacket::Network::kIPv4, ""},
      {"no EtherType: IPv6 otherwise", 0, kArp, IpPacket::Network::kIPv6, "malformed IPv6 packet"},
  };
  FakeNfq fake;
  Queue queue = MustOpen();
  // One queue serves all the cases, so each packet is received before the next is delivered.
  for (const NetworkCase& c : cases) {
    FakeMessage message;
    message.queue = 3;
    message.hw_protocol = c.hw_protocol;
    message.payload = c.payload;
    fake.Deliver(Encode(message));
    const Packet packet = MustReceive(queue);
    EXPECT_EQ(packet.ip().network(), c.want) << c.name;
    EXPECT_EQ(packet.ip().IPv4().error(), c.why) << c.name;
    EXPECT_EQ(packet.payload().size(), c.payload.size()) << c.name << ": the bytes are kept whatever they are";
  }
}

TEST(QueueOptionsSeamTest, AnOverflowIsItsOwnResultAndTheQueueGoesOn) {
  FakeNfq fake;
  Options options;
  options.report_overflow = true;
  Queue queue = MustOpen(options);
  FakeMessage message;
  message.queue = 3;
  message.payload = kIpv4;
  const std::string want = "receive from queue 3: " + netfilter::ErrnoText(ENOBUFS) +
                           " (the socket overflowed: the kernel dropped packets; see user_dropped)";

  // Reported first: the receive fails, the next one gets the packet.
  fake.Inject(Fault("recvfrom", 1, FaultKind::kFail, ENOBUFS));
  // The injected failure hits the first recvfrom before this datagram is read, so it is still
  // waiting for the second receive.
  fake.Deliver(Encode(message));
  auto failed = queue.TryReceive();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ENOBUFS);
  EXPECT_EQ(failed.error().text(), want);
  EXPECT_EQ(MustReceive(queue).id(), 1U);

  // Reported with a packet in hand: the packet comes first, the report next, then the rest.
  message.id = 2;
  fake.Deliver(Encode(message));
  // The batch's first receive takes the packet; its second finds the overflow.
  const int taken = static_cast<int>(fake.Log({"recvfrom"}).size());
  // Faults are numbered by calls since the fake was made, so the calls already logged are added:
  // taken + 1 reads packet 2 and taken + 2 fails.
  fake.Inject(Fault("recvfrom", taken + 2, FaultKind::kFail, ENOBUFS));
  std::vector<Packet> batch;
  auto got = queue.ReceiveBatch(batch, 4, Wait::kDontWait);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(batch.size(), 1U);
  // The overflow met by the previous batch was held back so that its packet could be handed over;
  // it comes out here as this call's failure.
  got = queue.ReceiveBatch(batch, 4, Wait::kDontWait);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), want);
  message.id = 3;
  fake.Deliver(Encode(message));
  EXPECT_EQ(MustReceive(queue).id(), 3U);
  // One overflow was reported at once and one was deferred, and each is counted once.
  EXPECT_EQ(queue.stats().overflows, 2U);
}

TEST(QueueOptionsSeamTest, InterfaceNamesAreTheQueueNamespaces) {
  FakeNfq fake;
  Queue queue = MustOpen();
  // Loopback has index 1 in every network namespace.
  const auto lo = queue.InterfaceName(1);
  ASSERT_TRUE(lo) << lo.error().text();
  EXPECT_EQ(*lo, "lo");
  // Zero is not a valid interface index, and the largest value would turn negative as a signed
  // int; both must end in the same ENODEV as an index merely not in use.
  for (const std::uint32_t missing : {0U, 0x7FFFFFF0U, 0xFFFFFFFFU}) {
    const auto none = queue.InterfaceName(missing);
    ASSERT_FALSE(none) << missing;
    EXPECT_EQ(none.error().text(), "name interface " + std::to_string(missing) +
                                       " of queue 3: " + netfilter::ErrnoText(ENODEV) +
                                       " (no interface has that index in the queue's network namespace)");
  }
  // Index 1 was named successfully above, so the EBADF that follows comes from the move and not
  // from the index.
  Queue moved = std::move(queue);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): what a moved-from Queue says
  EXPECT_EQ(queue.InterfaceName(1).error().code(), EBADF);
}

}  // namespace
