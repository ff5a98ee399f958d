#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tins/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>

#include "netfilter/handoff/nfqueue_access.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"
#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/paced_traffic.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/row_name.h"
#include "tests/support/subprocess.h"
#include "tools/traffic/traffic.h"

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

struct NamesCase {
  const char* name;
  std::vector<std::string> argv;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class ThreadNamesTest : public NetnsTest, public ::testing::WithParamInterface<NamesCase> {};

// Each queue's receive thread and worker carry the queue's number in their
// names, which top -H, ps -L and scripts/trace.sh go by: also where /proc is
// read-only (naming another thread writes there; a thread names itself
// without it).
TEST_P(ThreadNamesTest, DaemonNamesTheThreadsOfEachQueue) {
  testsupport::Child daemon(GetParam().argv);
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

INSTANTIATE_TEST_SUITE_P(
    Surroundings, ThreadNamesTest,
    ::testing::Values(
        NamesCase{"AsStarted", {NFQUEUE_BINARY}},
        // A read-only bind of /proc in a mount namespace of the daemon's own: the system's stays as it is.
        NamesCase{"ReadOnlyProc",
                  {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind /proc /proc && mount -o remount,bind,ro /proc && exec \"$0\"", NFQUEUE_BINARY}}),
    testsupport::RowName());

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
  EXPECT_EQ(netfilter::detail::LookupHandoff(netfilter::detail::NFQueueAccess::Key(*queue)).get(),
            &netfilter::detail::NFQueueAccess::Point(*queue));
}

// Room for a full kernel queue of the largest packets, and an overflow that
// does not end the receive loop with ENOBUFS.
TEST_F(NetnsTest, NewNFQueueReadiesItsSocket) {
  auto queue = netfilter::NewNFQueue(3, 100, 0xFFFF);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  const int fd = netfilter::detail::NFQueueAccess::Descriptor(*queue);
  int on = 0;
  socklen_t length = sizeof on;
  ASSERT_EQ(getsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, &length), 0) << std::strerror(errno);
  EXPECT_EQ(on, 1) << "an overflowing socket would end the loop with ENOBUFS";
  int room = 0;
  length = sizeof room;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &length), 0) << std::strerror(errno);
  // The kernel reports twice the size set.
  EXPECT_GE(static_cast<std::uint64_t>(room), 2 * std::uint64_t{100} * (0xFFFF + 4096));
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
  EXPECT_EQ(netfilter::detail::LookupHandoff(netfilter::detail::NFQueueAccess::Key(*holder)).get(),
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
  EXPECT_EQ(netfilter::detail::LookupHandoff(key), nullptr);
  EXPECT_TRUE(queue->GetPackets().closed());
  queue->Close();
  // The first Close released the queue number.
  auto rebound = netfilter::NewNFQueue(5, 100, 0xFFFF);
  EXPECT_TRUE(rebound.has_value()) << rebound.error().text();
}

/// Closes standard descriptor `fd` of this process for its lifetime, then puts it back.
class ClosedForAWhile {
 public:
  explicit ClosedForAWhile(int fd) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 3)) { close(fd_); }
  ClosedForAWhile(const ClosedForAWhile&) = delete;
  ClosedForAWhile& operator=(const ClosedForAWhile&) = delete;
  ClosedForAWhile(ClosedForAWhile&&) = delete;
  ClosedForAWhile& operator=(ClosedForAWhile&&) = delete;
  ~ClosedForAWhile() {
    dup2(saved_, fd_);
    close(saved_);
  }

  /// Whether the number is still free.
  [[nodiscard]] bool StillClosed() const { return fcntl(fd_, F_GETFD) < 0 && errno == EBADF; }

 private:
  int fd_;
  int saved_;
};

class StandardDescriptorTest : public NetnsTest, public ::testing::WithParamInterface<int> {};

// A program started with a standard descriptor closed: neither queue's socket nor the stop signal may take its
// number, where the program's own reads and writes of that stream would reach them. Checked once the descriptor is
// back, so that a failure can be reported on standard output.
TEST_P(StandardDescriptorTest, LibraryDescriptorsStayOffAClosedOne) {
  const int fd = GetParam();
  bool free_after_nfqueue = false;
  bool free_after_queue = false;
  std::string nfqueue_error;
  std::string queue_error;
  {
    const ClosedForAWhile closed(fd);
    auto nfqueue = netfilter::NewNFQueue(6, 100, 0xFFFF);
    nfqueue_error = nfqueue.has_value() ? "" : nfqueue.error().text();
    free_after_nfqueue = closed.StillClosed();
    auto queue = netfilter::Queue::Open(7);
    queue_error = queue.has_value() ? "" : queue.error().text();
    free_after_queue = closed.StillClosed();
  }
  EXPECT_EQ(nfqueue_error, "");
  EXPECT_EQ(queue_error, "");
  EXPECT_TRUE(free_after_nfqueue) << "NewNFQueue took descriptor " << fd;
  EXPECT_TRUE(free_after_queue) << "Queue::Open took descriptor " << fd;
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardDescriptorTest, ::testing::Values(0, 1, 2),
                         [](const auto& test) { return "Descriptor" + std::to_string(test.param); });

