// Soak: rounds of mixed loopback traffic through queues 0, 1 and 2 at once,
// 20-byte to 64 KiB packets over IPv4 and IPv6, UDP, ICMP echo and TCP,
// paced and in bursts, several flows at a time. Packets come from the
// network and the daemon holds CAP_NET_ADMIN: nothing may crash it, stall a
// queue, leak memory or leave a packet without its verdict. Afterwards every
// packet the kernel queued is accounted for.
//
// The short form runs with the suite. The long one ("a few million
// packets") runs only when NFQUEUE_SOAK_PACKETS names how many packets the
// kernel is to queue over the soak (scripts/soak.sh sets it).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tins/pdu.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/nfqueue/worker.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/kernel_stats.h"
#include "netfilter/nfqueue.h"
#include "netfilter/queue.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/subprocess.h"
#include "tools/traffic/traffic.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::KernelQueue;
using traffic::Family;
using traffic::Flow;
using traffic::Kind;
using traffic::Tally;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kQueues = 3;
constexpr std::uint32_t kMaxPacketsInQueue = 100;
constexpr std::uint32_t kPacketSize = 0xFFFF;

// --- Diversions ---------------------------------------------------------------

/// Loopback traffic matched on its way out (OUTPUT, where it is diverted to
/// `queue`) and again on its way in (INPUT, where it is only counted): every
/// packet that comes in was accepted, so the INPUT count is what the kernel
/// saw accepted. The matches are disjoint, so each packet is counted once.
struct Diversion {
  const char* tool;
  std::vector<std::string> match;
  std::uint32_t queue;
};

// Port ranges: UDP to queue 0 and to queue 2; TCP with the listener's
// segments and the client's on different queues, because the kernel answers
// a segment while the worker is still inside its accept verdict and on the
// same queue the answer would find the worker busy.
constexpr std::uint16_t kUdpQueue0 = 5000;
constexpr std::uint16_t kUdpQueue2 = 5100;
constexpr std::uint16_t kTcp = 6000;

std::string Range(std::uint16_t base) { return std::to_string(base) + ":" + std::to_string(base + 99); }

std::vector<Diversion> Diversions() {
  std::vector<Diversion> all;
  for (const char* tool : {"iptables", "ip6tables"}) {
    const bool v4 = std::string(tool) == "iptables";
    const std::string icmp = v4 ? "icmp" : "ipv6-icmp";
    const std::string type = v4 ? "--icmp-type" : "--icmpv6-type";
    all.push_back({tool, {"-p", "udp", "--dport", Range(kUdpQueue0)}, 0});
    all.push_back({tool, {"-p", icmp, type, "echo-request"}, 1});
    all.push_back({tool, {"-p", "tcp", "--dport", Range(kTcp)}, 1});
    all.push_back({tool, {"-p", icmp, type, "echo-reply"}, 2});
    all.push_back({tool, {"-p", "tcp", "--sport", Range(kTcp)}, 2});
    all.push_back({tool, {"-p", "udp", "--dport", Range(kUdpQueue2)}, 2});
  }
  return all;
}

std::string Tag(std::uint32_t queue) { return "soak-q" + std::to_string(queue); }

void Divert(const Diversion& d) {
  std::vector<std::string> out{d.tool, "-A", "OUTPUT", "-o", "lo"};
  out.insert(out.end(), d.match.begin(), d.match.end());
  out.insert(out.end(),
             {"-m", "comment", "--comment", Tag(d.queue), "-j", "NFQUEUE", "--queue-num", std::to_string(d.queue)});
  testsupport::MustRun(out);
  std::vector<std::string> in{d.tool, "-A", "INPUT", "-i", "lo"};
  in.insert(in.end(), d.match.begin(), d.match.end());
  in.insert(in.end(), {"-m", "comment", "--comment", Tag(d.queue)});
  testsupport::MustRun(in);
}

