// Verdicts that leave together, through the fake library: which verdicts the
// receiving thread's Gives hold back, which send carries them, where a run
// becomes one batch message, that nothing waits for more traffic, and how a
// failed send of held verdicts is reported.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"
#include "tests/unit/held_verdicts.h"

namespace {

using heldtest::World;
using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using testsupport::Encode;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::FakeVerdict;
using Sends = std::vector<std::vector<FakeVerdict>>;

using testsupport::kIpv4;

FakeVerdict One(std::uint32_t id, std::uint32_t verdict, std::optional<std::uint32_t> mark = std::nullopt,
                std::vector<std::uint8_t> payload = {}) {
  return {0, id, verdict, mark, std::move(payload), false};
}
FakeVerdict Batch(std::uint32_t id, std::uint32_t verdict) { return {0, id, verdict, std::nullopt, {}, true}; }

/// Queue `number`, bound through the fake in force.
Queue MustOpen(std::uint16_t number) {
  auto opened = Queue::Open(number);
  if (!opened) {
    throw std::runtime_error(opened.error().text());
  }
  return std::move(opened).value();
}

// Packets taken one at a time from what had already arrived, each answered on
// its own: everything goes in one send once the last is answered, runs of
// the same decision as one batch message.
TEST(HeldVerdictsTest, VerdictsOfOneBurstGoInOneSend) {
  const std::vector<uint8_t> bytes = {9, 9, 9};
  const struct {
    const char* name;
    std::vector<Decision> decisions;
    Sends want;
  } cases[] = {
      {"different decisions",
       {Decision::Accept(), Decision::Drop(), Decision::Accept().WithMark(7), Decision::Accept()},
       {{One(1, NF_ACCEPT), One(2, NF_DROP), One(3, NF_ACCEPT, 7), One(4, NF_ACCEPT)}}},
      {"one run", {Decision::Accept(), Decision::Accept(), Decision::Accept()}, {{Batch(3, NF_ACCEPT)}}},
      {"two runs",
       {Decision::Drop(), Decision::Drop(), Decision::Accept(), Decision::Accept()},
       {{Batch(2, NF_DROP), Batch(4, NF_ACCEPT)}}},
      // Its bytes are the caller's: it goes at once, first, with what is held.
      {"a payload",
       {Decision::Accept(), Decision::Accept().WithPayload(bytes), Decision::Accept()},
       {{One(2, NF_ACCEPT, std::nullopt, bytes), One(1, NF_ACCEPT)}, {One(3, NF_ACCEPT)}}},
  };
  for (const auto& c : cases) {
    World t;
    t.Deliver(static_cast<std::uint32_t>(c.decisions.size()));
    for (const Decision& decision : c.decisions) {
      ASSERT_TRUE(t.Next().Give(decision)) << c.name;
    }
    EXPECT_EQ(t.fake.Sends(), c.want) << c.name;
    EXPECT_EQ(t.fake.Misuses(), std::vector<std::string>{}) << c.name;
  }
}

// A batch message answers every packet up to its id: while one handed out is
// still owed, held verdicts go one message each, even those next to each other.
TEST(HeldVerdictsTest, NoBatchMessageWhileAPacketHandedOutIsOwed) {
  World w;
  w.Deliver(4);
  Packet first = w.Next();
  Packet kept = w.Next();
  Packet third = w.Next();
  Packet fourth = w.Next();
  ASSERT_TRUE(first.Accept() && third.Accept() && fourth.Accept());
  EXPECT_EQ(w.fake.Sends(), Sends{}) << "held while the kept packet is owed";
  ASSERT_TRUE(w.queue->Flush());
  ASSERT_TRUE(kept.Accept());
  EXPECT_EQ(w.fake.Sends(), (Sends{{One(1, NF_ACCEPT), One(3, NF_ACCEPT), One(4, NF_ACCEPT)}, {One(2, NF_ACCEPT)}}));
}

// No verdict waits for traffic that may never come.
TEST(HeldVerdictsTest, NothingWaitsForMoreTraffic) {
  const struct {
    const char* name;
    std::function<void(World&)> act;
    Sends want;
  } cases[] = {
      {"the only packet there",
       [](World& t) {
         t.Deliver(1);
         ASSERT_TRUE(t.Next().Accept());
       },
       {{One(1, NF_ACCEPT)}}},
      {"a receive that finds nothing, before it waits",
       [](World& t) {
         t.Deliver(2);
         ASSERT_TRUE(t.Next().Accept());
         Packet kept = t.Next();
         auto none = t.queue->ReceiveFor(std::chrono::milliseconds(5));
         ASSERT_TRUE(none && !*none);
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_ACCEPT)}}));
         ASSERT_TRUE(kept.Drop());
       },
       {{One(1, NF_ACCEPT)}, {One(2, NF_DROP)}}},
      {"a verdict from another thread",
       [](World& t) {
         t.Deliver(2);
         Packet first = t.Next();
         Packet second = t.Next();
         ASSERT_TRUE(first.Accept());
         std::thread([&second] { EXPECT_TRUE(second.Drop()); }).join();
       },
       {{One(1, NF_ACCEPT), One(2, NF_DROP)}}},
      {"a release",
       [](World& t) {
         t.Deliver(3);
         ASSERT_TRUE(t.Next().Accept());
         { Packet dropped_on_the_floor = t.Next(); }
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_ACCEPT), One(2, NF_DROP)}}));
         ASSERT_TRUE(t.Next().Accept());
       },
       {{One(1, NF_ACCEPT), One(2, NF_DROP)}, {One(3, NF_ACCEPT)}}},
      {"the queue going",
       [](World& t) {
         t.Deliver(2);
         std::vector<Packet> packets;
         ASSERT_TRUE(t.queue->ReceiveBatch(packets, 2, Wait::kDontWait));
         ASSERT_TRUE(packets.at(0).Accept());
         t.queue.reset();
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_ACCEPT)}}));
         ASSERT_TRUE(packets.at(1).Drop());
       },
       {{One(1, NF_ACCEPT)}, {One(2, NF_DROP)}}},
      // One thread for queues 0 and 1: what it holds for 0 must not wait while it waits on 1.
      {"a receive of another queue that waits",
       [](World& t) {
         t.Deliver(2);
         Queue other = MustOpen(1);
         ASSERT_TRUE(t.Next().Give(Decision::ToQueue(1)));
         ASSERT_TRUE(other.TryReceive());
         EXPECT_EQ(t.fake.Sends(), Sends{}) << "the other queue's receive that does not wait";
         ASSERT_TRUE(other.ReceiveFor(std::chrono::milliseconds(5)));
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_QUEUE | (1U << 16))}}));
         ASSERT_TRUE(t.Next().Accept());
       },
       {{One(1, NF_QUEUE | (1U << 16))}, {One(2, NF_ACCEPT)}}},
      // A loop that takes turns at queues comes back to each soon; one that stays away sends what waited.
      {"a receive of another queue that finds nothing, once a verdict has waited",
       [](World& t) {
         t.Deliver(2);
         Queue other = MustOpen(1);
         ASSERT_TRUE(t.Next().Accept());
         ASSERT_TRUE(other.TryReceive());
         EXPECT_EQ(t.fake.Sends(), Sends{});
         t.fake.Advance(std::chrono::microseconds(200));
         ASSERT_TRUE(other.TryReceive());
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_ACCEPT)}}));
         ASSERT_TRUE(t.Next().Accept());
       },
       {{One(1, NF_ACCEPT)}, {One(2, NF_ACCEPT)}}},
      // A consumer that takes a millisecond a packet gains nothing by waiting for the rest of a burst.
      {"a slow consumer",
       [](World& t) {
         t.Deliver(3);
         for (const Decision& decision : {Decision::Accept(), Decision::Drop(), Decision::Accept()}) {
           Packet packet = t.Next();
           t.fake.Advance(std::chrono::milliseconds(1));
           ASSERT_TRUE(packet.Give(decision));
         }
       },
       {{One(1, NF_ACCEPT)}, {One(2, NF_DROP)}, {One(3, NF_ACCEPT)}}},
      {"a verdict held too long",
       [](World& t) {
         t.Deliver(4);
         ASSERT_TRUE(t.Next().Accept());
         t.fake.Advance(std::chrono::microseconds(150));
         ASSERT_TRUE(t.Next().Drop());
         EXPECT_EQ(t.fake.Sends(), Sends{});
         t.fake.Advance(std::chrono::microseconds(150));
         ASSERT_TRUE(t.Next().Accept());
         EXPECT_EQ(t.fake.Sends(), (Sends{{One(1, NF_ACCEPT), One(2, NF_DROP), One(3, NF_ACCEPT)}}));
         ASSERT_TRUE(t.Next().Drop());
       },
       {{One(1, NF_ACCEPT), One(2, NF_DROP), One(3, NF_ACCEPT)}, {One(4, NF_DROP)}}},
  };
  for (const auto& c : cases) {
    World t;
    c.act(t);
    EXPECT_EQ(t.fake.Sends(), c.want) << c.name;
  }
}

