// A queue's life through the real library and kernel: the receive loop's ways
// out and how the queue's user learns of them, and how Close and destruction
// end the receive thread, wake a waiting taker and unbind the kernel queue,
// also while packets are arriving.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/nfqueue/worker.h"
#include "netfilter/core/stop_signal.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/nfqueue_access.h"
#include "netfilter/handoff/receive.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/library_probe.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::NFQueue;
using pulltest::kArrival;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t kQueue = 3;
constexpr std::uint32_t kMaxPacketsInQueue = 100;
constexpr std::uint32_t kPacketSize = 0xFFFF;

const netfilter::detail::CallsOverride kProbeInForce(probe::kCalls);

// ---------------------------------------------------------------------------
// The receive loop, Run, on a library handle of the test's own.

class ReceiveLoopTest : public testsupport::NetnsTest {
 protected:
  void SetUpInNamespace() override {
    h_ = nfq_open();
    ASSERT_NE(h_, nullptr) << std::strerror(errno);
    auto stop = netfilter::detail::StopSignal::Make();
    ASSERT_TRUE(stop) << stop.error().text();
    stop_.emplace(std::move(stop).value());
  }

  void TearDown() override {
    if (h_ != nullptr) {
      nfq_close(h_);
    }
  }

  nfq_handle* h_ = nullptr;
  std::optional<netfilter::detail::StopSignal> stop_;
};

TEST_F(ReceiveLoopTest, ClosedDescriptorEndsWithEbadf) {
  const probe::HangGuard guard("Run on a closed descriptor", seconds(30));
  const int fd = dup(nfq_fd(h_));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  EXPECT_EQ(netfilter::Run(h_, fd, *stop_), EBADF);
}

// A message is waiting on the socket, and stays there: a raised stop is seen
// before the next receive.
TEST_F(ReceiveLoopTest, RaisedStopEndsBeforeReceiving) {
  const probe::HangGuard guard("Run with the stop raised", seconds(30));
  nfq_q_handle* qh = netfilter::CreateQueue(h_, kQueue, 1);
  ASSERT_NE(qh, nullptr) << std::strerror(errno);
  // The kernel holds no packet 12345 and answers with an error message.
  nfq_set_verdict(qh, 12345, NF_DROP, 0, nullptr);
  std::vector<char> peek(4096);
  const int fd = nfq_fd(h_);
  ASSERT_GT(recv(fd, peek.data(), peek.size(), MSG_PEEK), 0) << std::strerror(errno);

  stop_->Raise();
  EXPECT_EQ(netfilter::Run(h_, fd, *stop_), 0);

  EXPECT_GT(recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT), 0) << "the loop received the message";
  probe::Drain(fd);
  EXPECT_EQ(nfq_destroy_queue(qh), 0) << std::strerror(errno);
}

// While unbinding, the library reads the socket for the kernel's answer. A
// stale error waiting there (the answer to a verdict for a packet the kernel
// did not hold) would be taken for it: the unbind would fail and the queue
// handle would never be freed. Close drains the socket first.
TEST_F(ReceiveLoopTest, DrainLeavesNoStaleAnswerForTheUnbind) {
  const probe::HangGuard guard("Drain", seconds(30));
  nfq_q_handle* qh = netfilter::CreateQueue(h_, kQueue, 1);
  ASSERT_NE(qh, nullptr) << std::strerror(errno);
  nfq_set_verdict(qh, 12345, NF_DROP, 0, nullptr);
  const int fd = nfq_fd(h_);
  std::vector<char> peek(4096);
  ASSERT_GT(recv(fd, peek.data(), peek.size(), MSG_PEEK), 0) << "no error message to drain";

  netfilter::detail::DrainQueue(h_, fd, nullptr, nullptr);

  EXPECT_LT(recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT), 0) << "a message is left";
  EXPECT_EQ(nfq_destroy_queue(qh), 0) << std::strerror(errno);
}

TEST_F(ReceiveLoopTest, StopRaisedWhileWaitingEndsIt) {
  const probe::HangGuard guard("Run stopped while waiting", seconds(30));
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  std::thread loop([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    result = netfilter::Run(h_, nfq_fd(h_), *stop_);
  });
  while (tid.load() == 0) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(probe::AwaitSleep(tid.load(), probe::kPollSyscall));
  stop_->Raise();
  loop.join();
  EXPECT_EQ(result.load(), 0);
}

// ---------------------------------------------------------------------------
// NewNFQueue, Close and destruction.

using Queue = std::optional<NFQueue>;