/// Stops (or, with `on` false, resumes) every loopback packet before the
/// diversions, so that nothing new is queued: TCP keeps retransmitting from
/// closed sockets long after a flow ends, and the accounting needs a moment
/// when nothing moves.
void HoldTraffic(bool on) {
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (on) {
      testsupport::MustRun({tool, "-I", "OUTPUT", "1", "-o", "lo", "-j", "DROP"});
    } else {
      testsupport::MustRun({tool, "-D", "OUTPUT", "-o", "lo", "-j", "DROP"});
    }
  }
}

using PerQueue = std::array<std::uint64_t, kQueues>;

/// Packets counted by `chain`'s rules tagged for each queue, IPv4 and IPv6 together.
PerQueue RulePackets(const std::string& chain) {
  PerQueue sums{};
  for (const char* tool : {"iptables", "ip6tables"}) {
    const testsupport::Outcome listed = testsupport::Run({tool, "-L", chain, "-v", "-x", "-n"});
    EXPECT_EQ(listed.exit_code, 0) << tool << " -L " << chain << ": " << listed.err;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      for (std::uint32_t q = 0; q < kQueues; ++q) {
        if (line.find("/* " + Tag(q) + " */") == std::string::npos) {
          continue;
        }
        std::istringstream fields(line);
        std::uint64_t packets = 0;
        if (fields >> packets) {
          sums[q] += packets;
        }
      }
    }
  }
  return sums;
}

// --- The traffic ----------------------------------------------------------------

/// How long any flow of a round may take; it bounds the round.
constexpr milliseconds kFlowTimeout{6000};

Flow Udp(Family family, std::uint16_t port, std::size_t size, std::uint64_t count, std::chrono::microseconds gap) {
  return Flow{.kind = Kind::kUdp,
              .family = family,
              .port = port,
              .count = count,
              .size = size,
              .gap = gap,
              .linger = milliseconds(300),
              .timeout = kFlowTimeout};
}

Flow Ping(Family family, std::size_t size, std::uint64_t count, std::chrono::microseconds gap) {
  return Flow{.kind = Kind::kPing,
              .family = family,
              .count = count,
              .size = size,
              .gap = gap,
              .linger = milliseconds(300),
              .timeout = kFlowTimeout};
}

Flow Tcp(Family family, std::uint16_t port, std::size_t write, std::uint64_t bytes) {
  return Flow{
      .kind = Kind::kTcp, .family = family, .port = port, .size = write, .bytes = bytes, .timeout = kFlowTimeout};
}

/// One round's flows, run at once, each on a sender thread of its own: on
/// each queue paced flows (by the clock, or each packet after the one before
/// arrived) beside bursts sent as fast as the socket takes them, which the
/// kernel's 100-packet queue and the one worker cannot keep up with. The
/// largest IPv6 datagram is left out: past the loopback MTU it goes in
/// fragments, which INPUT would count one by one.
std::vector<Flow> RoundFlows() {
  using std::chrono::microseconds;
  const auto v4 = Family::kIPv4;
  const auto v6 = Family::kIPv6;
  const std::size_t largest_v4 = traffic::MaxPayload(Kind::kUdp, v4);
  Flow lockstep = Udp(v6, kUdpQueue0 + 3, 65000, 400, microseconds(1000));
  lockstep.await_each = milliseconds(20);
  return {
      // Queue 0: UDP.
      Udp(v4, kUdpQueue0 + 0, 20, 8000, microseconds(250)),
      Udp(v6, kUdpQueue0 + 1, 1400, 6000, microseconds(333)),
      Udp(v4, kUdpQueue0 + 2, 64, 20000, microseconds(0)),
      lockstep,
      Udp(v4, kUdpQueue0 + 4, largest_v4, 600, microseconds(0)),
      // Queue 1 takes echo requests and the client's segments, queue 2 the replies and the listener's.
      Ping(v4, 20, 4000, microseconds(500)),
      Ping(v6, 9000, 2000, microseconds(1000)),
      Ping(v4, 1000, 4000, microseconds(0)),
      Ping(v6, 32000, 300, microseconds(0)),
      Tcp(v4, kTcp + 0, 16384, 4 << 20),
      Tcp(v6, kTcp + 1, 1400, 1 << 20),
      // Queue 2: UDP as well.
      Udp(v6, kUdpQueue2 + 0, 200, 20000, microseconds(0)),
      Udp(v4, kUdpQueue2 + 1, 4000, 8000, microseconds(250)),
  };
}

