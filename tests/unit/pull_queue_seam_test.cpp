// The pull queue's verdict calls and lifetimes through the fake library:
// which call a decision becomes, what it carries, when a batch message
// covers packets, and that the queue stays bound until its last packet is gone.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/support/captures.h"
#include "tests/support/fake_nfq.h"
#include "tests/support/row_name.h"
#include "tests/unit/pull_queue_seam.h"

namespace {

using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using pullseam::Log;
using pullseam::PacketBytes;
using pullseam::PullQueueSeamTest;
using testsupport::Encode;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::FakeVerdict;

using testsupport::kIpv4;

/// One datagram holding a message for each of `ids`, as the kernel batches them.
std::vector<std::uint8_t> Messages(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint8_t> all;
  for (const std::uint32_t id : ids) {
    const auto one = PacketBytes(id);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

struct DecisionCase {
  std::string name;
  Decision decision;
  FakeVerdict want;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public PullQueueSeamTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, BecomesOneVerdictCall) {
  const DecisionCase& c = GetParam();
  std::vector<Packet> packets = ReceiveAll({9});
  ASSERT_EQ(packets.size(), 1U);
  ASSERT_TRUE(packets[0].Give(c.decision));
  EXPECT_EQ(fake_.Verdicts(), std::vector<FakeVerdict>{c.want});
}

const DecisionCase kDecisions[] = {
    {"Accept", Decision::Accept(), {0, 9, NF_ACCEPT, std::nullopt, {}, false}},
    {"MarkGoesWithIt", Decision::Accept().WithMark(0x2A), {0, 9, NF_ACCEPT, 0x2A, {}, false}},
    {"PayloadPassed", Decision::Accept().WithPayload({1, 2, 3}), {0, 9, NF_ACCEPT, std::nullopt, {1, 2, 3}, false}},
    {"MarkAndPayload", Decision::Drop().WithMark(1).WithPayload({4}), {0, 9, NF_DROP, 1, {4}, false}},
};

INSTANTIATE_TEST_SUITE_P(Decisions, DecisionTest, ::testing::ValuesIn(kDecisions), testsupport::RowName());

// A reject needs the sockets AllowRejects opens: without them it is refused, sends nothing, and the packet
// stays owed, alone or in a batch.
TEST_F(PullQueueSeamTest, ARejectWithoutItsSocketsIsRefused) {
  std::vector<Packet> packets = ReceiveAll({21, 22});
  const Decision reject = Decision::Reject(netfilter::RejectWith::kTcpReset);
  const auto alone = packets[0].Give(reject);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "verdict for packet 21 of queue 0: " + netfilter::ErrnoText(EINVAL) +
                                      " (a reject needs Queue::AllowRejects first)");
  EXPECT_EQ(queue_->GiveBatch(packets, reject).error().code(), EINVAL);
  EXPECT_FALSE(packets[0].answered());
  EXPECT_FALSE(packets[1].answered());
  EXPECT_TRUE(fake_.Verdicts().empty());
}

// A packet the queue received before it began to record is recorded with its
// verdict too, and with a time of its own when the kernel stamped none: not
// 1970, nor the time of an earlier packet whose buffer it reuses.
TEST_F(PullQueueSeamTest, APacketReceivedBeforeRecordingIsStampedWhenRecorded) {
  const testsupport::ScratchDir dir;
  const auto stamp_of = [](const testsupport::ReadOut& read) {
    return read.records.size() == 1 ? read.records[0].timestamp_ns : 0;
  };
  const auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  {
    // An earlier queue's packet leaves its stamp in the buffer the next one reuses.
    ASSERT_TRUE(queue_->Record(dir.path("first.pcapng")));
    ASSERT_TRUE(ReceiveAll({1})[0].Accept());
    queue_.reset();
  }
  const std::uint64_t earlier = stamp_of(testsupport::ReadFile(dir.path("first.pcapng")));
  EXPECT_NE(earlier, 0U);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto reopened = Queue::Open(0);
  ASSERT_TRUE(reopened) << reopened.error().text();
  queue_.emplace(std::move(reopened).value());
  std::vector<Packet> packets = ReceiveAll({2});
  const std::uint64_t from = now();
  ASSERT_TRUE(queue_->Record(dir.path("second.pcapng")));
  ASSERT_TRUE(packets[0].Accept());
  const std::uint64_t to = now();
  packets.clear();
  queue_.reset();
  const testsupport::ReadOut read = testsupport::ReadFile(dir.path("second.pcapng"));
  ASSERT_FALSE(read.error) << read.error->text();
  ASSERT_EQ(read.records.size(), 1U);
  EXPECT_EQ(read.records[0].id, 2U);
  EXPECT_GE(read.records[0].timestamp_ns, from);
  EXPECT_LE(read.records[0].timestamp_ns, to);
}

// All the packets still owed: one batch message up to the highest id.
TEST_F(PullQueueSeamTest, BatchOfAllOwedPacketsIsOneMessage) {
  std::vector<Packet> packets = ReceiveAll({3, 4, 5});
  ASSERT_TRUE(queue_->GiveBatch(packets, Decision::Accept()));
  std::vector<Packet> marked = ReceiveAll({6});
  ASSERT_TRUE(queue_->GiveBatch(marked, Decision::Drop().WithMark(8)));
  EXPECT_EQ(VerdictLog(), (Log{"sendmsg h1 1", "verdict_batch q0 5 1", "sendmsg h1 1", "verdict_batch q0 6 0 mark 8"}));
}

// Another packet is owed, so a batch up to the highest id would answer it too: one verdict each, in one send.
TEST_F(PullQueueSeamTest, BatchWhileAnotherIsOwedGoesPacketByPacket) {
  std::vector<Packet> packets = ReceiveAll({3, 4, 5});
  std::vector<Packet> some;
  some.push_back(std::move(packets[0]));
  some.push_back(std::move(packets[2]));
  ASSERT_TRUE(queue_->GiveBatch(some, Decision::Accept()));
  EXPECT_EQ(VerdictLog(), (Log{"sendmsg h1 2", "verdict q0 3 1", "verdict q0 5 1"}));
}

TEST_F(PullQueueSeamTest, FailedSendNamesPacketAndErrno) {
  fake_.Inject({"sendmsg", 1, testsupport::FaultKind::kFail, ENOBUFS});
  std::vector<Packet> packets = ReceiveAll({12});
  const auto sent = packets[0].Give(Decision::Accept().WithMark(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().step(), "verdict for packet 12 of queue 0");
  EXPECT_EQ(sent.error().code(), ENOBUFS);
}

// The release verdict for a packet nobody answered comes before the unbind,
// which waits for the last packet; packets left in a message go with the queue.
TEST_F(PullQueueSeamTest, BindingLastsUntilLastPacketIsGone) {
  fake_.Deliver(Messages({20, 21}));
  auto first = queue_->TryReceive();
  ASSERT_TRUE(first && *first);
  std::optional<Packet> held = std::move(**first);
  queue_.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}), Log{"verdict q0 21 0"});
  held.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}),
            (Log{"verdict q0 21 0", "verdict q0 20 0", "nfq_destroy_queue q0", "nfq_close h1"}));
  EXPECT_EQ(fake_.Misuses(), Log{});
}

