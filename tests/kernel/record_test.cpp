// Recording on the real kernel and replaying without it: every packet a
// queue receives is written with its verdict (each kind of decision, a
// reject, the release verdict, one given after the queue went), and its
// replay gives the same packets back, field by field, with those verdicts.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/queue.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/captures.h"

namespace {

using netfilter::Decision;
using netfilter::Hook;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::RecordedVerdict;
using netfilter::RejectWith;

using Bytes = std::vector<std::uint8_t>;

/// What a packet was when the queue received it, and the verdict it got.
struct Seen {
  Bytes bytes;
  std::uint32_t id = 0;
  Hook hook = Hook::kPreRouting;
  std::string out;
  RecordedVerdict verdict;
};

class RecordTest : public pulltest::PullTest {};

TEST_F(RecordTest, AReplayOfARecordingGivesItsPacketsAndVerdictsBack) {
  pulltest::DivertTo(0);
  const testsupport::ScratchDir dir;
  const std::string path = dir.path("queue0.pcapng");
  std::vector<Seen> seen;
  const auto note = [&](Packet& packet, Queue& queue, const RecordedVerdict& verdict) {
    Seen what{{packet.payload().begin(), packet.payload().end()}, packet.id(), packet.metadata().hook, "", verdict};
    what.out = queue.InterfaceName(packet.metadata().out_interface).value_or("?");
    seen.push_back(what);
  };
  Bytes replaced = pulltest::Datagram(99);
  {
    std::optional<Queue> queue(pulltest::MustOpen(0));
    ASSERT_TRUE(queue->Record(path));
    ASSERT_TRUE(queue->AllowRejects());
    const pulltest::UdpSocket sender;
    const std::vector<Decision> decisions = {Decision::Accept(), Decision::Drop(), Decision::Accept().WithMark(5),
                                             Decision::ToQueue(1, true),
                                             Decision::Reject(RejectWith::kPortUnreachable)};
    for (std::uint32_t n = 0; n < decisions.size() + 3; ++n) {
      sender.SendTo(pulltest::Datagram(n));
    }
    for (const Decision& decision : decisions) {
      std::optional<Packet> packet = pulltest::ReceiveWithin(*queue);
      ASSERT_TRUE(packet);
      note(*packet, *queue, RecordedVerdict::Of(decision));
      ASSERT_TRUE(packet->Give(decision));
    }
    // New bytes: the packet's own with its last byte changed and no UDP checksum to cover it.
    std::optional<Packet> rewritten = pulltest::ReceiveWithin(*queue);
    ASSERT_TRUE(rewritten);
    replaced.assign(rewritten->payload().begin(), rewritten->payload().end());
    const std::size_t udp = std::size_t{replaced[0] & 0x0FU} * 4;
    replaced[udp + 6] = 0;
    replaced[udp + 7] = 0;
    replaced.back() ^= 0xFFU;
    const Decision rewrite = Decision::Accept().WithPayload(replaced);
    note(*rewritten, *queue, RecordedVerdict::Of(rewrite));
    ASSERT_TRUE(rewritten->Give(rewrite));
    {
      std::optional<Packet> let_go = pulltest::ReceiveWithin(*queue);
      ASSERT_TRUE(let_go);
      RecordedVerdict released;
      released.verdict = Decision::Drop().verdict();
      released.release = true;
      note(*let_go, *queue, released);
    }
    std::optional<Packet> late = pulltest::ReceiveWithin(*queue);
    ASSERT_TRUE(late);
    RecordedVerdict after = RecordedVerdict::Of(Decision::Accept());
    after.after_close = true;
    note(*late, *queue, after);
    queue.reset();
    ASSERT_TRUE(late->Accept());
  }

  // No kernel from here on: the replay reads the file alone.
  auto replay = Queue::Replay(path);
  ASSERT_TRUE(replay) << replay.error().text();
  for (const Seen& want : seen) {
    auto got = replay->TryReceive();
    ASSERT_TRUE(got && *got) << (got ? "the recording ended early" : got.error().text());
    const Packet& packet = **got;
    EXPECT_EQ(Bytes(packet.payload().begin(), packet.payload().end()), want.bytes) << want.id;
    EXPECT_EQ(packet.id(), want.id);
    EXPECT_EQ(packet.queue(), 0);
    EXPECT_EQ(packet.metadata().hook, want.hook);
    EXPECT_EQ(replay->InterfaceName(packet.metadata().out_interface).value_or("?"), want.out) << want.id;
    EXPECT_EQ(packet.recorded(), want.verdict) << want.id;
  }
  EXPECT_EQ(replay->TryReceive().error().code(), ENODATA);
}

}  // namespace
