/*
 * Sets up the firewall rules, generates the loopback traffic and takes the readings from which a
 * soak draws up its accounts. Divert labels its rules with a comment per queue, and RulePackets
 * later finds them by that label, so both have to build it with Tag. RunRound starts the flows of
 * a FlowTotals together and adds their tallies to its sums by index; RunProbes likewise runs one
 * paced flow per queue. Rules have to be in place before the traffic starts, and HoldTraffic(true)
 * comes before any counts that must agree with each other.
 */
#include "tests/kernel/soak.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/subprocess.h"

namespace soak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using traffic::Family;
using traffic::Flow;
using traffic::Kind;
using traffic::Tally;

// Port ranges: UDP to queue 0 and to queue 2; TCP with the listener's
// segments and the client's on different queues, because the kernel answers
// a segment while the worker is still inside its accept verdict and on the
// same queue the answer would find the worker busy.
constexpr std::uint16_t kUdpQueue0 = 5000;
constexpr std::uint16_t kUdpQueue2 = 5100;
constexpr std::uint16_t kTcp = 6000;

// Both ends belong to the range, so 5000 gives "5000:5099" and the next base, 5100, starts just
// past it. Bases less than 100 apart would make the matches overlap and a packet could be counted
// twice.
std::string Range(std::uint16_t base) { return std::to_string(base) + ":" + std::to_string(base + 99); }

std::string Tag(std::uint32_t queue) { return "soak-q" + std::to_string(queue); }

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

// No port is set: the diversions pick echo traffic by ICMP type alone, so one ping flow loads
// queue 1 with its requests and queue 2 with its replies.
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

std::string Describe(const Flow& flow) {
  // Tcp leaves the gap at its default, so a zero gap says something about pacing only for the
  // other kinds.
  return std::string(traffic::Name(flow.kind)) + " " + std::string(traffic::Name(flow.family)) + " size " +
         std::to_string(flow.size) + (flow.kind != Kind::kTcp && flow.gap.count() == 0 ? " burst" : "");
}

/// The long soak, when NFQUEUE_SOAK_PACKETS asks for it; GTEST_SKIP otherwise.
std::optional<Length> LongLength() {
  const char* asked = std::getenv("NFQUEUE_SOAK_PACKETS");
  if (asked == nullptr || *asked == '\0') {
    return std::nullopt;
  }
  // strtoull gives 0 for text that does not start with a number, so the check below catches such
  // text as well as a plain 0.
  const std::uint64_t packets = std::strtoull(asked, nullptr, 10);
  if (packets == 0) {
    ADD_FAILURE() << "NFQUEUE_SOAK_PACKETS must be a positive number, not '" << asked << "'";
    return std::nullopt;
  }
  // The kernel queues some 10k packets a second of this mix here; half that
  // rate, and five minutes more, is room enough. A soak cut short fails.
  const auto limit = std::chrono::duration_cast<std::chrono::minutes>(seconds(300 + packets / 5000));
  // The cast to minutes drops odd seconds: 2000000 packets give 300 + 400 = 700 s, hence 11
  // minutes. The number of rounds stays 0, as Length::More ignores it once packets is set.
  return Length{.name = "Long", .packets = packets, .limit = limit};
}

/// Paced traffic that, after the soak, shows a queue still receiving and
/// its worker still accepting: each packet only after the one before
/// arrived, plus 5 ms, as receive_test does. UDP for queues 0 and 2, echo
/// requests for queue 1 (their replies add to queue 2).
Flow ProbeFor(std::uint32_t queue) {
  // Port offset 50 lies inside the diverted range of 100 but clear of the offsets 0 to 4 that
  // RoundFlows uses, so a probe shares no port with a round's flow.
  Flow flow = queue == 1 ? Ping(Family::kIPv6, 56, 100, std::chrono::microseconds(5000))
                         : Udp(queue == 0 ? Family::kIPv4 : Family::kIPv6,
                               static_cast<std::uint16_t>((queue == 0 ? kUdpQueue0 : kUdpQueue2) + 50), 200, 100,
                               std::chrono::microseconds(5000));
  flow.await_each = milliseconds(200);
  return flow;
}

}  // namespace

std::vector<Diversion> Diversions() {
  std::vector<Diversion> all;
  for (const char* tool : {"iptables", "ip6tables"}) {
    const bool v4 = std::string(tool) == "iptables";
    const std::string icmp = v4 ? "icmp" : "ipv6-icmp";
    const std::string type = v4 ? "--icmp-type" : "--icmpv6-type";
    all.push_back({tool, {"-p", "udp", "--dport", Range(kUdpQueue0)}, 0});
    all.push_back({tool, {"-p", icmp, type, "echo-request"}, 1});
    // The client's segments carry the listener's port as destination and the listener's carry it
    // as source, which is how the two directions of one connection are told apart.
    all.push_back({tool, {"-p", "tcp", "--dport", Range(kTcp)}, 1});
    all.push_back({tool, {"-p", icmp, type, "echo-reply"}, 2});
    all.push_back({tool, {"-p", "tcp", "--sport", Range(kTcp)}, 2});
    all.push_back({tool, {"-p", "udp", "--dport", Range(kUdpQueue2)}, 2});
  }
  return all;
}

void Divert(const Diversion& d) {
  std::vector<std::string> out{d.tool, "-A", "OUTPUT", "-o", "lo"};
  out.insert(out.end(), d.match.begin(), d.match.end());
  out.insert(out.end(),
             {"-m", "comment", "--comment", Tag(d.queue), "-j", "NFQUEUE", "--queue-num", std::to_string(d.queue)});
  testsupport::MustRun(out);
  std::vector<std::string> in{d.tool, "-A", "INPUT", "-i", "lo"};
  in.insert(in.end(), d.match.begin(), d.match.end());
  // No target is given, so a matching packet raises the rule's counter and goes on through the
  // chain.
  in.insert(in.end(), {"-m", "comment", "--comment", Tag(d.queue)});
  testsupport::MustRun(in);
}

