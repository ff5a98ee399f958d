// The pull queue's waits through the fake library: a timed receive, Interrupt
// from another thread, and a receive blocked in a Queue that is destroyed.

#include <linux/netfilter.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"
#include "tests/unit/pull_queue_seam.h"

using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using pullseam::PacketBytes;
using testsupport::FakeVerdict;

// --- Waiting, timing out and being interrupted -----------------------------------

using PullQueueWaitTest = pullseam::PullQueueSeamTest;
using std::chrono::milliseconds;

// A timed receive gives what is there, and gives nothing once its time is up without a packet.
TEST_F(PullQueueWaitTest, ReceiveForGivesAPacketOrNothingInTime) {
  fake_.Deliver(PacketBytes(50));
  auto got = queue_->ReceiveFor(milliseconds(1000));
  ASSERT_TRUE(got && *got) << (got ? "timed out" : got.error().text());
  EXPECT_EQ((*got)->id(), 50U);

  const auto start = std::chrono::steady_clock::now();
  auto none = queue_->ReceiveFor(milliseconds(30));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

// Interrupt wakes a receive blocked on another thread, and every receive after it fails the same way at once.
TEST_F(PullQueueWaitTest, InterruptEndsEveryWait) {
  std::optional<netfilter::Error> blocked;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    if (!got) {
      blocked = got.error();
    }
  });
  // Whether or not the thread is inside its wait yet, it must end.
  std::this_thread::sleep_for(milliseconds(20));
  queue_->Interrupt();
  waiting.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code(), ECANCELED);
  EXPECT_EQ(blocked->text(), "receive from queue 0: operation canceled (the queue was interrupted)");

  fake_.Deliver(PacketBytes(51));
  std::vector<Packet> batch;
  const auto later = {queue_->ReceiveFor(milliseconds(1000)).has_value(), queue_->TryReceive().has_value(),
                      queue_->ReceiveBatch(batch, 4, Wait::kBlock).has_value()};
  for (const bool received : later) {
    EXPECT_FALSE(received);
  }
  EXPECT_TRUE(batch.empty());
}

// Any timeout the type can hold waits, at worst for ever; one of 0 or less does not wait.
TEST_F(PullQueueWaitTest, ReceiveForWaitsAsLongAsAsked) {
  using std::chrono::hours;
  for (const milliseconds timeout : {milliseconds::max(), milliseconds(hours(24 * 365 * 400))}) {
    std::optional<std::uint32_t> id;
    std::thread waiting([&] {
      auto got = queue_->ReceiveFor(timeout);
      ASSERT_TRUE(got) << got.error().text();
      if (*got) {
        id = (*got)->id();
        (void)(*got)->Accept();
      }
    });
    std::this_thread::sleep_for(milliseconds(20));
    fake_.Deliver(PacketBytes(60));
    waiting.join();
    EXPECT_EQ(id, 60U) << timeout.count() << " ms";
  }
  for (const milliseconds timeout : {milliseconds(0), milliseconds(-1), milliseconds::min()}) {
    auto none = queue_->ReceiveFor(timeout);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none) << timeout.count() << " ms";
  }
}

// What a receive read ahead is not given out once the queue is interrupted:
// it gets the release verdict when the queue goes, as what waits in the kernel does.
TEST_F(PullQueueWaitTest, InterruptLeavesWhatWasReadAheadToTheRelease) {
  for (const std::uint32_t id : {70U, 71U, 72U}) {
    fake_.Deliver(PacketBytes(id));
  }
  auto first = queue_->TryReceive();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*first)->Accept());
  queue_->Interrupt();
  std::vector<Packet> batch;
  const auto later = {queue_->TryReceive().error().code(), queue_->ReceiveBatch(batch, 4).error().code()};
  for (const int code : later) {
    EXPECT_EQ(code, ECANCELED);
  }
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(fake_.Verdicts(), (std::vector<FakeVerdict>{{0, 70, NF_ACCEPT, std::nullopt, {}, false}}));
  queue_.reset();
  EXPECT_EQ(fake_.Verdicts(), (std::vector<FakeVerdict>{{0, 70, NF_ACCEPT, std::nullopt, {}, false},
                                                        {0, 71, NF_DROP, std::nullopt, {}, false},
                                                        {0, 72, NF_DROP, std::nullopt, {}, false}}));
}

// Destroying the queue wakes a receive blocked in it on another thread, which
// then touches nothing of it: under AddressSanitizer, a use after free fails this.
TEST_F(PullQueueWaitTest, DestroyingTheQueueEndsAReceiveBlockedInIt) {
  std::optional<int> ended;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    ended = got ? 0 : got.error().code();
  });
  // Whether or not the thread is inside its wait yet, it must end.
  std::this_thread::sleep_for(milliseconds(20));
  queue_.reset();
  waiting.join();
  EXPECT_EQ(ended, ECANCELED);
}

// A moved-from queue answers every call with an empty value or an error, never by touching the moved state.
TEST_F(PullQueueWaitTest, AMovedFromQueueIsEmpty) {
  Queue moved = std::move(*queue_);
  Queue& empty = *queue_;  // NOLINT(bugprone-use-after-move): what this case is about
  EXPECT_EQ(empty.number(), 0);
  EXPECT_EQ(empty.fd(), -1);
  EXPECT_EQ(empty.stats().received, 0U);
  empty.Interrupt();
  std::vector<Packet> batch;
  const auto receive = empty.Receive();
  ASSERT_FALSE(receive);
  EXPECT_EQ(receive.error().code(), EBADF);
  EXPECT_EQ(receive.error().text(), "receive: bad file descriptor (the Queue was moved from)");
  EXPECT_EQ(empty.TryReceive().error().code(), EBADF);
  EXPECT_EQ(empty.ReceiveFor(milliseconds(1)).error().code(), EBADF);
  EXPECT_EQ(empty.ReceiveBatch(batch, 1).error().code(), EBADF);
  EXPECT_EQ(empty.GiveBatch(batch, Decision::Accept()).error().code(), EBADF);
  EXPECT_GE(moved.fd(), 0);
}
