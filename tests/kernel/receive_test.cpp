// The daemon on the real kernel queues: loopback traffic diverted to queues
// 0, 1 and 2 comes through it, each queued packet gets its verdict, and the
// daemon outlives a flood.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/paced_traffic.h"
#include "tests/support/row_name.h"
#include "tests/support/subprocess.h"
#include "tools/traffic/traffic.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ExpectAccepted;
using testsupport::kAwaitEach;
using testsupport::KernelQueue;
using testsupport::kPacedGap;
using testsupport::PacedUdp;
using traffic::Family;
using traffic::Flow;
using traffic::Kind;
using traffic::Tally;

constexpr std::uint32_t kQueues = 3;
using Counts = std::array<std::uint32_t, kQueues>;

/// A diversion of OUTPUT traffic on loopback: the tool (iptables or
/// ip6tables), the match, and the queue it goes to.
struct Rule {
  const char* tool;
  std::vector<std::string> match;
  std::uint32_t queue;
};

Rule Udp4(std::uint16_t port, std::uint32_t queue) {
  return {"iptables", {"-p", "udp", "--dport", std::to_string(port)}, queue};
}
Rule Udp6(std::uint16_t port, std::uint32_t queue) {
  return {"ip6tables", {"-p", "udp", "--dport", std::to_string(port)}, queue};
}

/// Runs `flows` at once, each on a thread of its own (in this namespace).
std::vector<Tally> RunTogether(const std::vector<Flow>& flows) {
  std::vector<std::future<Tally>> running;
  for (const Flow& flow : flows) {
    running.push_back(std::async(std::launch::async, [flow] { return traffic::Run(flow); }));
  }
  std::vector<Tally> tallies;
  for (auto& r : running) {
    tallies.push_back(r.get());
  }
  return tallies;
}

