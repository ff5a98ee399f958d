// The daemon soaked (soak.h): packets come from the network and it holds
// CAP_NET_ADMIN, so nothing may crash it, stall a queue, grow its memory or
// leave a packet without its verdict; afterwards it still echoes.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/kernel/soak.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/subprocess.h"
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

/// The resident set of process `pid` in KiB, or 0 when it cannot be read.
std::uint64_t RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

/// Growth of the daemon's resident set over the soak, past its size after a
/// first round. That round has touched what the daemon keeps for good: the
/// receive buffers (64 KiB each, written by the first large packet), the
/// thread stacks and the allocator's per-thread arenas at the size one 64
/// KiB packet copy per queue needs. After it the daemon holds at most a
/// packet or two per queue at any time, and the allocator reuses what they
/// freed, so a sound daemon stays within a few hundred KiB of it. A leak of
/// every packet's copy goes past the bound within the short soak's tens of
/// thousands of packets; one of a few bytes per packet within the long
/// soak's millions.
constexpr std::uint64_t kRssGrowthKiB = std::uint64_t{8} * 1024;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NFQUEUE_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(NFQUEUE_ADDRESS_SANITIZED)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif

class DaemonSoakTest : public soak::SoakTest {};

TEST_P(DaemonSoakTest, StaysUpWithinItsMemoryAndLeavesNothingQueued) {
  for (const Diversion& d : Diversions()) {
    ASSERT_NO_FATAL_FAILURE(Divert(d));
  }
  testsupport::Child daemon({NFQUEUE_BINARY});
  // The echo starts after the three queues are bound and their workers started.
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";
  const std::uint64_t rss_at_start = RssKiB(daemon.pid());

  const Clock::time_point start = Clock::now();
  int rounds = 0;
  FlowTotals totals;
  std::uint64_t rss_after_first = 0;
  std::uint64_t rss_peak = 0;
  while (SoakLength().More(rounds, Sum(Queues()), start)) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    RunRound(totals);
    ++rounds;
    ExpectNothingWaiting(Settled());
    const std::uint64_t rss = RssKiB(daemon.pid());
    ASSERT_GT(rss, 0U) << "the daemon has gone";
    rss_after_first = rss_after_first == 0 ? rss : rss_after_first;
    rss_peak = std::max(rss_peak, rss);
  }
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const std::array<Tally, kQueues> probes = RunProbes();
  ASSERT_NO_FATAL_FAILURE(HoldTraffic(true));
  const auto rows = Settled();
  std::this_thread::sleep_for(milliseconds(100));
  const PerQueue accepted = RulePackets("INPUT");
  const std::uint64_t rss_at_end = RssKiB(daemon.pid());

  std::cout << "soak " << SoakLength().name << " (daemon): " << rounds << " rounds in " << soak_seconds << " s, "
            << totals.Packets() << " datagrams and echo requests sent, " << Sum(rows) << " packets queued\n";
  totals.Print();
  EXPECT_GE(Sum(rows), SoakLength().packets) << "the soak ran out of time";
  PrintRow({"queue", "queued", "q_dropped", "u_dropped", "accepted", "waiting"});
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    const KernelQueue& k = rows[q];
    PrintRow({std::to_string(q), std::to_string(k.id_sequence), std::to_string(k.queue_dropped),
              std::to_string(k.user_dropped), std::to_string(accepted[q]), std::to_string(k.queue_total)});
    SCOPED_TRACE("queue " + std::to_string(q));
    EXPECT_EQ(k.queue_total, 0U) << "packets left without a verdict";
    EXPECT_LE(accepted[q] + k.user_dropped, k.id_sequence) << "more accepted than queued";
  }
  std::cout << "daemon VmRSS: " << rss_at_start << " KiB at start, " << rss_after_first << " KiB after round 1, "
            << rss_peak << " KiB at most after a round, " << rss_at_end << " KiB at the end\n";
  // AddressSanitizer holds freed memory back in its quarantine (256 MiB), so
  // there memory grows with the traffic; its leak check stands in.
  if (!kAddressSanitized) {
    EXPECT_LE(rss_at_end, rss_after_first + kRssGrowthKiB) << "the daemon's memory grew over the soak";
    EXPECT_LE(rss_peak, rss_after_first + kRssGrowthKiB) << "the daemon's memory grew over the soak";
  }

  daemon.Write("alive\n");
  EXPECT_TRUE(daemon.WaitForOutput("alive\n", seconds(10))) << "the daemon stopped echoing";
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.out, "ready\nalive\nEOF\n");
  EXPECT_EQ(outcome.err, "") << "a receive loop ended";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.signal, 0);
  ASSERT_NO_FATAL_FAILURE(HoldTraffic(false));
}

INSTANTIATE_TEST_SUITE_P(Soak, DaemonSoakTest, soak::Lengths(), soak::LengthName);

}  // namespace
