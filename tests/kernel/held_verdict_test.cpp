// Verdicts that leave together, on the real kernel: a burst answered packet
// by packet with different decisions goes in one send and each packet gets
// its own outcome, a held verdict leaves before the receive sleeps, a
// release takes the held ones along, and a failed send of held verdicts is
// reported as the guide says.

#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/kernel/counted_sends.h"
#include "tests/kernel/pull_fixture.h"

namespace {

using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using pulltest::kAbsence;
using pulltest::kArrival;
using std::chrono::milliseconds;

using Bytes = std::vector<std::uint8_t>;

class HeldVerdictTest : public pulltest::PullTest {
 protected:
  void SetUpInNamespace() override {
    PullTest::SetUpInNamespace();
    // Made in the case's namespace, as the receiver is.
    sender_.emplace();
  }

  /// Sends datagrams 0 to `count` - 1 and waits until the kernel holds them all in queue 0.
  void SendAndQueue(std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
      sender_->SendTo(pulltest::Datagram(n));
    }
    ASSERT_EQ(pulltest::AwaitWaiting(0, count), count);
  }

  /// What the receiver gets until `count` have come or none comes for a while.
  std::vector<Bytes> Arrivals(std::size_t count, milliseconds limit = kArrival) {
    std::vector<Bytes> got;
    while (got.size() < count) {
      auto next = receiver().Next(limit);
      if (!next) {
        break;
      }
      got.push_back(std::move(*next));
    }
    return got;
  }

 private:
  std::optional<pulltest::UdpSocket> sender_;
};

// Each packet of one burst, answered on its own with another decision, gets
// its own outcome; the held-back one is still owed; what was given went in one send.
TEST_F(HeldVerdictTest, AMixedBurstGetsEachItsOwnOutcome) {
  pulltest::DivertTo(0);
  // Mark 9 shows that the mark reached the kernel: it drops such packets after the queue.
  pulltest::Iptables(pulltest::OurUdp({"-A", "OUTPUT"}, {"-m", "mark", "--mark", "9", "-j", "DROP"}));
  Queue queue = pulltest::MustOpen(0);
  SendAndQueue(5);
  std::vector<Packet> packets;
  const auto got = queue.ReceiveBatch(packets, 5, Wait::kDontWait);
  ASSERT_TRUE(got && *got == 5U) << (got ? "fewer packets" : got.error().text());
  const Bytes replaced = [&] {
    Bytes bytes(packets[3].payload().begin(), packets[3].payload().end());
    // The last byte of the UDP data changed, and no UDP checksum (0) that would have to cover it.
    const std::size_t udp = std::size_t{bytes[0] & 0x0FU} * 4;
    bytes[udp + 6] = 0;
    bytes[udp + 7] = 0;
    bytes.back() ^= 0xFFU;
    return bytes;
  }();
  Bytes want_replaced = pulltest::Datagram(3);
  want_replaced.back() ^= 0xFFU;
  const int before = sends::made.load();
  ASSERT_TRUE(packets[0].Accept());
  ASSERT_TRUE(packets[1].Drop());
  ASSERT_TRUE(packets[2].Give(Decision::Accept().WithMark(9)));
  EXPECT_EQ(sends::made.load(), before) << "held while the rest of the burst is owed";
  ASSERT_TRUE(packets[3].Give(Decision::Accept().WithPayload(replaced)));
  EXPECT_EQ(sends::made.load() - before, 1);
  // In whatever order the send put them.
  const std::vector<Bytes> arrived = Arrivals(3, kAbsence);
  const Bytes accepted = pulltest::Datagram(0);
  ASSERT_EQ(arrived.size(), 2U);
  EXPECT_TRUE((arrived[0] == accepted && arrived[1] == want_replaced) ||
              (arrived[0] == want_replaced && arrived[1] == accepted));
  EXPECT_EQ(pulltest::Waiting(0), 1U) << "the held-back packet";
  EXPECT_FALSE(packets[4].answered());
  ASSERT_TRUE(packets[4].Accept());
  EXPECT_EQ(Arrivals(1), std::vector<Bytes>{pulltest::Datagram(4)});
  EXPECT_EQ(pulltest::Waiting(0), 0U);
  EXPECT_EQ(queue.stats().refused, 0U);
}

// A verdict held while the receiving thread had another packet in hand
// leaves before its next receive sleeps: no more traffic is needed.
TEST_F(HeldVerdictTest, AHeldVerdictLeavesBeforeTheReceiveSleeps) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  SendAndQueue(2);
  std::optional<Packet> kept;
  std::optional<netfilter::Error> ended;
  std::thread loop([&] {
    auto first = queue.Receive();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->Accept());
    auto second = queue.Receive();
    ASSERT_TRUE(second) << second.error().text();
    kept.emplace(std::move(second).value());
    auto third = queue.Receive();
    ended = third ? std::nullopt : std::optional(third.error());
  });
  EXPECT_EQ(Arrivals(1), std::vector<Bytes>{pulltest::Datagram(0)}) << "held while the receive sleeps";
  queue.Interrupt();
  loop.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), ECANCELED);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Accept());
  EXPECT_EQ(Arrivals(1), std::vector<Bytes>{pulltest::Datagram(1)});
}

// A packet released while verdicts are held takes them along, each with its own outcome.
TEST_F(HeldVerdictTest, AReleaseWithVerdictsHeldSendsThemAll) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  SendAndQueue(3);
  std::vector<Packet> packets;
  ASSERT_TRUE(queue.ReceiveBatch(packets, 3, Wait::kDontWait));
  ASSERT_EQ(packets.size(), 3U);
  ASSERT_TRUE(packets[0].Accept());
  EXPECT_EQ(pulltest::Waiting(0), 3U) << "held";
  { const Packet released = std::move(packets[1]); }
  EXPECT_EQ(Arrivals(2, kAbsence), std::vector<Bytes>{pulltest::Datagram(0)});
  EXPECT_EQ(pulltest::Waiting(0), 1U);
  EXPECT_EQ(queue.stats().released, 1U);
  ASSERT_TRUE(packets[2].Accept());
  EXPECT_EQ(Arrivals(1), std::vector<Bytes>{pulltest::Datagram(2)});
}

// Give returned success for the held verdict: its send's failure comes with
// the next receive, once; stats() counts both verdicts of the send; the
// packets, answered as far as the library goes, stay with the kernel until the queue goes.
TEST_F(HeldVerdictTest, AFailedSendOfHeldVerdictsIsReportedByTheNextReceive) {
  pulltest::DivertTo(0);
  std::optional<Queue> queue(pulltest::MustOpen(0));
  SendAndQueue(2);
  std::vector<Packet> packets;
  ASSERT_TRUE(queue->ReceiveBatch(packets, 2, Wait::kDontWait));
  ASSERT_EQ(packets.size(), 2U);
  ASSERT_TRUE(packets[0].Accept());
  sends::to_fail.store(1);
  const netfilter::Status last = packets[1].Accept();
  sends::to_fail.store(0);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code(), ENOBUFS);
  auto next = queue->TryReceive();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "send held verdicts for queue 0: no buffer space available");
  EXPECT_EQ(queue->stats().unsent, 2U);
  auto again = queue->TryReceive();
  ASSERT_TRUE(again) << "reported once: " << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(pulltest::Waiting(0), 2U);
  queue.reset();
  EXPECT_EQ(Arrivals(2, kAbsence), std::vector<Bytes>{});
}

}  // namespace
