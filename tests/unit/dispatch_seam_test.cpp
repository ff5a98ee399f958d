// Per-packet dispatch and NFQueue's teardown through the fake library: what
// nf_callback and dispatch_packet make of each kind of message, and the
// order in which Close stops the receive thread, drains and releases.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/core/nfq_calls.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/handoff/nfqueue_access.h"
#include "netfilter/handoff/receive.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"
#include "tests/support/fake_nfq.h"
#include "tests/support/row_name.h"

namespace {

using testsupport::Encode;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::FakeVerdict;

using testsupport::kIpv4;

FakeVerdict Dropped(std::uint32_t id) { return {0, id, NF_DROP, std::nullopt, {}, false}; }

/// Waits, at most 10 s, until a taker waits on `point`.
bool AwaitTaker(netfilter::detail::HandoffPoint& point) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!point.CanOffer()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

struct DispatchCase {
  std::string name;
  FakeMessage message;
  std::uint32_t sender = 0;  ///< netlink port; 0 is the kernel
  bool registered = true;
  bool taker = false;
  bool want_handled = true;  ///< handed to the library
  std::vector<FakeVerdict> want_verdicts;
  netfilter::QueueStats want_stats;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

netfilter::QueueStats Stats(std::uint64_t delivered, std::uint64_t no_taker, std::uint64_t no_entry,
                            std::uint64_t malformed, std::uint64_t ignored) {
  netfilter::QueueStats stats;
  stats.received = delivered + no_taker + no_entry + malformed;
  stats.delivered = delivered;
  stats.dropped_no_taker = no_taker;
  stats.dropped_no_entry = no_entry;
  stats.dropped_malformed = malformed;
  stats.ignored = ignored;
  return stats;
}

FakeMessage Message(std::optional<std::vector<std::uint8_t>> payload, std::optional<std::uint32_t> id = 7) {
  FakeMessage message;
  message.id = id;
  message.payload = std::move(payload);
  return message;
}

FakeMessage CutHeader() {
  FakeMessage message = Message(kIpv4);
  message.header_length = sizeof(nfqnl_msg_packet_hdr) - 1;
  return message;
}

const DispatchCase kDispatchCases[] = {
    {"TakerWaitingGetsPacket", Message(kIpv4), 0, true, true, true, {}, Stats(1, 0, 0, 0, 0)},
    {"NoTakerDrops", Message(kIpv4), 0, true, false, true, {Dropped(7)}, Stats(0, 1, 0, 0, 0)},
    {"NoTableEntryDrops", Message(kIpv4), 0, false, true, true, {Dropped(7)}, Stats(0, 0, 1, 0, 0)},
    {"EmptyPayloadDrops",
     Message(std::vector<std::uint8_t>{}),
     0,
     true,
     true,
     true,
     {Dropped(7)},
     Stats(0, 0, 0, 1, 0)},
    {"NoPayloadDrops", Message(std::nullopt), 0, true, true, true, {Dropped(7)}, Stats(0, 0, 0, 1, 0)},
    // Without a whole header there is no id to answer.
    {"CutHeaderIgnored", CutHeader(), 0, true, true, true, {}, Stats(0, 0, 0, 0, 1)},
    {"NoHeaderIgnored", Message(kIpv4, std::nullopt), 0, true, true, true, {}, Stats(0, 0, 0, 0, 1)},
    {"ForeignSenderNotDispatched", Message(kIpv4), 4242, true, true, false, {}, Stats(0, 0, 0, 0, 1)},
};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// The message goes the receive thread's way: a receive on the queue's
// descriptor, the library, nf_callback, dispatch_packet; here on the test's
// own thread, through Drain.
TEST_P(DispatchTest, GivesVerdictsAndCounts) {
  const DispatchCase& c = GetParam();
  constexpr std::uint32_t kKey = 0xD15;
  FakeNfq fake;
  const netfilter::detail::NfqCalls& calls = netfilter::detail::Calls();
  nfq_handle* h = calls.open();
  ASSERT_NE(h, nullptr);
  nfq_q_handle* qh = netfilter::CreateQueue(h, 0, kKey);
  ASSERT_NE(qh, nullptr);
  const auto point = std::make_shared<netfilter::detail::HandoffPoint>();
  if (c.registered) {
    netfilter::detail::RegisterHandoff(kKey, point);
  }
  std::optional<netfilter::NFPacket> taken;
  std::thread taker;
  if (c.taker) {
    taker = std::thread([&] { taken = point->Take(); });
    ASSERT_TRUE(AwaitTaker(*point));
  }

  const auto counted = std::make_shared<netfilter::detail::QueueCounters>();
  netfilter::detail::QueueCounters& counters = *counted;
  {
    const netfilter::detail::CountingUnder counting(kKey, counted);
    fake.Deliver(Encode(c.message), c.sender);
    netfilter::detail::DrainQueue(h, calls.fd(h), nullptr, &counters);
  }
  point->Close();
  if (taker.joinable()) {
    taker.join();
  }
  netfilter::detail::WithdrawHandoff(kKey, point);

  EXPECT_EQ(fake.Verdicts(), c.want_verdicts);
  const netfilter::QueueStats stats = counters.Snapshot();
  EXPECT_EQ(stats.received, c.want_stats.received);
  EXPECT_EQ(stats.delivered, c.want_stats.delivered);
  EXPECT_EQ(stats.dropped_no_taker, c.want_stats.dropped_no_taker);
  EXPECT_EQ(stats.dropped_no_entry, c.want_stats.dropped_no_entry);
  EXPECT_EQ(stats.dropped_malformed, c.want_stats.dropped_malformed);
  EXPECT_EQ(stats.ignored, c.want_stats.ignored);
  EXPECT_EQ(fake.Log({"nfq_handle_packet"}).size(), c.want_handled ? 1U : 0U);
  if (c.want_stats.delivered == 1) {
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, 7U);
    EXPECT_EQ(taken->qh, qh);
    const auto bytes = taken->Packet.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kIpv4);
  }
  (void)calls.destroy_queue(qh);
  (void)calls.close(h);
  EXPECT_EQ(fake.Misuses(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Messages, DispatchTest, ::testing::ValuesIn(kDispatchCases), testsupport::RowName());

// The kernel's error answer to a verdict is no packet message: the library does not see it.
TEST(DispatchRefusalTest, KernelErrorAnswerIsNotHandedToLibrary) {
  FakeNfq fake;
  const netfilter::detail::NfqCalls& calls = netfilter::detail::Calls();
  nfq_handle* h = calls.open();
  fake.Deliver(testsupport::EncodeRefusal(-ENOENT));
  netfilter::detail::DrainQueue(h, calls.fd(h), nullptr, nullptr);
  EXPECT_EQ(fake.Log({"recvfrom", "nfq_handle_packet"}), (std::vector<std::string>{"recvfrom h1", "recvfrom h1"}));
  (void)calls.close(h);
}

// From the socket to the worker: NewNFQueue's own receive thread.
TEST(NFQueueDispatchTest, ReceiveThreadHandsPacketToWaitingWorker) {
  FakeNfq fake;
  auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  ASSERT_TRUE(queue) << queue.error().text();
  std::optional<netfilter::NFPacket> taken;
  std::thread taker([&] { taken = queue->GetPackets().Take(); });
  ASSERT_TRUE(AwaitTaker(netfilter::detail::NFQueueAccess::Point(*queue)));
  fake.Deliver(Encode(Message(kIpv4)));
  taker.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 7U);
  EXPECT_EQ(taken->qh, fake.QueueHandle(0));
  taken->SetVerdict(NF_ACCEPT);
  queue->Close();
  EXPECT_EQ(fake.Verdicts(), (std::vector<FakeVerdict>{{0, 7, NF_ACCEPT, std::nullopt, {}, false}}));
  EXPECT_EQ(queue->stats().delivered, 1U);
}

/// Whether thread `tid` of this process sleeps in a futex wait (a join, here).
bool SleepsInFutex(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (file >> number) && number == SYS_futex;
}

// Close stops the receive thread before anything else; what then still
// waits on the socket is handed to the library (and dropped: the hand-off
// point is gone) before the queue handle goes, and that before the library
// handle. Here the receive thread is held inside its first message, just
// received, until Close waits for it, with a second message waiting behind.
TEST(NFQueueTeardownTest, StopsReceiverThenDrainsThenDestroysQueueThenClosesLibrary) {
  FakeNfq fake;
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool go_on = false;
  std::atomic<int> handled{0};
  fake.OnReceive([&] {
    if (handled.fetch_add(1) == 0) {
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return go_on; });
    }
  });
  auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  ASSERT_TRUE(queue) << queue.error().text();
  fake.Deliver(Encode(Message(kIpv4, 1)));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  fake.Deliver(Encode(Message(kIpv4, 2)));

  std::atomic<pid_t> closer_tid{0};
  std::thread closer([&] {
    closer_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    queue->Close();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((closer_tid.load() == 0 || !SleepsInFutex(closer_tid.load())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    const std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  closer.join();

  // Each message's drop verdict is given on the thread that handled it.
  const std::vector<testsupport::FakeCall> calls = fake.Calls();
  const auto verdict = [&calls](const std::string& text) {
    return std::find_if(calls.begin(), calls.end(), [&text](const auto& call) { return call.text == text; });
  };
  const auto first = verdict("nfq_set_verdict q0 1 0 0");
  const auto later = verdict("nfq_set_verdict q0 2 0 0");
  ASSERT_NE(first, calls.end());
  ASSERT_NE(later, calls.end());
  const std::thread::id receiver = first->thread;
  EXPECT_NE(later->thread, receiver) << "the receive thread handled the waiting message";
  std::size_t last_on_receiver = 0;
  const auto second = static_cast<std::size_t>(later - calls.begin());
  std::size_t destroyed = 0;
  std::size_t closed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& text = calls[i].text;
    last_on_receiver = calls[i].thread == receiver ? i : last_on_receiver;
    destroyed = text == "nfq_destroy_queue q0" ? i : destroyed;
    closed = text == "nfq_close h1" ? i : closed;
  }
  EXPECT_GT(second, last_on_receiver) << "the waiting message was handled before the receive thread stopped";
  EXPECT_GT(destroyed, second);
  EXPECT_GT(closed, destroyed);
  EXPECT_EQ(closed + 1, calls.size());
  EXPECT_EQ(fake.Verdicts(), (std::vector<FakeVerdict>{Dropped(1), Dropped(2)}));
  EXPECT_EQ(fake.Misuses(), std::vector<std::string>{});
}

TEST(NFQueueTeardownTest, DestructorClosesLikeClose) {
  FakeNfq fake;
  {
    auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
    ASSERT_TRUE(queue) << queue.error().text();
    fake.Deliver(Encode(Message(kIpv4, 5)));
  }
  const auto log = fake.Log({"nfq_destroy_queue", "nfq_close", "nfq_set_verdict"});
  EXPECT_EQ(log, (std::vector<std::string>{"nfq_set_verdict q0 5 0 0", "nfq_destroy_queue q0", "nfq_close h1"}));
  EXPECT_EQ(fake.Misuses(), std::vector<std::string>{});
}

}  // namespace
