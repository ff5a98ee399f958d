// The daemon's packet path assembled in the test process, soaked (soak.h):
// queues 0, 1 and 2 as NewNFQueue makes them, each with its worker, so that
// the queues' counters can be read. Packets come from the network: nothing
// may stall a queue or leave a packet without its verdict, and every packet
// the kernel queued is accounted for, the library's counters against the
// kernel's table and the rules' counts.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/nfqueue/worker.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/nfqueue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/soak.h"
#include "tests/support/kernel_queue.h"
#include "tools/traffic/traffic.h"

namespace {

using soak::Clock;
using soak::Diversion;
using soak::Diversions;
using soak::Divert;
using soak::ExpectNothingWaiting;
using soak::FlowTotals;
using soak::HoldTraffic;
using soak::kQueues;
using soak::PerQueue;
using soak::PrintRow;
using soak::ProbeLossBudget;
using soak::Queues;
using soak::RulePackets;
using soak::RunProbes;
using soak::RunRound;
using soak::Settled;
using soak::Sum;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::KernelQueue;
using traffic::Tally;

constexpr std::uint32_t kMaxPacketsInQueue = 100;
constexpr std::uint32_t kPacketSize = 0xFFFF;

/// The daemon's packet path, assembled in the test process: queues 0, 1 and
/// 2 as NewNFQueue makes them, each with its worker, so that the queues'
/// counters can be read.
class InProcessSoakTest : public soak::SoakTest {};

TEST_P(InProcessSoakTest, AccountsForEveryQueuedPacket) {
  for (const Diversion& d : Diversions()) {
    ASSERT_NO_FATAL_FAILURE(Divert(d));
  }
  std::vector<netfilter::NFQueue> queues;
  for (std::uint16_t q = 0; q < kQueues; ++q) {
    auto made = netfilter::NewNFQueue(q, kMaxPacketsInQueue, kPacketSize);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    queues.push_back(std::move(made).value());
  }
  {
    // Declared after the queues: the workers stop before the queues close.
    std::vector<std::unique_ptr<nfqueue::Worker>> workers;
    for (std::size_t q = 0; q < queues.size(); ++q) {
      workers.push_back(std::make_unique<nfqueue::Worker>(queues[q].GetPackets(), static_cast<std::uint16_t>(q)));
    }

    const Clock::time_point start = Clock::now();
    int rounds = 0;
    FlowTotals totals;
    while (SoakLength().More(rounds, Sum(Queues()), start)) {
      SCOPED_TRACE("round " + std::to_string(rounds));
      RunRound(totals);
      ++rounds;
      ExpectNothingWaiting(Settled());
    }
    const double soak_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Afterwards each queue still receives, and its worker still accepts.
    std::array<netfilter::QueueStats, kQueues> before_probe;
    for (std::uint32_t q = 0; q < kQueues; ++q) {
      before_probe[q] = queues[q].stats();
    }
    const std::array<Tally, kQueues> probes = RunProbes();
    for (std::uint32_t q = 0; q < kQueues; ++q) {
      const netfilter::QueueStats now = queues[q].stats();
      SCOPED_TRACE("probe of queue " + std::to_string(q));
      EXPECT_GE(now.received - before_probe[q].received, probes[q].sent) << "the receive thread no longer receives";
      EXPECT_GE(now.delivered - before_probe[q].delivered + ProbeLossBudget(probes[q].sent), probes[q].sent)
          << "the worker no longer takes packets";
    }

    // The accounting, at a moment when nothing moves: every packet the kernel
    // gave an id reached the library or was dropped for a full socket (a
    // packet dropped for a full queue gets no id: queue_dropped is beside
    // it); every one received had one outcome; every one delivered was
    // accepted, and nothing else was.
    ASSERT_NO_FATAL_FAILURE(HoldTraffic(true));
    const auto rows = testsupport::SettledDaemonQueues(seconds(10), [&](const std::array<KernelQueue, kQueues>& r) {
      for (std::uint32_t q = 0; q < kQueues; ++q) {
        if (r[q].id_sequence != queues[q].stats().received + r[q].user_dropped) {
          return false;
        }
      }
      return true;
    });
    // Accepted packets reach INPUT from the softirq that follows the verdict: give it a moment.
    std::this_thread::sleep_for(milliseconds(100));
    const PerQueue accepted = RulePackets("INPUT");
    const PerQueue diverted = RulePackets("OUTPUT");

    std::cout << "soak " << SoakLength().name << " (in-process queues): " << rounds << " rounds in " << soak_seconds
              << " s, " << totals.Packets() << " datagrams and echo requests sent, " << Sum(rows)
              << " packets queued\n";
    totals.Print();
    EXPECT_GE(Sum(rows), SoakLength().packets) << "the soak ran out of time";
    PrintRow({"queue", "queued", "q_dropped", "u_dropped", "received", "delivered", "no_taker", "no_entry", "malformed",
              "ignored", "accepted", "rule_hits"});
    for (std::uint32_t q = 0; q < kQueues; ++q) {
      const netfilter::QueueStats s = queues[q].stats();
      const KernelQueue& k = rows[q];
      PrintRow({std::to_string(q), std::to_string(k.id_sequence), std::to_string(k.queue_dropped),
                std::to_string(k.user_dropped), std::to_string(s.received), std::to_string(s.delivered),
                std::to_string(s.dropped_no_taker), std::to_string(s.dropped_no_entry),
                std::to_string(s.dropped_malformed), std::to_string(s.ignored), std::to_string(accepted[q]),
                std::to_string(diverted[q])});

      SCOPED_TRACE("queue " + std::to_string(q));
      EXPECT_EQ(k.queue_total, 0U) << "packets left without a verdict";
      EXPECT_EQ(k.id_sequence, s.received + k.user_dropped) << "queued packets the library never saw";
      EXPECT_EQ(s.received, s.delivered + s.dropped_no_taker + s.dropped_no_entry + s.dropped_malformed);
      EXPECT_EQ(s.dropped_no_entry, 0U) << "the queue's own key was not found";
      EXPECT_EQ(s.dropped_malformed, 0U) << "the kernel's packets taken for malformed";
      EXPECT_EQ(s.ignored, 0U) << "kernel messages given no verdict";
      EXPECT_EQ(s.delivered, accepted[q]) << "accepted as the kernel saw it";
      EXPECT_GT(s.delivered, 0U);
      EXPECT_GT(s.dropped_no_taker, 0U) << "the bursts never found the worker busy";
    }
    ASSERT_NO_FATAL_FAILURE(HoldTraffic(false));
  }
  for (netfilter::NFQueue& queue : queues) {
    queue.Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Soak, InProcessSoakTest, soak::Lengths(), soak::LengthName);

}  // namespace