std::string Describe(const Flow& flow) {
  return std::string(traffic::Name(flow.kind)) + " " + std::string(traffic::Name(flow.family)) + " size " +
         std::to_string(flow.size) + (flow.kind != Kind::kTcp && flow.gap.count() == 0 ? " burst" : "");
}

/// What each flow of the rounds sent and got back, summed over the rounds.
struct FlowTotals {
  struct Sum {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    /// Rounds in which the flow ran out of time.
    int timed_out = 0;
  };
  std::vector<Flow> flows = RoundFlows();
  std::vector<Sum> sums = std::vector<Sum>(flows.size());

  /// Datagrams and echo requests sent (TCP counts bytes, not packets).
  [[nodiscard]] std::uint64_t Packets() const {
    std::uint64_t packets = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      packets += flows[i].kind == Kind::kTcp ? 0 : sums[i].sent;
    }
    return packets;
  }

  void Print() const {
    std::cout << "flows, summed over the rounds (TCP in bytes):\n";
    for (std::size_t i = 0; i < flows.size(); ++i) {
      std::cout << "  " << Describe(flows[i]) << ": sent=" << sums[i].sent << " received=" << sums[i].received
                << " timed_out_rounds=" << sums[i].timed_out << "\n";
    }
  }
};

/// Runs one round and checks that each flow ran and that whatever arrived
/// arrived as it was sent: a verdict never rewrites a packet. How much
/// arrived is not checked: bursts are meant to overflow the queues.
void RunRound(FlowTotals& totals) {
  std::vector<std::future<Tally>> running;
  for (const Flow& flow : totals.flows) {
    running.push_back(std::async(std::launch::async, [flow] { return traffic::Run(flow); }));
  }
  for (std::size_t i = 0; i < totals.flows.size(); ++i) {
    const Tally tally = running[i].get();
    SCOPED_TRACE(Describe(totals.flows[i]));
    EXPECT_TRUE(tally.error.empty()) << tally.error;
    // A TCP connection whose SYN or SYN-ACK keeps meeting a busy worker may not be set up within the round.
    if (totals.flows[i].kind != Kind::kTcp) {
      EXPECT_GT(tally.sent, 0U) << traffic::Format(tally);
    }
    EXPECT_EQ(tally.corrupt, 0U) << traffic::Format(tally);
    EXPECT_EQ(tally.duplicates, 0U) << traffic::Format(tally);
    totals.sums[i].sent += tally.sent;
    totals.sums[i].received += tally.received;
    totals.sums[i].timed_out += tally.timed_out ? 1 : 0;
  }
}

// --- Readings -------------------------------------------------------------------

std::array<KernelQueue, kQueues> Queues() { return testsupport::ReadDaemonQueues(); }

std::array<KernelQueue, kQueues> Settled() { return testsupport::SettledDaemonQueues(seconds(10)); }

/// Checks that no packet waits for a verdict.
void ExpectNothingWaiting(const std::array<KernelQueue, kQueues>& rows) {
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    EXPECT_EQ(rows[q].queue_total, 0U) << "queue " << q << ": packets left without a verdict";
  }
}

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

// --- Length -----------------------------------------------------------------------

/// How long a soak runs: the short one a fixed number of rounds, the long
/// one until the kernel has queued `packets` packets, within `limit`.
struct Length {
  const char* name;
  std::uint64_t packets = 0;
  int rounds = 0;
  std::chrono::minutes limit{0};

  /// Whether another round is due after `rounds_done`, with `queued` queued so far since `start`.
  [[nodiscard]] bool More(int rounds_done, std::uint64_t queued, Clock::time_point start) const {
    if (packets == 0) {
      return rounds_done < rounds;
    }
    return queued < packets && Clock::now() - start < limit;
  }
};

constexpr Length kShort{.name = "Short", .rounds = 3};

