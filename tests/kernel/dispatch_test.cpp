// The receive path below the receive loop, through the real library: netlink
// messages handed to nfq_handle_packet on a handle whose kernel queue is bound
// in the test's namespace, and dispatch_packet called directly. The packets
// are made up, so the kernel holds none of their ids; it answers the
// forwarded verdicts with error messages, which the fixture discards.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "netfilter/core/stop_signal.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/library_probe.h"
#include "tests/support/encoder.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::IpPacket;
using netfilter::detail::HandoffEvent;
using netfilter::detail::HandoffPoint;
using Bytes = std::vector<std::uint8_t>;
namespace encode = testsupport::encode;

constexpr std::uint16_t kQueue = 7;
constexpr std::uint32_t kKey = 0x5EED0007;

const netfilter::detail::CallsOverride kProbeInForce(probe::kCalls);

/// A kernel queue bound in the test's namespace through CreateQueue, with a
/// hand-off point of the test's own registered under the queue's key.
class BoundQueue : public testsupport::NetnsTest {
 protected:
  void SetUpInNamespace() override {
    h_ = nfq_open();
    ASSERT_NE(h_, nullptr) << std::strerror(errno);
    qh_ = netfilter::CreateQueue(h_, kQueue, kKey);
    ASSERT_NE(qh_, nullptr) << std::strerror(errno);
    netfilter::detail::RegisterHandoff(kKey, point_);
    probe::Reset();
  }

  void TearDown() override {
    netfilter::detail::WithdrawHandoff(kKey, point_);
    if (qh_ != nullptr) {
      probe::Drain(nfq_fd(h_));
      EXPECT_EQ(nfq_destroy_queue(qh_), 0) << std::strerror(errno);
    }
    if (h_ != nullptr) {
      nfq_close(h_);
    }
  }

  /// The verdicts given so far, without the queue handle, which must be this queue's.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, netfilter::Verdict>> Verdicts() const {
    std::vector<std::pair<std::uint32_t, netfilter::Verdict>> seen;
    for (const auto& call : probe::Verdicts()) {
      EXPECT_EQ(call.qh, qh_) << call;
      seen.emplace_back(call.id, call.verdict);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  nfq_handle* h_ = nullptr;
  nfq_q_handle* qh_ = nullptr;
  std::shared_ptr<HandoffPoint> point_ = std::make_shared<HandoffPoint>();
};

// ---------------------------------------------------------------------------
// Netlink messages as the kernel sends them, through nfq_handle_packet.

/// One attribute: type and value; its length and padding are added when written.
struct Attribute {
  std::uint16_t type;
  Bytes value;
};

/// A packet message for queue `queue` carrying `attributes` (the encoder's nlmsghdr, nfgenmsg and attributes).
Bytes PacketMessage(std::uint16_t queue, const std::vector<Attribute>& attributes) {
  encode::Attributes all;
  for (const auto& attribute : attributes) {
    all.Add(attribute.type, attribute.value);
  }
  return encode::PacketMessage(queue, AF_INET, all.bytes());
}

/// A packet header attribute: id (network order), hardware protocol IPv4, hook LOCAL_OUT.
Attribute Header(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return {NFQA_PACKET_HDR, {b0, b1, b2, b3, 0x08, 0x00, 0x03}};
}

/// A payload attribute.
Attribute Payload(Bytes bytes) { return {NFQA_PAYLOAD, std::move(bytes)}; }

/// Messages one after another in one receive buffer.
Bytes Concat(const std::vector<Bytes>& messages) {
  Bytes all;
  for (const auto& message : messages) {
    all.insert(all.end(), message.begin(), message.end());
  }
  return all;
}

// IPv4 + UDP 127.0.0.1:5000 -> 127.0.0.1:40000, two bytes of data.
const Bytes kIPv4Udp = {0x45, 0x00, 0x00, 0x1e, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0x7f, 0x00, 0x00,
                        0x01, 0x7f, 0x00, 0x00, 0x01, 0x13, 0x88, 0x9c, 0x40, 0x00, 0x0a, 0x00, 0x00, 'h',  'i'};
// The first 8 bytes of an IPv6 header: version 6, UDP, hop limit 64.
const Bytes kIPv6Start = {0x60, 0x00, 0x00, 0x00, 0x00, 0x08, 0x11, 0x40};

/// What the waiting taker should receive.
struct Offered {
  std::uint32_t id;
  IpPacket::Network network;
  Bytes bytes;
};

struct MessageCase {
  std::string name;
  Bytes buffer;
  std::optional<Offered> offered;
  std::vector<std::pair<std::uint32_t, netfilter::Verdict>> verdicts;  // sorted
  std::uint64_t ignored = 0;                                           // messages given no verdict

  friend void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }
};

class PacketMessageTest : public BoundQueue, public ::testing::WithParamInterface<MessageCase> {};

