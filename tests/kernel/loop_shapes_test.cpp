// Every loop shape the guide shows, on the real kernel: a poll or epoll loop
// that takes one packet per readiness, a drain capped per readiness, one
// thread for a range of queues, a batch with a packet kept across receives,
// a packet sent on to a queue that the same thread waits on, a thread that
// blocks in Receive, and verdicts given on another thread. In each, every
// packet leaves the kernel without more traffic coming, and the verdicts
// leave in no more sends than the shape needs.

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/kernel/counted_sends.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using std::chrono::milliseconds;

/// How long a loop waits on a descriptor before it looks whether to stop; it takes no packet then.
constexpr int kLookEveryMs = 20;

/// What a loop shares with its case.
struct Loop {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> accepted{0};

  [[nodiscard]] bool Running() const { return !stop.load(); }
  void Accept(Packet& packet) {
    EXPECT_TRUE(packet.Accept());
    accepted.fetch_add(1);
  }
};

using Serve = std::function<void(std::vector<Queue>&, Loop&)>;

/// Whether a receive gave a packet; one that failed may only have been
/// interrupted, by the case as it ends the loop.
template <typename Got>
bool Gave(const netfilter::Result<Got>& received) {
  if (!received) {
    EXPECT_EQ(received.error().code(), ECANCELED) << received.error().text();
    return false;
  }
  if constexpr (std::is_same_v<Got, std::size_t>) {
    return *received > 0;
  } else {
    return received->has_value();
  }
}

/// poll on every queue's descriptor, and one TryReceive for each that is readable.
void PollOncePerReadiness(std::vector<Queue>& queues, Loop& loop) {
  std::vector<pollfd> watched;
  for (const Queue& queue : queues) {
    watched.push_back({queue.fd(), POLLIN, 0});
  }
  while (loop.Running()) {
    if (poll(watched.data(), watched.size(), kLookEveryMs) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) {
        continue;
      }
      if (auto received = queues[i].TryReceive(); Gave(received)) {
        loop.Accept(**received);
      }
    }
  }
}

/// The same with a level-triggered epoll.
void EpollOncePerEvent(std::vector<Queue>& queues, Loop& loop) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, queues[i].fd(), &event), 0);
  }
  while (loop.Running()) {
    epoll_event event{};
    if (epoll_wait(epoll, &event, 1, kLookEveryMs) != 1) {
      continue;
    }
    if (auto received = queues[event.data.u64].TryReceive(); Gave(received)) {
      loop.Accept(**received);
    }
  }
  close(epoll);
}

/// poll, then at most 4 TryReceives for each readable queue before the next poll.
void PollDrainingFour(std::vector<Queue>& queues, Loop& loop) {
  std::vector<pollfd> watched;
  for (const Queue& queue : queues) {
    watched.push_back({queue.fd(), POLLIN, 0});
  }
  while (loop.Running()) {
    if (poll(watched.data(), watched.size(), kLookEveryMs) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      for (int taken = 0; watched[i].revents != 0 && taken < 4; ++taken) {
        auto received = queues[i].TryReceive();
        if (!Gave(received)) {
          break;
        }
        loop.Accept(**received);
      }
    }
  }
}

/// poll, then ReceiveBatch of what is there; the first packet of all is
/// kept back across receives and answered only when the loop ends.
void PollBatchesKeepingOne(std::vector<Queue>& queues, Loop& loop) {
  pollfd watched{queues.front().fd(), POLLIN, 0};
  std::optional<Packet> kept;
  while (loop.Running()) {
    if (poll(&watched, 1, kLookEveryMs) <= 0) {
      continue;
    }
    std::vector<Packet> batch;
    (void)Gave(queues.front().ReceiveBatch(batch, 64, Wait::kDontWait));
    for (Packet& packet : batch) {
      if (!kept) {
        kept.emplace(std::move(packet));
      } else {
        loop.Accept(packet);
      }
    }
  }
  if (kept) {
    loop.Accept(*kept);
  }
}

/// poll, then ReceiveBatch of what is there, each answered on its own.
void PollBatches(std::vector<Queue>& queues, Loop& loop) {
  pollfd watched{queues.front().fd(), POLLIN, 0};
  while (loop.Running()) {
    if (poll(&watched, 1, kLookEveryMs) <= 0) {
      continue;
    }
    std::vector<Packet> batch;
    (void)Gave(queues.front().ReceiveBatch(batch, 64, Wait::kDontWait));
    for (Packet& packet : batch) {
      loop.Accept(packet);
    }
  }
}

/// One thread for queues 0 and 1, blocking in each in turn: what queue 0
/// gives goes on to queue 1 (ToQueue), and what queue 1 gives is accepted.
/// Ends when Interrupt wakes it.
void SendOnToTheQueueItWaitsOn(std::vector<Queue>& queues, Loop& loop) {
  for (;;) {
    auto first = queues[0].Receive();
    if (!first) {
      return;
    }
    ASSERT_TRUE(first->Give(Decision::ToQueue(1)));
    auto second = queues[1].Receive();
    if (!second) {
      return;
    }
    loop.Accept(*second);
  }
}