/// Runs the calling case again in a copy of this test process whose wall clock the fault shim freezes; gives
/// whether this process is that copy (and should run the case itself).
bool InFrozenClockCopy() {
  if (std::getenv("NFQ_SHIM_FROZEN_CLOCK") != nullptr) {
    // Loaded here already; the programs this copy runs (iptables) go without it.
    EXPECT_EQ(unsetenv("LD_PRELOAD"), 0);
    return true;
  }
  // In an AddressSanitizer build the preloaded shim comes before the sanitizer's runtime, which it refuses unless
  // told this is meant.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  EXPECT_EQ(setenv("ASAN_OPTIONS", options.c_str(), 1), 0);
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  const auto copy =
      testsupport::Run({"/proc/self/exe", std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
                       "", {"LD_PRELOAD=" NFQ_SHIM, "NFQ_SHIM_FROZEN_CLOCK=1"}, std::chrono::seconds(60));
  EXPECT_EQ(copy.exit_code, 0) << copy.out << copy.err;
  return false;
}

// Queues set up while the wall clock reads the same (a frozen or coarse clock, a test's) still get a key each,
// and each queue's packets reach its own taker, not the last one set up.
TEST_F(NetnsTest, QueuesSetUpAtOneClockReadingKeepTheirOwnKeys) {
  if (!InFrozenClockCopy()) {
    return;
  }
  ASSERT_EQ(std::chrono::system_clock::now(), std::chrono::system_clock::now()) << "the wall clock is not frozen";
  constexpr std::uint16_t kFirstQueue = 10;
  constexpr std::uint16_t kFirstPort = 5010;
  constexpr std::uint16_t kQueues = 3;
  std::vector<netfilter::NFQueue> queues;
  std::set<std::uint32_t> keys;
  for (std::uint16_t q = 0; q < kQueues; ++q) {
    auto queue = netfilter::NewNFQueue(kFirstQueue + q, 100, 0xFFFF);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    keys.insert(netfilter::detail::NFQueueAccess::Key(*queue));
    queues.push_back(std::move(queue).value());
    testsupport::MustRun({"iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport",
                          std::to_string(kFirstPort + q), "-j", "NFQUEUE", "--queue-num",
                          std::to_string(kFirstQueue + q)});
  }
  EXPECT_EQ(keys.size(), kQueues) << "queues share a key";

  // Each taker notes the destination port of every packet it takes.
  std::vector<std::vector<std::uint16_t>> ports(kQueues);
  std::vector<std::thread> takers;
  for (std::uint16_t q = 0; q < kQueues; ++q) {
    takers.emplace_back([&packets = queues[q].GetPackets(), &seen = ports[q]] {
      while (auto packet = packets.Take()) {
        const auto udp = packet->Packet.UDP();
        seen.push_back(udp ? udp->dport() : 0);
        packet->SetVerdict(NF_ACCEPT);
      }
    });
  }
  std::vector<std::future<traffic::Tally>> flows;
  for (std::uint16_t q = 0; q < kQueues; ++q) {
    const traffic::Flow flow = testsupport::PacedUdp(traffic::Family::kIPv4, kFirstPort + q, 20);
    flows.push_back(std::async(std::launch::async, [flow] { return traffic::Run(flow); }));
  }
  // Whether a packet finds its taker back in time is the drop rule's business; where each one goes is this case's.
  for (auto& flow : flows) {
    const traffic::Tally tally = flow.get();
    EXPECT_TRUE(tally.error.empty()) << tally.error;
  }
  // As the daemon stops its workers: each taker has given its last verdict before its queue closes.
  for (auto& queue : queues) {
    queue.GetPackets().Close();
  }
  for (auto& taker : takers) {
    taker.join();
  }
  for (std::uint16_t q = 0; q < kQueues; ++q) {
    EXPECT_FALSE(ports[q].empty()) << "queue " << kFirstQueue + q << "'s taker got nothing";
    EXPECT_EQ(std::count(ports[q].begin(), ports[q].end(), kFirstPort + q), std::ssize(ports[q]))
        << "queue " << kFirstQueue + q << "'s taker got another queue's packets";
  }
}

}  // namespace