void HoldTraffic(bool on) {
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (on) {
      // Position 1 puts the drop ahead of the NFQUEUE rules that Divert appended; at the end of
      // the chain, diverted packets would not reach it.
      testsupport::MustRun({tool, "-I", "OUTPUT", "1", "-o", "lo", "-j", "DROP"});
    } else {
      // Deletes one rule by its specification, which must match the inserted one word for word.
      // Each hold needs one release.
      testsupport::MustRun({tool, "-D", "OUTPUT", "-o", "lo", "-j", "DROP"});
    }
  }
}

PerQueue RulePackets(const std::string& chain) {
  PerQueue sums{};
  for (const char* tool : {"iptables", "ip6tables"}) {
    // With -x the counters are printed in full instead of rounded to forms such as 12K, which
    // would spoil an exact comparison; -n avoids name lookups.
    const testsupport::Outcome listed = testsupport::Run({tool, "-L", chain, "-v", "-x", "-n"});
    EXPECT_EQ(listed.exit_code, 0) << tool << " -L " << chain << ": " << listed.err;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      for (std::uint32_t q = 0; q < kQueues; ++q) {
        // The search includes the delimiters that iptables prints around a comment, so soak-q1
        // would not match a longer tag such as soak-q10.
        if (line.find("/* " + Tag(q) + " */") == std::string::npos) {
          continue;
        }
        std::istringstream fields(line);
        std::uint64_t packets = 0;
        // The packet counter is the first column of a verbose listing. A queue's rules add up:
        // queue 2 has three per tool, so six lines feed its sum.
        if (fields >> packets) {
          sums[q] += packets;
        }
      }
    }
  }
  return sums;
}

std::vector<Flow> RoundFlows() {
  using std::chrono::microseconds;
  const auto v4 = Family::kIPv4;
  const auto v6 = Family::kIPv6;
  const std::size_t largest_v4 = traffic::MaxPayload(Kind::kUdp, v4);
  // 65000 bytes with 8 of UDP header and 40 of IPv6 header make 65048, below the usual loopback
  // MTU of 65536, so the datagram is not fragmented.
  Flow lockstep = Udp(v6, kUdpQueue0 + 3, 65000, 400, microseconds(1000));
  lockstep.await_each = milliseconds(20);
  // Counts and gaps are balanced against kFlowTimeout: 8000 packets 250 us apart take 2 s of the 6
  // s allowed, as do 2000 packets 1 ms apart. Raising one without the other can make a flow time
  // out.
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

void FlowTotals::Print() const {
  std::cout << "flows, summed over the rounds (TCP in bytes):\n";
  for (std::size_t i = 0; i < flows.size(); ++i) {
    std::cout << "  " << Describe(flows[i]) << ": sent=" << sums[i].sent << " received=" << sums[i].received
              << " timed_out_rounds=" << sums[i].timed_out << "\n";
  }
}

void RunRound(FlowTotals& totals) {
  std::vector<std::future<Tally>> running;
  for (const Flow& flow : totals.flows) {
    // Without launch::async the library may defer a flow until get is called, and the flows would
    // then run one after another instead of competing for the queues.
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

std::array<KernelQueue, kQueues> Queues() { return testsupport::ReadDaemonQueues(); }

std::array<KernelQueue, kQueues> Settled() { return testsupport::SettledDaemonQueues(seconds(10)); }

void ExpectNothingWaiting(const std::array<KernelQueue, kQueues>& rows) {
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    EXPECT_EQ(rows[q].queue_total, 0U) << "queue " << q << ": packets left without a verdict";
  }
}

void SoakTest::SetUpInNamespace() {
  // Any name but the short one is taken as the long soak. An empty length_ leads to the skip
  // below, which matters because SoakLength dereferences it unchecked.
  length_ = GetParam() == kShort.name ? std::optional(kShort) : LongLength();
  if (!length_) {
    GTEST_SKIP() << "set NFQUEUE_SOAK_PACKETS to run the long soak (scripts/soak.sh)";
  }
}

std::uint64_t Sum(const std::array<KernelQueue, kQueues>& rows) {
  std::uint64_t sum = 0;
  for (const KernelQueue& row : rows) {
    // The sequence number grows with each packet the kernel queues, so this is a running total
    // since the queues were bound, not the number waiting now.
    sum += row.id_sequence;
  }
  return sum;
}

// Integer division: 100 packets sent allow 5 to be lost, fewer than 20 allow none.
std::uint64_t ProbeLossBudget(std::uint64_t sent) { return sent / 20; }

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
    // The budget is added to what arrived rather than taken from what was sent, so the unsigned
    // values cannot wrap. Of 100 sent, 95 received pass and 94 fail.
    EXPECT_GE(tallies[q].received + ProbeLossBudget(tallies[q].sent), tallies[q].sent)
        << "the queue no longer passes paced traffic: " << traffic::Format(tallies[q]);
  }
  return tallies;
}

void PrintRow(const std::vector<std::string>& cells) {
  std::string line;
  for (const std::string& cell : cells) {
    std::string padded = cell;
    // Longer cells are printed whole and push the rest of the row right; without this test the
    // unsigned subtraction below would wrap for them.
    if (padded.size() < 11) {
      padded.insert(0, 11 - padded.size(), ' ');
    }
    line += padded + " ";
  }
  std::cout << line << "\n";
}

}  // namespace soak