/// The long soak, when NFQUEUE_SOAK_PACKETS asks for it; GTEST_SKIP otherwise.
std::optional<Length> LongLength() {
  const char* asked = std::getenv("NFQUEUE_SOAK_PACKETS");
  if (asked == nullptr || *asked == '\0') {
    return std::nullopt;
  }
  const std::uint64_t packets = std::strtoull(asked, nullptr, 10);
  if (packets == 0) {
    ADD_FAILURE() << "NFQUEUE_SOAK_PACKETS must be a positive number, not '" << asked << "'";
    return std::nullopt;
  }
  // The kernel queues some 10k packets a second of this mix here; half that
  // rate, and five minutes more, is room enough. A soak cut short fails.
  const auto limit = std::chrono::duration_cast<std::chrono::minutes>(seconds(300 + packets / 5000));
  return Length{.name = "Long", .packets = packets, .limit = limit};
}

/// The length a test case runs for, or nullopt when it is to be skipped.
std::optional<Length> LengthOf(const std::string& param) {
  if (param == kShort.name) {
    return kShort;
  }
  return LongLength();
}

std::uint64_t Sum(const std::array<KernelQueue, kQueues>& rows) {
  std::uint64_t sum = 0;
  for (const KernelQueue& row : rows) {
    sum += row.id_sequence;
  }
  return sum;
}

/// Paced traffic that, after the soak, shows a queue still receiving and
/// its worker still accepting: each packet only after the one before
/// arrived, plus 5 ms, as receive_test does. UDP for queues 0 and 2, echo
/// requests for queue 1 (their replies add to queue 2).
Flow ProbeFor(std::uint32_t queue) {
  Flow flow = queue == 1 ? Ping(Family::kIPv6, 56, 100, std::chrono::microseconds(5000))
                         : Udp(queue == 0 ? Family::kIPv4 : Family::kIPv6,
                               static_cast<std::uint16_t>((queue == 0 ? kUdpQueue0 : kUdpQueue2) + 50), 200, 100,
                               std::chrono::microseconds(5000));
  flow.await_each = milliseconds(200);
  return flow;
}

/// A worker that is not back in time (a verdict call or a wake-up delayed
/// past the 5 ms gap on a loaded machine) costs a probe packet now and then;
/// a queue that stopped receiving or a worker that stopped accepting loses
/// all of them.
std::uint64_t ProbeLossBudget(std::uint64_t sent) { return sent / 20; }

/// Runs a probe on every queue at once; gives their tallies.
std::array<Tally, kQueues> RunProbes() {
  std::array<std::future<Tally>, kQueues> running;
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    running[q] = std::async(std::launch::async, [q] { return traffic::Run(ProbeFor(q)); });
  }
  std::array<Tally, kQueues> tallies;
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    tallies[q] = running[q].get();
    SCOPED_TRACE("probe of queue " + std::to_string(q));
    EXPECT_TRUE(tallies[q].error.empty()) << tallies[q].error;
    EXPECT_GE(tallies[q].received + ProbeLossBudget(tallies[q].sent), tallies[q].sent)
        << "the queue no longer passes paced traffic: " << traffic::Format(tallies[q]);
  }
  return tallies;
}

void PrintRow(const std::vector<std::string>& cells) {
  std::string line;
  for (const std::string& cell : cells) {
    std::string padded = cell;
    if (padded.size() < 11) {
      padded.insert(0, 11 - padded.size(), ' ');
    }
    line += padded + " ";
  }
  std::cout << line << "\n";
}

// --- In-process queues --------------------------------------------------------