/// A queue made by NewNFQueue on kQueue.
Queue OpenQueue() {
  auto made = netfilter::NewNFQueue(kQueue, kMaxPacketsInQueue, kPacketSize);
  if (!made) {
    ADD_FAILURE() << made.error().text();
    return std::nullopt;
  }
  return std::move(made).value();
}

/// One way to be done with a running queue.
struct Teardown {
  std::string name;
  void (*end)(Queue& queue);

  friend void PrintTo(const Teardown& t, std::ostream* out) { *out << t.name; }
};

class TeardownTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<Teardown> {};

TEST_P(TeardownTest, EndsReceiveThreadAndUnbindsKernelQueue) {
  const probe::HangGuard guard(GetParam().name, seconds(30));
  Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  const std::uint32_t key = netfilter::detail::NFQueueAccess::Key(*queue);
  // The receive thread idles in poll; nothing else in this process does.
  const std::vector<pid_t> receivers = probe::AwaitThreadsIn(probe::kPollSyscall);
  ASSERT_EQ(receivers.size(), 1U) << "threads waiting in poll";
  ASSERT_TRUE(testsupport::ReadKernelQueue(kQueue).has_value());
  ASSERT_EQ(netfilter::detail::LookupHandoff(key).get(), &netfilter::detail::NFQueueAccess::Point(*queue));

  GetParam().end(queue);

  EXPECT_TRUE(probe::AwaitThreadGone(receivers.front()));
  EXPECT_FALSE(testsupport::ReadKernelQueue(kQueue).has_value());
  EXPECT_EQ(netfilter::detail::LookupHandoff(key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, TeardownTest,
    ::testing::Values(Teardown{"Close", [](Queue& queue) { queue->Close(); }},
                      Teardown{"CloseTwice",
                               [](Queue& queue) {
                                 queue->Close();
                                 queue->Close();
                               }},
                      Teardown{"Destroy", [](Queue& queue) { queue.reset(); }},
                      Teardown{"CloseThenDestroy",
                               [](Queue& queue) {
                                 queue->Close();
                                 queue.reset();
                               }},
                      // The receive thread keeps running across the move; the moved-from shell owns nothing.
                      Teardown{"MoveThenDestroy",
                               [](Queue& queue) {
                                 Queue moved(std::move(*queue));
                                 queue.reset();
                                 EXPECT_TRUE(testsupport::ReadKernelQueue(kQueue).has_value()) << "shell closed it";
                                 moved.reset();
                               }}),
    testsupport::RowName());

using QueueLifecycleTest = testsupport::NetnsTest;

TEST_F(QueueLifecycleTest, CloseWakesWaitingTakerWithNothing) {
  const probe::HangGuard guard("Close with a taker waiting", seconds(30));
  probe::Reset();
  Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  probe::Taker taker(netfilter::detail::NFQueueAccess::Point(*queue));
  ASSERT_TRUE(taker.AwaitParked());

  queue->Close();

  EXPECT_FALSE(taker.Join().has_value());
  EXPECT_TRUE(queue->GetPackets().closed());
  // A worker on the closed point ends at once, owing nothing.
  nfqueue::handle_packets(queue->GetPackets());
  EXPECT_EQ(probe::Verdicts(), std::vector<probe::VerdictCall>{});
}

/// The ids in sorted `want` that sorted `have` lacks, counting repeats: the first few, as text.
std::string Missing(const std::vector<std::uint32_t>& want, const std::vector<std::uint32_t>& have) {
  std::vector<std::uint32_t> missing;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  std::string text;
  for (std::size_t i = 0; i < missing.size() && i < 10; ++i) {
    text += std::to_string(missing[i]) + " ";
  }
  return missing.size() > 10 ? text + "and " + std::to_string(missing.size() - 10) + " more" : text;
}

/// Sends one-byte UDP datagrams to 127.0.0.1:`port` until `stop`, at most
/// `limit` of them and for at most 20 seconds.
void SendUntil(const std::atomic<bool>& stop, std::uint16_t port, int limit) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (int sent = 0; sent < limit && !stop.load() && std::chrono::steady_clock::now() < deadline; ++sent) {
    // Fails while the kernel queue is full or unbound; the next one is tried all the same.
    (void)sendto(sock, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(sock);
}

// Packets keep coming while the queue is torn down the way the daemon's
// unwinding does it: the worker first, then Close. Every packet the library
// read gets exactly one verdict, and no verdict is for anything else.
TEST_F(QueueLifecycleTest, CloseWhileDeliveringLeavesEveryPacketOneVerdict) {
  constexpr std::uint16_t kPort = 40000;
  const probe::HangGuard guard("Close under traffic", seconds(60));
  testsupport::MustRun({"iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", std::to_string(kPort), "-j",
                        "NFQUEUE", "--queue-num", std::to_string(kQueue)});
  probe::Reset();
  Queue queue = OpenQueue();
  ASSERT_TRUE(queue);
  std::optional<nfqueue::Worker> worker(std::in_place, queue->GetPackets(), kQueue);
  std::atomic<bool> stop{false};
  std::thread sender(SendUntil, std::cref(stop), kPort, 1'000'000);

  const auto accepted = [] {
    const auto verdicts = probe::Verdicts();
    return std::count_if(verdicts.begin(), verdicts.end(),
                         [](const probe::VerdictCall& call) { return call.verdict == NF_ACCEPT; });
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (accepted() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool worker_accepted = accepted() > 0;
  worker.reset();
  const std::size_t read_before_close = probe::HeaderIds().size();
  queue->Close();
  const std::size_t read_by_close = probe::HeaderIds().size();
  stop = true;
  sender.join();

  EXPECT_TRUE(worker_accepted) << "no packet reached the worker";
  EXPECT_FALSE(testsupport::ReadKernelQueue(kQueue).has_value());
  EXPECT_EQ(probe::Misuses(), std::vector<std::string>{}) << "a handle was used after Close released it";
  std::vector<std::uint32_t> read = probe::HeaderIds();
  EXPECT_EQ(read.size(), read_by_close) << "a packet was read after Close";
  const std::vector<probe::VerdictCall> verdicts = probe::Verdicts();
  std::vector<std::uint32_t> given;
  for (const auto& call : verdicts) {
    given.push_back(call.id);
    EXPECT_EQ(call.qh, verdicts.front().qh) << call;
  }
  std::sort(read.begin(), read.end());
  std::sort(given.begin(), given.end());
  EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << "the kernel sent an id twice";
  EXPECT_EQ(Missing(read, given), "") << "read, but no verdict";
  EXPECT_EQ(Missing(given, read), "") << "verdicts for ids never read, or a second verdict";
  std::cout << read.size() << " packets read, " << read_by_close - read_before_close << " of them during Close\n";
}

// ---------------------------------------------------------------------------
// How the user of a queue NewNFQueue made learns that its receive loop ended, and why.

/// The open netlink sockets of this process.
std::set<int> NetlinkSockets() {
  std::set<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    int domain = 0;
    socklen_t size = sizeof domain;
    if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK) {
      found.insert(fd);
    }
  }
  closedir(dir);
  return found;
}

class NFQueueEndTest : public pulltest::PullTest {};

TEST_F(NFQueueEndTest, ItsUserLearnsThatTheReceiveLoopEndedAndWhy) {
  pulltest::DivertTo(0);
  const std::set<int> before = NetlinkSockets();
  auto made = netfilter::NewNFQueue(0, 16, 0xFFFF);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  netfilter::NFQueue& queue = *made;
  std::vector<int> added;
  std::ranges::set_difference(NetlinkSockets(), before, std::back_inserter(added));
  ASSERT_EQ(added.size(), 1U) << "cannot tell the queue's socket";
  EXPECT_FALSE(queue.ended());

  // Kept, so that Close can unbind the queue: the library leaks a queue handle whose unbind fails.
  const int socket_fd = dup(added[0]);
  ASSERT_GE(socket_fd, 0);
  ::testing::internal::CaptureStderr();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(dup2(pipe_fds[0], added[0]), added[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // A receive thread asleep in poll still watches the socket: a packet wakes it, and it receives from the pipe.
  const pulltest::UdpSocket sender;
  sender.SendTo(pulltest::Datagram(1));
  const auto end = pulltest::Clock::now() + kArrival;
  while (!queue.ended() && pulltest::Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(queue.ended(), std::optional<int>(ENOTSOCK));
  EXPECT_EQ(said, "Terminating, unable to receive packet due to errno=" + std::to_string(ENOTSOCK) + "\n");
  ASSERT_EQ(dup2(socket_fd, added[0]), added[0]);
  close(socket_fd);
  queue.Close();
  EXPECT_EQ(queue.ended(), std::optional<int>(ENOTSOCK));
}

TEST_F(NFQueueEndTest, CloseEndsItWithoutAnErrno) {
  auto made = netfilter::NewNFQueue(0, 16, 0xFFFF);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ::testing::internal::CaptureStderr();
  made->Close();
  EXPECT_EQ(made->ended(), std::optional<int>(0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