// At most 64 wait: a large batch answered one by one goes in two sends.
TEST(HeldVerdictsTest, AtMostSixtyFourWait) {
  World w;
  w.Deliver(70);
  std::vector<Packet> packets;
  ASSERT_TRUE(w.queue->ReceiveBatch(packets, 70, Wait::kDontWait));
  ASSERT_EQ(packets.size(), 70U);
  for (Packet& packet : packets) {
    ASSERT_TRUE(packet.Accept());
  }
  const Sends sends = w.fake.Sends();
  ASSERT_EQ(sends.size(), 2U);
  EXPECT_EQ(sends[0].size(), 64U);
  EXPECT_FALSE(sends[0].front().batch) << "six packets were still owed";
  EXPECT_EQ(sends[1], (std::vector<FakeVerdict>{Batch(70, NF_ACCEPT)}));
}

// Give returns success for a held verdict; the send's failure comes with the
// next receive or Flush, once, and stats() counts what was lost.
TEST(HeldVerdictsTest, AFailedSendOfHeldVerdictsIsReportedOnce) {
  const struct {
    const char* name;
    std::function<netfilter::Status(World&)> fail;
  } cases[] = {
      {"by the next receive",
       [](World& t) -> netfilter::Status {
         t.Deliver(2);
         EXPECT_TRUE(t.Next().Accept());
         const netfilter::Status last = t.Next().Accept();
         EXPECT_EQ(last.error().code(), ENOBUFS) << "its own verdict was in the send";
         auto next = t.queue->TryReceive();
         return next ? netfilter::Status() : netfilter::Status(next.error());
       }},
      {"by Flush",
       [](World& t) {
         t.Deliver(2);
         EXPECT_TRUE(t.Next().Accept());
         Packet kept = t.Next();
         const netfilter::Status flushed = t.queue->Flush();
         EXPECT_TRUE(kept.Accept());
         return flushed;
       }},
      {"by the receive that flushed before its wait",
       [](World& t) -> netfilter::Status {
         t.Deliver(2);
         EXPECT_TRUE(t.Next().Accept());
         Packet kept = t.Next();
         auto waited = t.queue->ReceiveFor(std::chrono::milliseconds(1000));
         EXPECT_TRUE(kept.Accept());
         return waited ? netfilter::Status() : netfilter::Status(waited.error());
       }},
  };
  for (const auto& c : cases) {
    World t;
    t.fake.Inject({"sendmsg", 1, testsupport::FaultKind::kFail, ENOBUFS});
    const netfilter::Status failed = c.fail(t);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().text(), "send held verdicts for queue 0: no buffer space available") << c.name;
    EXPECT_GE(t.queue->stats().unsent, 1U) << c.name;
    auto after = t.queue->TryReceive();
    EXPECT_TRUE(after && !*after) << c.name << ": reported once";
    ASSERT_TRUE(t.queue->Flush()) << c.name;
  }
}

}  // namespace
