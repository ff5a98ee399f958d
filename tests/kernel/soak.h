#pragma once

// What the soaks share. Each runs rounds of mixed loopback traffic through
// queues 0, 1 and 2 at once, 20-byte to 64 KiB packets over IPv4 and IPv6,
// UDP, ICMP echo and TCP, paced and in bursts, several flows at a time, and
// afterwards accounts for every packet the kernel queued: through the daemon
// (daemon_soak_test.cpp), through its packet path assembled in the test
// process (handoff_soak_test.cpp), and through the pull queue answered from
// several threads (pull_queue_soak_test.cpp, UDP alone).
//
// The short form of each runs with the suite. The long one ("a few million
// packets") runs only when NFQUEUE_SOAK_PACKETS names how many packets the
// kernel is to queue over the soak (scripts/soak.sh sets it).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kernel/fixture.h"
#include "tests/support/kernel_queue.h"
#include "tools/traffic/traffic.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using testsupport::KernelQueue;

constexpr std::uint32_t kQueues = 3;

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

/// Every diversion of the daemon's soaks: UDP to queues 0 and 2, echo
/// requests to queue 1 and their replies to queue 2, TCP to queues 1 and 2.
std::vector<Diversion> Diversions();

/// Adds `d`'s rules: OUTPUT diverts, INPUT counts.
void Divert(const Diversion& d);

/// Stops (or, with `on` false, resumes) every loopback packet before the
/// diversions, so that nothing new is queued: TCP keeps retransmitting from
/// closed sockets long after a flow ends, and the accounting needs a moment
/// when nothing moves.
void HoldTraffic(bool on);

using PerQueue = std::array<std::uint64_t, kQueues>;

/// Packets counted by `chain`'s rules tagged for each queue, IPv4 and IPv6 together.
PerQueue RulePackets(const std::string& chain);

// --- The traffic ----------------------------------------------------------------

/// How long any flow of a round may take; it bounds the round.
constexpr std::chrono::milliseconds kFlowTimeout{6000};

/// One round's flows, run at once, each on a sender thread of its own: on
/// each queue paced flows (by the clock, or each packet after the one before
/// arrived) beside bursts sent as fast as the socket takes them, which the
/// kernel's 100-packet queue and the one worker cannot keep up with. The
/// largest IPv6 datagram is left out: past the loopback MTU it goes in
/// fragments, which INPUT would count one by one.
std::vector<traffic::Flow> RoundFlows();

/// What each flow of the rounds sent and got back, summed over the rounds.
struct FlowTotals {
  struct Sum {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    /// Rounds in which the flow ran out of time.
    int timed_out = 0;
  };
  std::vector<traffic::Flow> flows = RoundFlows();
  std::vector<Sum> sums = std::vector<Sum>(flows.size());

  /// Datagrams and echo requests sent (TCP counts bytes, not packets).
  [[nodiscard]] std::uint64_t Packets() const {
    std::uint64_t packets = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      packets += flows[i].kind == traffic::Kind::kTcp ? 0 : sums[i].sent;
    }
    return packets;
  }

  /// Prints each flow's sums.
  void Print() const;
};

/// Runs one round and checks that each flow ran and that whatever arrived
/// arrived as it was sent: a verdict never rewrites a packet. How much
/// arrived is not checked: bursts are meant to overflow the queues.
void RunRound(FlowTotals& totals);

// --- Readings -------------------------------------------------------------------

/// The rows of queues 0, 1 and 2 in the kernel's table now.
std::array<KernelQueue, kQueues> Queues();

/// The same once no packet waits for a verdict on them, waiting up to 10 s.
std::array<KernelQueue, kQueues> Settled();

/// Checks that no packet waits for a verdict.
void ExpectNothingWaiting(const std::array<KernelQueue, kQueues>& rows);

/// The packets the kernel has queued on the queues of `rows`, summed.
std::uint64_t Sum(const std::array<KernelQueue, kQueues>& rows);

/// A worker that is not back in time (a verdict call or a wake-up delayed
/// past the 5 ms gap on a loaded machine) costs a probe packet now and then;
/// a queue that stopped receiving or a worker that stopped accepting loses
/// all of them.
std::uint64_t ProbeLossBudget(std::uint64_t sent);

/// Runs a probe on every queue at once; gives their tallies.
std::array<traffic::Tally, kQueues> RunProbes();

/// Prints `cells` as a row of a table, each right-aligned in its column.
void PrintRow(const std::vector<std::string>& cells);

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

/// The fixture of every soak: its namespace, and the length its parameter
/// names. The long soak is skipped unless NFQUEUE_SOAK_PACKETS is set.
class SoakTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUpInNamespace() override;
  [[nodiscard]] const Length& SoakLength() const { return *length_; }

 private:
  std::optional<Length> length_;
};

/// The parameters of every soak, short and long, and their names.
inline auto Lengths() { return ::testing::Values(std::string(kShort.name), std::string("Long")); }
inline std::string LengthName(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

}  // namespace soak