// A taker waits on the queue's point and accepts what it takes; the buffer
// goes to the library as the receive loop would hand it over.
TEST_P(PacketMessageTest, GivesOneVerdictPerPacketAndOffersWhatItCan) {
  const MessageCase& c = GetParam();
  const probe::HangGuard guard(c.name, std::chrono::seconds(30));
  probe::Taker taker(*point_, /*accept=*/true);
  ASSERT_TRUE(taker.AwaitParked());

  std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
  const auto counted = std::make_shared<netfilter::detail::QueueCounters>();
  const netfilter::detail::QueueCounters& counters = *counted;
  {
    const netfilter::detail::CountingUnder counting(kKey, counted);
    nfq_handle_packet(h_, buffer.data(), static_cast<int>(buffer.size()));
  }
  // Wakes the taker if nothing reached it.
  point_->Close();
  const std::optional<netfilter::NFPacket> taken = taker.Join();

  if (c.offered) {
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, c.offered->id);
    EXPECT_EQ(taken->qh, qh_);
    EXPECT_EQ(taken->Packet.network(), c.offered->network);
    EXPECT_EQ(Bytes(taken->Packet.bytes().begin(), taken->Packet.bytes().end()), c.offered->bytes);
    EXPECT_FALSE(taken->Packet.decoded()) << "decoded on the receive thread";
  } else {
    EXPECT_FALSE(taken.has_value()) << "offered packet id " << taken->id;
  }
  EXPECT_EQ(Verdicts(), c.verdicts);
  const netfilter::QueueStats stats = counters.Snapshot();
  EXPECT_EQ(stats.received, c.verdicts.size()) << "every packet with an id is counted once";
  EXPECT_EQ(stats.ignored, c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PacketMessageTest,
    ::testing::Values(
        MessageCase{"IdInNetworkOrder",
                    PacketMessage(kQueue, {Header(0x00, 0x00, 0x01, 0x02), Payload(kIPv4Udp)}),
                    Offered{258, IpPacket::Network::kIPv4, kIPv4Udp},
                    {{258, NF_ACCEPT}}},
        MessageCase{"HighIdByte",
                    PacketMessage(kQueue, {Header(0x80, 0x00, 0x00, 0x01), Payload(kIPv4Udp)}),
                    Offered{0x80000001, IpPacket::Network::kIPv4, kIPv4Udp},
                    {{0x80000001, NF_ACCEPT}}},
        MessageCase{"Version6IsIPv6",
                    PacketMessage(kQueue, {Header(0, 0, 0, 5), Payload(kIPv6Start)}),
                    Offered{5, IpPacket::Network::kIPv6, kIPv6Start},
                    {{5, NF_ACCEPT}}},
        MessageCase{"ZeroByteIsIPv6",
                    PacketMessage(kQueue, {Header(0, 0, 0, 6), Payload({0x00})}),
                    Offered{6, IpPacket::Network::kIPv6, {0x00}},
                    {{6, NF_ACCEPT}}},
        MessageCase{"VersionFIsIPv6",
                    PacketMessage(kQueue, {Header(0, 0, 0, 7), Payload({0xF0, 0x45})}),
                    Offered{7, IpPacket::Network::kIPv6, {0xF0, 0x45}},
                    {{7, NF_ACCEPT}}},
        MessageCase{"NoPacketHeader", PacketMessage(kQueue, {Payload(kIPv4Udp)}), std::nullopt, {}, 1},
        // Four of the header's seven bytes: the id would be read past the attribute.
        MessageCase{"ShortPacketHeader",
                    PacketMessage(kQueue, {{NFQA_PACKET_HDR, {0, 0, 0, 13}}, Payload(kIPv4Udp)}),
                    std::nullopt,
                    {},
                    1},
        MessageCase{
            "EmptyPayload", PacketMessage(kQueue, {Header(0, 0, 0, 9), Payload({})}), std::nullopt, {{9, NF_DROP}}},
        MessageCase{"NoPayload", PacketMessage(kQueue, {Header(0, 0, 0, 10)}), std::nullopt, {{10, NF_DROP}}},
        // The taker takes once: the second packet finds nobody waiting.
        MessageCase{"TwoPacketsInOneBuffer",
                    Concat({PacketMessage(kQueue, {Header(0, 0, 0, 11), Payload(kIPv4Udp)}),
                            PacketMessage(kQueue, {Header(0, 0, 0, 12), Payload(kIPv6Start)})}),
                    Offered{11, IpPacket::Network::kIPv4, kIPv4Udp},
                    {{11, NF_ACCEPT}, {12, NF_DROP}}}),
    testsupport::RowName());

// ---------------------------------------------------------------------------
// dispatch_packet itself.

struct DispatchCase {
  std::string name;
  bool known_key;      // dispatched under the key the point is registered under
  bool taker_waiting;  // a taker waits on the point during the dispatch
  bool point_closed;   // the point was closed after the lookup could still find it
  bool want_offered;   // else the dispatch itself drops the packet
  HandoffEvent counted_as;

  friend void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }
};

class DispatchPacketTest : public BoundQueue, public ::testing::WithParamInterface<DispatchCase> {};

