#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "netfilter/internal/nfqueue_access.h"
#include "netfilter/internal/table.h"
#include "netfilter/nfqueue.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/subprocess.h"

namespace {

using testsupport::NetnsTest;

// The daemon binds queues 0, 1 and 2 with copy-packet mode and the full copy
// range, which the kernel caps at 65531.
TEST_F(NetnsTest, DaemonBindsThreeQueuesInCopyPacketMode) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", std::chrono::seconds(10)));
  for (std::uint32_t queue : {0U, 1U, 2U}) {
    const auto row = testsupport::ReadKernelQueue(queue);
    ASSERT_TRUE(row.has_value()) << "queue " << queue;
    EXPECT_EQ(row->copy_mode, 2U) << "queue " << queue;
    EXPECT_EQ(row->copy_range, 65531U) << "queue " << queue;
  }
  daemon.CloseInput();
  const auto outcome = daemon.Wait();
  EXPECT_EQ(outcome.out, "ready\nEOF\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

// Each queue's receive thread and worker carry the queue's number in their
// names, which top -H, ps -L and scripts/trace.sh go by.
TEST_F(NetnsTest, DaemonNamesTheThreadsOfEachQueue) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", std::chrono::seconds(10)));
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  // Other threads (the main one, a sanitizer's) may be there too; each queue's two are there once.
  for (const char* name : {"nfq0-recv", "nfq0-worker", "nfq1-recv", "nfq1-worker", "nfq2-recv", "nfq2-worker"}) {
    EXPECT_EQ(names.count(name), 1U) << name;
  }
  daemon.CloseInput();
  EXPECT_EQ(daemon.Wait().exit_code, 1);
}

// Without CAP_NET_ADMIN the kernel refuses the first configuration message.
TEST_F(NetnsTest, UnprivilegedDaemonFailsAtFirstUnbind) {
  // A copy that user 65534 can reach, whatever folder holds the build tree.
  const testsupport::ReachableCopy binary(NFQUEUE_BINARY);
  const auto outcome = testsupport::Run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", binary.path()}, "ready\n");
  EXPECT_EQ(outcome.out,
            "Error unbinding existing NFQ handler from AF_INET protocol family: operation not permitted\n\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

// The queue is held by this test process, which is another netlink peer to
// the daemon: the kernel refuses the daemon's bind of it.
TEST_F(NetnsTest, DaemonStopsAtQueueHeldByAnotherProcess) {
  auto holder = netfilter::NewNFQueue(1, 100, 0xFFFF);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  const auto outcome = testsupport::Run({NFQUEUE_BINARY}, "ready\n");
  EXPECT_EQ(outcome.out, "Error binding to queue: operation not permitted\n\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(NetnsTest, GetPacketsGivesTheSameHandoffEveryCall) {
  auto queue = netfilter::NewNFQueue(3, 100, 0xFFFF);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  netfilter::PacketHandoff& first = queue->GetPackets();
  EXPECT_EQ(&queue->GetPackets(), &first);
  // And it is the one the receive path finds under the queue's key.
  EXPECT_EQ(netfilter::LookupHandoff(netfilter::detail::NFQueueAccess::Key(*queue)).get(),
            &netfilter::detail::NFQueueAccess::Point(*queue));
}

/// The keys theTable holds now.
std::set<std::uint32_t> TableKeys() {
  const std::shared_lock lock(netfilter::theTabeLock);
  std::set<std::uint32_t> keys;
  for (const auto& entry : netfilter::theTable) {
    keys.insert(entry.first);
  }
  return keys;
}

/// This process's open descriptors, by number.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// A library user that retries a refused queue number leaks neither table
// entries nor descriptors, and leaves the holder's entry as it was.
TEST_F(NetnsTest, SetupRefusedAtHeldQueueLeavesNothingBehind) {
  auto holder = netfilter::NewNFQueue(4, 100, 0xFFFF);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  const auto keys = TableKeys();
  const auto fds = OpenDescriptors();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto again = netfilter::NewNFQueue(4, 100, 0xFFFF);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Error binding to queue: operation not permitted\n");
  }
  EXPECT_EQ(TableKeys(), keys);
  // None may be new; one may have gone (a runtime's transient one, seen under ASan).
  const auto after = OpenDescriptors();
  EXPECT_TRUE(std::includes(fds.begin(), fds.end(), after.begin(), after.end()))
      << "descriptors opened by the failed set-ups are still open";
  EXPECT_EQ(netfilter::LookupHandoff(netfilter::detail::NFQueueAccess::Key(*holder)).get(),
            &netfilter::detail::NFQueueAccess::Point(*holder));
  EXPECT_FALSE(holder->GetPackets().closed());
}

TEST_F(NetnsTest, CloseTwiceIsHarmless) {
  auto queue = netfilter::NewNFQueue(5, 100, 0xFFFF);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  ASSERT_TRUE(testsupport::ReadKernelQueue(5).has_value());
  const std::uint32_t key = netfilter::detail::NFQueueAccess::Key(*queue);
  queue->Close();
  EXPECT_FALSE(testsupport::ReadKernelQueue(5).has_value());
  EXPECT_EQ(netfilter::LookupHandoff(key), nullptr);
  EXPECT_TRUE(queue->GetPackets().closed());
  queue->Close();
  // The first Close released the queue number.
  auto rebound = netfilter::NewNFQueue(5, 100, 0xFFFF);
  EXPECT_TRUE(rebound.has_value()) << rebound.error().text();
}

}  // namespace
