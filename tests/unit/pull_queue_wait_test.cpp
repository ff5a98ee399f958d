// The pull queue's waits through the fake library: a timed receive, Interrupt
// from another thread or a signal handler, and a receive blocked in a Queue
// that is destroyed.

#include <linux/netfilter.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

// An event loop that waits on fd() wakes at Interrupt, and its receive fails as every later one does.
TEST_F(PullQueueWaitTest, InterruptMakesTheDescriptorReadable) {
  pollfd watched{queue_->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&watched, 1, 0), 0);
  std::thread([this] { queue_->Interrupt(); }).join();
  EXPECT_EQ(poll(&watched, 1, 0), 1);
  EXPECT_EQ(queue_->TryReceive().error().code(), ECANCELED);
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

namespace {

/// The queue that InterruptFromHandler interrupts.
std::atomic<Queue*> interrupted_by_signal{nullptr};
/// Whether errno was the same after Interrupt as before it, in the handler.
std::atomic<bool> errno_kept{false};

void InterruptFromHandler(int /*signal*/) {
  Queue* queue = interrupted_by_signal.load();
  if (queue != nullptr) {
    const int interrupted_code_errno = errno;
    queue->Interrupt();
    errno_kept = errno == interrupted_code_errno;
  }
}

}  // namespace

// Interrupt may be called from a signal handler (it is an atomic store and a write, and keeps errno): a handler
// that runs on this thread ends a receive's wait on another. ThreadSanitizer reports a call in the handler that
// is not async-signal-safe.
TEST_F(PullQueueWaitTest, InterruptFromASignalHandlerEndsAWait) {
  struct sigaction handler {};
  struct sigaction before {};
  handler.sa_handler = InterruptFromHandler;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &handler, &before), 0);
  interrupted_by_signal = &*queue_;
  std::optional<netfilter::Error> blocked;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    if (!got) {
      blocked = got.error();
    }
  });
  std::this_thread::sleep_for(milliseconds(20));
  // To this thread, not the waiting one, whose wait the signal would interrupt with EINTR.
  EXPECT_EQ(raise(SIGUSR2), 0);
  waiting.join();
  sigaction(SIGUSR2, &before, nullptr);
  interrupted_by_signal = nullptr;
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code(), ECANCELED);
  EXPECT_TRUE(errno_kept) << "the handler's Interrupt changed errno under the code it interrupted";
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
