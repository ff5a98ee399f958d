// NewNFQueue through the fake library, with its receive thread: the calls of
// set-up and teardown in order, the two steps judged by one thing alone, and
// a receive loop that ends on a failed receive.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "netfilter/nfqueue.h"
#include "tests/support/fake_nfq.h"
#include "tests/unit/setup_log.h"

namespace {

using setuplog::Join;
using setuplog::kDestroyedAndClosed;
using setuplog::kFd;
using setuplog::Log;
using setuplog::SetupLog;
using setuplog::Through;
using testsupport::FakeNfq;
using testsupport::FaultKind;

/// Waits, at most 10 s, until the queue's receive loop has ended.
std::optional<int> AwaitEnd(const netfilter::NFQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!queue.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return queue.ended();
}

TEST(NewNFQueueTest, SetsUpInOrderAndTearsDownQueueBeforeLibrary) {
  FakeNfq fake;
  {
    auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(SetupLog(fake), Through(kFd));
  }
  EXPECT_EQ(SetupLog(fake), Join(Through(kFd), kDestroyedAndClosed));
  EXPECT_EQ(fake.Misuses(), Log{});
}

// Two steps are judged by one thing alone: the copy mode by its result, the
// descriptor by errno. A bad descriptor then ends the receive loop.
TEST(NewNFQueueTest, CopyModeErrnoAloneAndNegativeDescriptorWithoutErrnoDoNotFail) {
  FakeNfq fake;
  fake.Inject({"nfq_set_mode", 1, FaultKind::kErrnoOnly, EINVAL});
  fake.Inject({"nfq_fd", 1, FaultKind::kFail, 0});
  auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ(AwaitEnd(*queue), std::optional<int>(EBADF));
  queue->Close();
  EXPECT_EQ(SetupLog(fake), Join(Through(kFd), kDestroyedAndClosed));
}

TEST(NewNFQueueTest, FailedReceiveEndsLoopWithItsErrno) {
  FakeNfq fake;
  fake.Inject({"recvfrom", 1, FaultKind::kFail, EIO});
  auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  ASSERT_TRUE(queue) << queue.error().text();
  EXPECT_EQ(AwaitEnd(*queue), std::optional<int>(EIO));
}

}  // namespace