// After the dispatch a taker waits on the point (if it is still open) until
// the point closes: a packet that was not handed over must never turn up later.
TEST_P(DispatchPacketTest, HandsOverOrDropsAtOnce) {
  const DispatchCase& c = GetParam();
  const probe::HangGuard guard(c.name, std::chrono::seconds(30));
  constexpr std::uint32_t kId = 77;
  Bytes bytes = kIPv4Udp;

  if (c.point_closed) {
    point_->Close();
  }
  std::optional<probe::Taker> taker;
  if (c.taker_waiting) {
    taker.emplace(*point_);
    ASSERT_TRUE(taker->AwaitParked());
  }
  const auto counted = std::make_shared<netfilter::detail::QueueCounters>();
  const netfilter::detail::QueueCounters& counters = *counted;
  {
    const netfilter::detail::CountingUnder counting(c.known_key ? kKey : kKey + 1, counted);
    netfilter::dispatch_packet(kId, bytes.data(), static_cast<int>(bytes.size()), c.known_key ? kKey : kKey + 1, qh_);
  }
  netfilter::detail::QueueCounters want;
  want.Count(c.counted_as);
  // The taker owes the verdict for a packet it got; the dispatch has given none then.
  const auto verdicts = Verdicts();
  std::fill(bytes.begin(), bytes.end(), 0xEE);

  if (!taker && !c.point_closed) {
    taker.emplace(*point_);
    ASSERT_TRUE(taker->AwaitParked());
  }
  point_->Close();
  const std::optional<netfilter::NFPacket> taken = taker ? taker->Join() : std::nullopt;

  if (c.want_offered) {
    EXPECT_TRUE(verdicts.empty()) << "first verdict id " << verdicts.front().first;
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, kId);
    EXPECT_EQ(taken->qh, qh_);
    EXPECT_EQ(taken->Packet.network(), IpPacket::Network::kIPv4);
    // The packet has bytes of its own: the caller's buffer is reused at once.
    EXPECT_EQ(Bytes(taken->Packet.bytes().begin(), taken->Packet.bytes().end()), kIPv4Udp);
  } else {
    EXPECT_EQ(verdicts, (std::vector<std::pair<std::uint32_t, netfilter::Verdict>>{{kId, NF_DROP}}));
    EXPECT_FALSE(taken.has_value()) << "offered packet id " << taken->id;
  }
  EXPECT_EQ(Verdicts(), verdicts) << "a verdict after the dispatch";
  const netfilter::QueueStats got = counters.Snapshot();
  const netfilter::QueueStats expected = want.Snapshot();
  EXPECT_EQ(std::tie(got.received, got.delivered, got.dropped_no_taker, got.dropped_no_entry, got.dropped_malformed),
            std::tie(expected.received, expected.delivered, expected.dropped_no_taker, expected.dropped_no_entry,
                     expected.dropped_malformed));
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, DispatchPacketTest,
    ::testing::Values(DispatchCase{"UnknownKey", false, true, false, false, HandoffEvent::kDroppedNoEntry},
                      DispatchCase{"NoTakerWaiting", true, false, false, false, HandoffEvent::kDroppedNoTaker},
                      DispatchCase{"TakerWaiting", true, true, false, true, HandoffEvent::kDelivered},
                      DispatchCase{"PointClosed", true, false, true, false, HandoffEvent::kDroppedNoTaker}),
    testsupport::RowName());

// ---------------------------------------------------------------------------
// The receive loop passes on only what the kernel sent.

// Another process in the namespace with CAP_NET_ADMIN may send to a queue's
// socket. A packet message it makes up must not become a verdict: with one,
// it could drop or accept any packet the kernel holds under that id.
TEST_F(BoundQueue, MessagesNotFromTheKernelAreIgnored) {
  const probe::HangGuard guard("a forged packet message", std::chrono::seconds(30));
  const int fd = nfq_fd(h_);
  sockaddr_nl bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0) << std::strerror(errno);

  const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  ASSERT_GE(forger, 0) << std::strerror(errno);
  const Bytes forged = PacketMessage(kQueue, {Header(0, 0, 0, 99), Payload(kIPv4Udp)});
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = bound.nl_pid;
  const ssize_t sent = sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(forger);
  ASSERT_EQ(sent, static_cast<ssize_t>(forged.size())) << std::strerror(errno);

  netfilter::detail::QueueCounters counters;
  auto stop = netfilter::detail::StopSignal::Make();
  ASSERT_TRUE(stop) << stop.error().text();
  std::thread loop([&] { EXPECT_EQ(netfilter::Run(h_, fd, *stop, nullptr, &counters), 0); });
  // Until the loop has read the message, one way or the other.
  while (counters.Snapshot().ignored == 0 && probe::HeaderIds().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop->Raise();
  loop.join();
  EXPECT_TRUE(probe::HeaderIds().empty()) << "the forged message reached the callback";
  EXPECT_TRUE(Verdicts().empty());
  EXPECT_EQ(counters.Snapshot().received, 0U);
}

}  // namespace