/// The daemon, started in this test's namespace with its standard input kept
/// open, and set up by the time the fixture is.
class ReceiveTest : public testsupport::NetnsTest {
 protected:
  void SetUpInNamespace() override {
    daemon_.emplace(std::vector<std::string>{NFQUEUE_BINARY});
    // The echo starts after all three queues are bound and their workers started.
    daemon_->Write("ready\n");
    ASSERT_TRUE(daemon_->WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";
  }

  // Every case ends by checking that the daemon still runs and has reported
  // nothing: a receive loop that ended would have written to standard error.
  void TearDown() override {
    if (!daemon_) {
      return;
    }
    daemon_->Write("alive\n");
    EXPECT_TRUE(daemon_->WaitForOutput("alive\n", seconds(10))) << "the daemon stopped echoing";
    daemon_->CloseInput();
    const testsupport::Outcome outcome = daemon_->Wait(seconds(10));
    EXPECT_EQ(outcome.out, "ready\nalive\nEOF\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_FALSE(outcome.timed_out);
  }

  /// Adds `rule` to OUTPUT, for loopback traffic only.
  static void Divert(const Rule& rule) {
    std::vector<std::string> argv{rule.tool, "-A", "OUTPUT", "-o", "lo"};
    argv.insert(argv.end(), rule.match.begin(), rule.match.end());
    argv.insert(argv.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(rule.queue)});
    testsupport::MustRun(argv);
  }

  /// Checks that, since `before`, queue q had `queued[q]` packets (up to
  /// `missing[q]` fewer), all of them handed to the daemon and none left waiting.
  static void ExpectQueued(const std::array<KernelQueue, kQueues>& before, const Counts& queued,
                           const Counts& missing = {}) {
    const auto after = testsupport::SettledDaemonQueues(seconds(5));
    for (std::uint32_t q = 0; q < kQueues; ++q) {
      SCOPED_TRACE("queue " + std::to_string(q));
      const std::uint32_t got = after[q].id_sequence - before[q].id_sequence;
      EXPECT_LE(got, queued[q]);
      EXPECT_GE(got + missing[q], queued[q]);
      EXPECT_EQ(after[q].queue_total, 0U);
      EXPECT_EQ(after[q].queue_dropped, before[q].queue_dropped);
      EXPECT_EQ(after[q].user_dropped, before[q].user_dropped);
    }
  }

  std::optional<testsupport::Child> daemon_;
};

/// Paced traffic whose every packet goes through a queue, and how many each queue sees.
struct PacedCase {
  const char* name;
  std::vector<Rule> rules;
  std::vector<Flow> flows;  ///< run at once
  Counts queued;
  /// How many fewer a queue may see: echo replies to requests that met a busy worker.
  Counts missing = {};
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class PacedTrafficTest : public ReceiveTest, public ::testing::WithParamInterface<PacedCase> {};

// Paced packets are accepted: what the senders sent arrived, and the kernel
// queued each one exactly once and has none left waiting.
TEST_P(PacedTrafficTest, IsAccepted) {
  const PacedCase& c = GetParam();
  for (const Rule& rule : c.rules) {
    ASSERT_NO_FATAL_FAILURE(Divert(rule));
  }
  const auto before = testsupport::ReadDaemonQueues();
  const std::vector<Tally> tallies = RunTogether(c.flows);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    SCOPED_TRACE("flow " + std::to_string(i));
    ExpectAccepted(tallies[i], c.flows[i].count);
    RecordProperty("flow_" + std::to_string(i), traffic::Format(tallies[i]));
  }
  ExpectQueued(before, c.queued, c.missing);
}

Flow PacedPing(Family family) {
  return Flow{
      .kind = Kind::kPing, .family = family, .count = 200, .size = 56, .gap = kPacedGap, .await_each = kAwaitEach};
}

INSTANTIATE_TEST_SUITE_P(ReceiveTest, PacedTrafficTest,
                         ::testing::Values(
                             // Three queues busy at once: each has a worker of its own.
                             PacedCase{"udp_ipv4_to_every_queue_at_once",
                                       {Udp4(5000, 0), Udp4(5001, 1), Udp4(5002, 2)},
                                       {PacedUdp(Family::kIPv4, 5000), PacedUdp(Family::kIPv4, 5001),
                                        PacedUdp(Family::kIPv4, 5002)},
                                       {300, 300, 300}},
                             PacedCase{"udp_ipv6", {Udp6(5000, 1)}, {PacedUdp(Family::kIPv6, 5000)}, {0, 300, 0}},
                             // Requests and the kernel's replies go to different queues, as a
                             // reply can reach the queue while the worker is still giving the
                             // request its verdict.
                             PacedCase{"icmp_echo_ipv4",
                                       {{"iptables", {"-p", "icmp", "--icmp-type", "echo-request"}, 0},
                                        {"iptables", {"-p", "icmp", "--icmp-type", "echo-reply"}, 2}},
                                       {PacedPing(Family::kIPv4)},
                                       {200, 0, 200},
                                       {0, 0, 4}},
                             PacedCase{"icmp_echo_ipv6",
                                       {{"ip6tables", {"-p", "ipv6-icmp", "--icmpv6-type", "echo-request"}, 1},
                                        {"ip6tables", {"-p", "ipv6-icmp", "--icmpv6-type", "echo-reply"}, 2}},
                                       {PacedPing(Family::kIPv6)},
                                       {0, 200, 200},
                                       {0, 0, 4}}),
                         testsupport::RowName());

// Datagrams far past 4096 bytes come through whole, up to the largest, which
// is longer than the kernel's copy range (65531): its copy is cut short but
// the verdict still lets the whole datagram through.
TEST_F(ReceiveTest, LargeDatagramsAreAccepted) {
  struct Case {
    const char* name;
    Family family;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"ipv4 30000", Family::kIPv4, 30000},
      {"ipv4 65000", Family::kIPv4, 65000},
      {"ipv4 largest", Family::kIPv4, traffic::MaxPayload(Kind::kUdp, Family::kIPv4)},
      {"ipv6 65000", Family::kIPv6, 65000},
  };
  ASSERT_NO_FATAL_FAILURE(Divert(Udp4(5000, 0)));
  ASSERT_NO_FATAL_FAILURE(Divert(Udp6(5000, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = testsupport::ReadDaemonQueues();
    Flow flow = PacedUdp(c.family, 5000, 100);
    flow.size = c.size;
    const Tally tally = traffic::Run(flow);
    ExpectAccepted(tally, flow.count);
    ExpectQueued(before, {100, 0, 0});
  }
}

// A TCP transfer through the queues, one per direction, carries every byte
// in order. Segments that meet a busy worker are dropped and sent again, so
// it is slower than plain loopback. The directions go to different queues
// because the kernel makes the answer to a segment (an ACK, a SYN-ACK) while
// the worker is still inside that segment's accept verdict call: on the same
// queue the answer often finds the worker busy and is dropped, retransmission
// timers back off, and a transfer can stall for tens of seconds.
TEST_F(ReceiveTest, TcpTransferThroughQueuesCompletes) {
  ASSERT_NO_FATAL_FAILURE(Divert({"iptables", {"-p", "tcp", "--dport", "6000"}, 1}));
  ASSERT_NO_FATAL_FAILURE(Divert({"iptables", {"-p", "tcp", "--sport", "6000"}, 2}));
  const auto before = testsupport::ReadDaemonQueues();
  const Flow flow{.kind = Kind::kTcp,
                  .family = Family::kIPv4,
                  .port = 6000,
                  .size = 16384,
                  .bytes = std::uint64_t{256} * 1024,
                  .timeout = milliseconds(60000)};
  const Tally tally = traffic::Run(flow);
  EXPECT_TRUE(tally.connected) << traffic::Format(tally);
  EXPECT_TRUE(tally.complete()) << traffic::Format(tally);
  RecordProperty("tally", traffic::Format(tally));
  const auto after = testsupport::SettledDaemonQueues(seconds(5));
  for (const std::uint32_t q : {1U, 2U}) {
    SCOPED_TRACE("queue " + std::to_string(q));
    EXPECT_GT(after[q].id_sequence, before[q].id_sequence) << "the stream did not go through the queue";
    EXPECT_EQ(after[q].queue_total, 0U);
    RecordProperty("queued_" + std::to_string(q), std::to_string(after[q].id_sequence - before[q].id_sequence));
  }
}

// An unpaced flood, far more than the workers can take one at a time, on all
// three queues at once: most of it is dropped, but afterwards no packet is
// left waiting for a verdict, and paced traffic is all accepted again.
TEST_F(ReceiveTest, FloodLeavesNothingQueuedAndPacedTrafficRecovers) {
  for (const Rule& rule : {Udp4(5000, 0), Udp4(5001, 1), Udp6(5002, 2)}) {
    ASSERT_NO_FATAL_FAILURE(Divert(rule));
  }
  std::vector<Flow> flood;
  const std::array<std::pair<Family, std::uint16_t>, kQueues> targets{
      {{Family::kIPv4, 5000}, {Family::kIPv4, 5001}, {Family::kIPv6, 5002}}};
  for (const auto& [family, port] : targets) {
    flood.push_back(Flow{.kind = Kind::kUdp,
                         .family = family,
                         .port = port,
                         .count = 20000,
                         .size = 64,
                         .linger = milliseconds(300),
                         .timeout = seconds(20)});
  }
  const std::vector<Tally> flooded = RunTogether(flood);
  const auto after_flood = testsupport::SettledDaemonQueues(seconds(5));
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    SCOPED_TRACE("queue " + std::to_string(q));
    EXPECT_EQ(after_flood[q].queue_total, 0U) << "packets left without a verdict";
    EXPECT_GT(after_flood[q].id_sequence, 0U) << "the flood did not reach the queue";
    EXPECT_LE(flooded[q].received, flooded[q].sent);
    EXPECT_EQ(flooded[q].corrupt, 0U);
    RecordProperty("flood_queue_" + std::to_string(q),
                   traffic::Format(flooded[q]) + " id_sequence=" + std::to_string(after_flood[q].id_sequence) +
                       " queue_dropped=" + std::to_string(after_flood[q].queue_dropped) +
                       " user_dropped=" + std::to_string(after_flood[q].user_dropped));
  }

  std::vector<Flow> paced;
  for (const auto& [family, port] : targets) {
    paced.push_back(PacedUdp(family, port));
  }
  const std::vector<Tally> tallies = RunTogether(paced);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    SCOPED_TRACE("paced flow " + std::to_string(i) + " after the flood");
    ExpectAccepted(tallies[i], paced[i].count);
  }
  ExpectQueued(after_flood, {300, 300, 300});
}

}  // namespace