/// The daemon's packet path, assembled in the test process: queues 0, 1 and
/// 2 as NewNFQueue makes them, each with its worker, so that the queues'
/// counters can be read.
class InProcessSoakTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(InProcessSoakTest, AccountsForEveryQueuedPacket) {
  const std::optional<Length> length = LengthOf(GetParam());
  if (!length) {
    GTEST_SKIP() << "set NFQUEUE_SOAK_PACKETS to run the long soak (scripts/soak.sh)";
  }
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
    while (length->More(rounds, Sum(Queues()), start)) {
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

    std::cout << "soak " << length->name << " (in-process queues): " << rounds << " rounds in " << soak_seconds
              << " s, " << totals.Packets() << " datagrams and echo requests sent, " << Sum(rows)
              << " packets queued\n";
    totals.Print();
    EXPECT_GE(Sum(rows), length->packets) << "the soak ran out of time";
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

INSTANTIATE_TEST_SUITE_P(Soak, InProcessSoakTest, ::testing::Values(std::string(kShort.name), std::string("Long")),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// --- The daemon ---------------------------------------------------------------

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

class DaemonSoakTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DaemonSoakTest, StaysUpWithinItsMemoryAndLeavesNothingQueued) {
  const std::optional<Length> length = LengthOf(GetParam());
  if (!length) {
    GTEST_SKIP() << "set NFQUEUE_SOAK_PACKETS to run the long soak (scripts/soak.sh)";
  }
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
  while (length->More(rounds, Sum(Queues()), start)) {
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

  std::cout << "soak " << length->name << " (daemon): " << rounds << " rounds in " << soak_seconds << " s, "
            << totals.Packets() << " datagrams and echo requests sent, " << Sum(rows) << " packets queued\n";
  totals.Print();
  EXPECT_GE(Sum(rows), length->packets) << "the soak ran out of time";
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

INSTANTIATE_TEST_SUITE_P(Soak, DaemonSoakTest, ::testing::Values(std::string(kShort.name), std::string("Long")),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// --- The pull queue -------------------------------------------------------------

/// Queues 0, 1 and 2 as netfilter::Queue binds them, read by one thread each
/// and answered by a pool of others: every verdict kind but repeat, marks
/// and replaced payloads among them, some given a batch at a time. The
/// library drops nothing, so every datagram sent either arrives or was
/// dropped by a verdict; and the marks and replacements arrive as given.
namespace pullsoak {

constexpr std::uint16_t kBasePort = 7000;
/// Flows: each queue gets an IPv4 and an IPv6 one.
constexpr std::size_t kFlows = std::size_t{2} * kQueues;
constexpr std::uint32_t kMark = 5;
/// Datagrams a flow sends per round.
constexpr std::uint64_t kPerRound = 1500;
/// Datagrams a flow may have under way (sent, not yet arrived nor dropped):
/// well within the kernel queue and the sockets' buffers, so nothing is lost
/// for room and the accounting can be exact.
constexpr std::uint64_t kWindow = 64;
constexpr std::array<std::size_t, 7> kSizes{8, 20, 200, 1400, 4000, 9000, 16000};
/// Answering threads, besides the receiving one per queue.
constexpr int kAnswerers = 3;
/// Every this many received batches, the receiving thread answers the whole batch itself.
constexpr int kBatchEvery = 5;

std::uint16_t PortOf(std::size_t flow) { return static_cast<std::uint16_t>(kBasePort + flow); }
std::uint32_t QueueOf(std::size_t flow) { return static_cast<std::uint32_t>(flow % kQueues); }
bool IsV6(std::size_t flow) { return flow >= kQueues; }

/// A datagram of sequence number `seq`: the number, then bytes that follow from it.
std::vector<std::uint8_t> Datagram(std::uint64_t seq) {
  std::vector<std::uint8_t> bytes(kSizes[seq % kSizes.size()]);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = i < 8 ? static_cast<std::uint8_t>(seq >> (8 * i)) : static_cast<std::uint8_t>(seq + i);
  }
  return bytes;
}

std::uint64_t SeqOf(const std::vector<std::uint8_t>& data) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8 && i < data.size(); ++i) {
    seq |= std::uint64_t{data[i]} << (8 * i);
  }
  return seq;
}

/// A replaced datagram: the number kept, the rest inverted.
void Replace(std::vector<std::uint8_t>& data) {
  for (std::size_t i = 8; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(~data[i]);
  }
}

/// What one flow's consumers and receiver counted.
struct FlowCount {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> marked{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> arrived_replaced{0};
  std::atomic<std::uint64_t> corrupt{0};
};

std::array<FlowCount, kFlows>& Counts() {
  static std::array<FlowCount, kFlows> counts;
  return counts;
}

/// Starts the counts afresh: the rule counters they are held against are new in each namespace.
void ResetCounts() {
  for (FlowCount& c : Counts()) {
    for (std::atomic<std::uint64_t>* n :
         {&c.sent, &c.arrived, &c.dropped, &c.marked, &c.replaced, &c.arrived_replaced, &c.corrupt}) {
      n->store(0);
    }
  }
}

/// The flow a packet belongs to, from its destination port; kFlows when it is none of ours.
std::size_t FlowOf(const netfilter::Packet& packet) {
  const auto udp = packet.ip().UDP();
  if (!udp || udp->dport() < kBasePort || udp->dport() >= kBasePort + kFlows) {
    return kFlows;
  }
  return udp->dport() - kBasePort;
}

/// Answers one packet as its sequence number says.
void Answer(netfilter::Packet& packet) {
  using netfilter::Decision;
  const std::size_t flow = FlowOf(packet);
  if (flow == kFlows) {
    EXPECT_TRUE(packet.Accept().has_value());
    return;
  }
  FlowCount& count = Counts()[flow];
  const auto layers = packet.ip().Layers();
  const Tins::RawPDU* raw = layers ? layers->find_pdu<Tins::RawPDU>() : nullptr;
  const std::uint64_t seq = raw == nullptr ? 0 : SeqOf(raw->payload());
  netfilter::Status given;
  switch (seq % 5) {
    case 0:
      given = packet.Drop();
      count.dropped.fetch_add(1);
      break;
    case 1:
      given = packet.Accept();
      break;
    case 2:
      given = packet.Give(Decision::Accept().WithMark(kMark));
      count.marked.fetch_add(1);
      break;
    default: {
      const std::unique_ptr<Tins::PDU> copy(layers->clone());
      Replace(copy->rfind_pdu<Tins::RawPDU>().payload());
      Decision decision = seq % 5 == 3 ? Decision::Accept() : Decision::Accept().WithMark(kMark);
      if (seq % 5 == 4) {
        count.marked.fetch_add(1);
      }
      // Eight bytes are the number alone: replaced, they arrive as they were sent.
      count.replaced.fetch_add(raw->payload().size() > 8 ? 1 : 0);
      given = packet.Give(std::move(decision).WithPayload(*copy));
      break;
    }
  }
  EXPECT_TRUE(given.has_value()) << given.error().text();
}

/// Packets handed from the receiving threads to the answering ones.
class Work {
 public:
  void Put(std::vector<netfilter::Packet>& packets) {
    {
      const std::scoped_lock lock(mutex_);
      for (netfilter::Packet& p : packets) {
        queue_.push_back(std::move(p));
      }
    }
    packets.clear();
    ready_.notify_all();
  }
  /// The next packet, or nullopt once closed and empty.
  std::optional<netfilter::Packet> Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) {
      return std::nullopt;
    }
    std::optional<netfilter::Packet> packet(std::move(queue_.front()));
    queue_.pop_front();
    return packet;
  }
  void Close() {
    {
      const std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<netfilter::Packet> queue_;
  bool closed_ = false;
};

/// Receives from `queue` until `stop`, handing packets to `work` or, now and
/// then, answering a whole batch with one marked accept, or each of its
/// packets itself.
void ReceiveLoop(netfilter::Queue& queue, Work& work, const std::atomic<bool>& stop) {
  std::vector<netfilter::Packet> batch;
  int batches = 0;
  while (!stop.load()) {
    pollfd watched{queue.fd(), POLLIN, 0};
    if (poll(&watched, 1, 20) <= 0) {
      continue;
    }
    auto got = queue.ReceiveBatch(batch, 32, netfilter::Wait::kDontWait);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    if (batch.empty()) {
      continue;
    }
    if (++batches % kBatchEvery == 0) {
      for (const netfilter::Packet& p : batch) {
        const std::size_t flow = FlowOf(p);
        if (flow < kFlows) {
          Counts()[flow].marked.fetch_add(1);
        }
      }
      const netfilter::Status given = queue.GiveBatch(batch, netfilter::Decision::Accept().WithMark(kMark));
      EXPECT_TRUE(given.has_value()) << given.error().text();
      batch.clear();
    } else if (batches % kBatchEvery == 1) {
      // Answered here, packet by packet: the verdicts the receiving thread holds back to leave together.
      for (netfilter::Packet& p : batch) {
        Answer(p);
      }
      batch.clear();
    } else {
      work.Put(batch);
    }
  }
}

/// A UDP socket of `flow`'s family on loopback: bound to the flow's port to receive, else to any port.
int Socket(std::size_t flow, bool receiving) {
  const bool v6 = IsV6(flow);
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  const int room = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, receiving ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &room, sizeof room);
  if (!receiving) {
    return fd;
  }
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(PortOf(flow));
    address.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PortOf(flow));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  return fd;
}

/// Counts what arrives at `fd` for `flow` until `stop`, checking each datagram.
void ArrivalLoop(int fd, std::size_t flow, const std::atomic<bool>& stop) {
  FlowCount& count = Counts()[flow];
  std::vector<std::uint8_t> buffer(0xFFFF);
  while (!stop.load()) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 20) <= 0) {
      continue;
    }
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
      continue;
    }
    const std::vector<std::uint8_t> data(buffer.begin(), buffer.begin() + got);
    std::vector<std::uint8_t> want = Datagram(SeqOf(data));
    if (data == want) {
      count.arrived.fetch_add(1);
      continue;
    }
    Replace(want);
    if (data == want) {
      count.arrived.fetch_add(1);
      count.arrived_replaced.fetch_add(1);
    } else {
      count.corrupt.fetch_add(1);
    }
  }
}