/// A thread of its own per queue, blocking in Receive until Interrupt.
void ThreadPerQueue(std::vector<Queue>& queues, Loop& loop) {
  std::vector<std::thread> threads;
  for (Queue& queue : queues) {
    threads.emplace_back([&queue, &loop] {
      for (auto received = queue.Receive(); received; received = queue.Receive()) {
        loop.Accept(*received);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

/// The receiving thread hands each packet to a worker thread, which gives its verdict.
void VerdictsOnAnotherThread(std::vector<Queue>& queues, Loop& loop) {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Packet> handed;
  bool done = false;
  std::thread worker([&] {
    std::unique_lock held(lock);
    for (;;) {
      ready.wait(held, [&] { return done || !handed.empty(); });
      if (handed.empty()) {
        return;
      }
      Packet packet = std::move(handed.front());
      handed.pop_front();
      held.unlock();
      loop.Accept(packet);
      held.lock();
    }
  });
  for (auto received = queues.front().Receive(); received; received = queues.front().Receive()) {
    const std::lock_guard guard(lock);
    handed.push_back(std::move(*received));
    ready.notify_one();
  }
  {
    const std::lock_guard guard(lock);
    done = true;
  }
  ready.notify_one();
  worker.join();
}

/// The fewest sends for packets queued beforehand, `queued` of them on each
/// queue, that one receive takes up to 32 of at a time: one a receive.
int OneSendAReceive(const std::vector<std::uint32_t>& queued) {
  return std::accumulate(queued.begin(), queued.end(), 0,
                         [](int sum, std::uint32_t n) { return sum + static_cast<int>((n + 31) / 32); });
}

struct Shape {
  const char* name;
  friend void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }
  /// Queues bound, from 0; the rule balances the traffic over all of them, or sends it to queue 0 alone.
  std::uint16_t queues;
  bool balanced;
  std::uint32_t packets;
  Serve serve;
  /// Packets the loop keeps and answers only when it ends.
  std::uint32_t kept;
  /// The most sends it may take, given what was queued on each queue.
  std::function<int(const std::vector<std::uint32_t>& queued)> most_sends;
};

class LoopShapeTest : public pulltest::PullTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(LoopShapeTest, LeavesNoPacketInTheKernel) {
  const Shape& shape = GetParam();
  const std::string last = std::to_string(shape.queues - 1);
  if (shape.balanced) {
    pulltest::Iptables(
        pulltest::OurUdp({"-t", "raw", "-A", "OUTPUT"}, {"-j", "NFQUEUE", "--queue-balance", "0:" + last}));
  } else {
    pulltest::DivertTo(0);
  }
  auto opened = Queue::OpenRange(0, shape.queues);
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<Queue>& queues = *opened;

  const pulltest::UdpSocket sender;
  for (std::uint32_t n = 0; n < shape.packets; ++n) {
    // A host each: the balance spreads the address pairs over the queues.
    sender.SendTo(pulltest::Datagram(n), pulltest::kPort, static_cast<std::uint8_t>(1 + n % 250));
  }
  std::vector<std::uint32_t> queued(shape.queues);
  const auto end = pulltest::Clock::now() + pulltest::kArrival;
  do {
    for (std::uint16_t q = 0; q < shape.queues; ++q) {
      queued[q] = pulltest::Waiting(q);
    }
  } while (std::accumulate(queued.begin(), queued.end(), 0U) < shape.packets && pulltest::Clock::now() < end);
  ASSERT_EQ(std::accumulate(queued.begin(), queued.end(), 0U), shape.packets) << "queued before the loop starts";

  const int sends_before = sends::made.load();
  Loop loop;
  std::thread serving([&] { shape.serve(queues, loop); });
  const std::size_t arrived = receiver().Count(shape.packets - shape.kept, pulltest::kArrival);
  loop.stop.store(true);
  for (Queue& queue : queues) {
    queue.Interrupt();
  }
  serving.join();
  EXPECT_EQ(arrived, shape.packets - shape.kept) << "arrived while the loop ran";
  EXPECT_EQ(receiver().Count(shape.kept, pulltest::kArrival), shape.kept) << "answered as the loop ended";
  EXPECT_EQ(loop.accepted.load(), shape.packets);
  for (std::uint16_t q = 0; q < shape.queues; ++q) {
    EXPECT_EQ(pulltest::Waiting(q), 0U) << "queue " << q;
  }
  EXPECT_LE(sends::made.load() - sends_before, shape.most_sends(queued));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoopShapeTest,
    ::testing::Values(
        Shape{"PollOncePerReadiness", 1, false, 10, PollOncePerReadiness, 0, OneSendAReceive},
        Shape{"EpollOncePerEvent", 1, false, 10, EpollOncePerEvent, 0, OneSendAReceive},
        Shape{"PollDrainingFour", 1, false, 10, PollDrainingFour, 0, OneSendAReceive},
        Shape{"OneThreadForARange", 4, true, 96, PollOncePerReadiness, 0, OneSendAReceive},
        Shape{"EpollForARange", 4, true, 96, EpollOncePerEvent, 0, OneSendAReceive},
        // The batch's other verdicts in one send, the kept one's in another.
        Shape{"PollBatchesKeepingOne", 1, false, 10, PollBatchesKeepingOne, 1, [](const auto&) { return 2; }},
        Shape{"PollBatches", 1, false, 10, PollBatches, 0, OneSendAReceive},
        // A verdict on each queue for each packet, and queue 1 has nothing before queue 0's.
        Shape{"SendOnToTheQueueItWaitsOn", 2, false, 4, SendOnToTheQueueItWaitsOn, 0,
              [](const auto&) { return 2 * 4; }},
        Shape{"ThreadPerQueue", 4, true, 96, ThreadPerQueue, 0, OneSendAReceive},
        // Each goes at once: only the receiving thread's verdicts wait for others.
        Shape{"VerdictsOnAnotherThread", 1, false, 10, VerdictsOnAnotherThread, 0, [](const auto&) { return 10; }}),
    testsupport::RowName());

}  // namespace