// What waits on the socket at the end is answered with the release verdict before the unbind.
TEST_F(PullQueueSeamTest, TeardownReleasesWaitingPacketsBeforeUnbinding) {
  fake_.Deliver(PacketBytes(30));
  fake_.Deliver(testsupport::EncodeRefusal(-ENOENT));
  queue_.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}),
            (Log{"verdict q0 30 0", "nfq_destroy_queue q0", "nfq_close h1"}));
}

TEST_F(PullQueueSeamTest, CountsRefusalsAndForeignMessages) {
  fake_.Deliver(testsupport::EncodeRefusal(-ENOENT));
  fake_.Deliver(PacketBytes(40), 4242);
  fake_.Deliver(PacketBytes(41));
  auto got = queue_->TryReceive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id(), 41U);
  EXPECT_EQ(queue_->stats().refused, 1U);
  EXPECT_EQ(queue_->stats().ignored, 1U);
  // Neither reached the library; the queue's own packet message is read without it.
  EXPECT_TRUE(fake_.Log({"nfq_handle_packet"}).empty());
}

// The queue reads its own packet messages straight from the datagram; from
// the first message that is not one of them, the library gets the rest, as
// it got the whole datagram before.
TEST_F(PullQueueSeamTest, HandsTheLibraryEverythingFromTheFirstMessageNotItsOwn) {
  FakeMessage other;
  other.queue = 5;
  other.id = 2;
  other.payload = kIpv4;
  const auto own = [](std::uint32_t id) { return PacketBytes(id); };
  const auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  auto cut = join({own(1), own(2)});
  cut.resize(cut.size() - 3);
  const struct {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::vector<std::uint32_t> want_ids;
    std::size_t want_library_calls;
  } cases[] = {
      {"only its own", join({own(1), own(2), own(3)}), {1, 2, 3}, 0},
      {"another queue's message in between", join({own(1), Encode(other), own(3)}), {1, 3}, 1},
      {"another queue's message first", join({Encode(other), own(3)}), {3}, 1},
      {"the last message cut short", cut, {1}, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = fake_.Log({"nfq_handle_packet"}).size();
    fake_.Deliver(c.datagram);
    std::vector<Packet> packets;
    const auto got = queue_->ReceiveBatch(packets, 8, Wait::kDontWait);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    std::vector<std::uint32_t> ids;
    for (Packet& packet : packets) {
      ids.push_back(packet.id());
      (void)packet.Accept();
    }
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(fake_.Log({"nfq_handle_packet"}).size() - before, c.want_library_calls) << c.name;
  }
}

}  // namespace