/// Sends `datagrams` on `flow`, never more than kWindow under way, within `limit`.
void SendFlow(std::size_t flow, std::uint64_t datagrams, milliseconds limit) {
  FlowCount& count = Counts()[flow];
  const int fd = Socket(flow, false);
  sockaddr_storage to{};
  socklen_t size = 0;
  if (IsV6(flow)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(PortOf(flow));
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(PortOf(flow));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  }
  const Clock::time_point end = Clock::now() + limit;
  const std::uint64_t first = count.sent.load();
  for (std::uint64_t seq = first; seq < first + datagrams && Clock::now() < end; ++seq) {
    while (count.sent.load() - count.arrived.load() - count.dropped.load() >= kWindow && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::vector<std::uint8_t> bytes = Datagram(seq);
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), size) ==
        static_cast<ssize_t>(bytes.size())) {
      count.sent.fetch_add(1);
    } else {
      ADD_FAILURE() << "flow " << flow << ": send failed: " << std::strerror(errno);
      break;
    }
  }
  close(fd);
}

/// Whether every datagram sent on every flow has arrived or been dropped.
bool AllSettled() {
  return std::ranges::all_of(Counts(), [](const FlowCount& c) {
    return c.arrived.load() + c.dropped.load() + c.corrupt.load() == c.sent.load();
  });
}

}  // namespace pullsoak

class PullQueueSoakTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PullQueueSoakTest, AccountsForEveryDatagram) {
  namespace ps = pullsoak;
  const std::optional<Length> length = LengthOf(GetParam());
  if (!length) {
    GTEST_SKIP() << "set NFQUEUE_SOAK_PACKETS to run the long soak (scripts/soak.sh)";
  }
  ps::ResetCounts();
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    const std::string tool = ps::IsV6(flow) ? "ip6tables" : "iptables";
    const std::string port = std::to_string(ps::PortOf(flow));
    testsupport::MustRun({tool, "-t", "raw", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", port, "-j", "NFQUEUE",
                          "--queue-num", std::to_string(ps::QueueOf(flow))});
    // Counts the marked arrivals.
    testsupport::MustRun({tool, "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", port, "-m", "mark", "--mark",
                          std::to_string(ps::kMark), "-m", "comment", "--comment", "pull-marked"});
  }
  netfilter::Options options;
  options.queue_length = 4096;
  auto opened = netfilter::Queue::OpenRange(0, kQueues, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::vector<netfilter::Queue>& queues = *opened;

  std::atomic<bool> stop_receiving{false};
  std::atomic<bool> stop_arrivals{false};
  ps::Work work;
  std::vector<std::thread> threads;
  for (netfilter::Queue& queue : queues) {
    threads.emplace_back([&] { ps::ReceiveLoop(queue, work, stop_receiving); });
  }
  for (int i = 0; i < ps::kAnswerers; ++i) {
    threads.emplace_back([&work] {
      while (std::optional<netfilter::Packet> packet = work.Take()) {
        ps::Answer(*packet);
      }
    });
  }
  std::array<int, ps::kFlows> receivers{};
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    receivers[flow] = ps::Socket(flow, true);
    threads.emplace_back([&, flow] { ps::ArrivalLoop(receivers[flow], flow, stop_arrivals); });
  }

  const Clock::time_point start = Clock::now();
  int rounds = 0;
  while (length->More(rounds, Sum(Queues()), start)) {
    std::vector<std::thread> senders;
    for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
      senders.emplace_back([flow] { ps::SendFlow(flow, ps::kPerRound, kFlowTimeout); });
    }
    for (std::thread& sender : senders) {
      sender.join();
    }
    ++rounds;
  }
  const Clock::time_point settle_end = Clock::now() + seconds(10);
  while (!ps::AllSettled() && Clock::now() < settle_end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto rows = Settled();
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  stop_receiving = true;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    threads[i].join();
  }
  work.Close();
  for (std::size_t i = queues.size(); i < queues.size() + ps::kAnswerers; ++i) {
    threads[i].join();
  }
  stop_arrivals = true;
  for (std::size_t i = queues.size() + ps::kAnswerers; i < threads.size(); ++i) {
    threads[i].join();
  }
  for (const int fd : receivers) {
    close(fd);
  }

  std::uint64_t marked_given = 0;
  std::uint64_t sent = 0;
  std::cout << "soak " << length->name << " (pull queues): " << rounds << " rounds in " << soak_seconds << " s\n";
  PrintRow({"flow", "sent", "arrived", "dropped", "marked", "replaced", "repl_arriv", "corrupt"});
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    const ps::FlowCount& c = ps::Counts()[flow];
    PrintRow({std::to_string(flow), std::to_string(c.sent), std::to_string(c.arrived), std::to_string(c.dropped),
              std::to_string(c.marked), std::to_string(c.replaced), std::to_string(c.arrived_replaced),
              std::to_string(c.corrupt)});
    SCOPED_TRACE("flow " + std::to_string(flow));
    EXPECT_EQ(c.corrupt.load(), 0U) << "datagrams arrived neither as sent nor as replaced";
    EXPECT_EQ(c.arrived.load() + c.dropped.load(), c.sent.load()) << "datagrams neither arrived nor dropped";
    EXPECT_EQ(c.arrived_replaced.load(), c.replaced.load()) << "replaced payloads that did not arrive as given";
    EXPECT_GT(c.dropped.load(), 0U);
    EXPECT_GT(c.replaced.load(), 0U);
    marked_given += c.marked.load();
    sent += c.sent.load();
  }
  EXPECT_GE(sent, length->packets) << "the soak ran out of time";
  EXPECT_GE(Sum(rows), length->packets) << "the soak ran out of time";
  std::uint64_t marked_seen = 0;
  for (const char* tool : {"iptables", "ip6tables"}) {
    const testsupport::Outcome listed = testsupport::Run({tool, "-L", "INPUT", "-v", "-x", "-n"});
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::uint64_t packets = 0;
      if (line.find("pull-marked") != std::string::npos && fields >> packets) {
        marked_seen += packets;
      }
    }
  }
  EXPECT_EQ(marked_seen, marked_given) << "marks given and marks seen by the INPUT rule differ";
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    SCOPED_TRACE("queue " + std::to_string(q));
    const netfilter::ReceiveStats s = queues[q].stats();
    EXPECT_EQ(rows[q].queue_total, 0U) << "packets left without a verdict";
    EXPECT_EQ(rows[q].queue_dropped + rows[q].user_dropped, 0U) << "the kernel lost packets for room";
    EXPECT_EQ(s.received, rows[q].id_sequence) << "queued packets the consumer never saw";
    EXPECT_EQ(s.released + s.refused + s.ignored + s.unsent, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Soak, PullQueueSoakTest, ::testing::Values(std::string(kShort.name), std::string("Long")),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

}  // namespace
