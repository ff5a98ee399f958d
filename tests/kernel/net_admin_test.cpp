// The daemon needs CAP_NET_ADMIN and nothing else: run as nobody with that
// one capability it binds its queues, accepts diverted traffic and echoes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/kernel/privileges.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/paced_traffic.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/subprocess.h"
#include "tools/traffic/traffic.h"

namespace {

using privileges::kNetAdminOnly;
using privileges::kQueues;
using privileges::ProcessStatus;
using std::chrono::seconds;
using testsupport::BusyDropBudget;
using testsupport::NetnsTest;
using testsupport::PacedUdp;
using traffic::Family;
using traffic::Flow;
using traffic::Tally;

/// `daemon` as nobody (uid and gid 65534, no supplementary groups) with
/// CAP_NET_ADMIN kept across the change of user and the exec, and no other.
std::vector<std::string> AsNobodyWithNetAdmin(const std::string& daemon) {
  return {"setpriv",
          "--reuid=65534",
          "--regid=65534",
          "--clear-groups",
          "--inh-caps=+net_admin",
          "--ambient-caps=+net_admin",
          daemon};
}

// The daemon really runs unprivileged but for CAP_NET_ADMIN, binds queues 0,
// 1 and 2, lets paced UDP on each through and echoes.
TEST_F(NetnsTest, DaemonWorksWithNetAdminAlone) {
  const std::array<Flow, kQueues> flows{PacedUdp(Family::kIPv4, 5000), PacedUdp(Family::kIPv6, 5001),
                                        PacedUdp(Family::kIPv4, 5002)};
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    const char* tool = flows[q].family == Family::kIPv4 ? "iptables" : "ip6tables";
    testsupport::MustRun({tool, "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", std::to_string(flows[q].port), "-j",
                          "NFQUEUE", "--queue-num", std::to_string(q)});
  }
  // User 65534 may not reach the build tree (a clone in a 0700 folder); it runs a copy that everyone can.
  const testsupport::ReachableCopy binary(NFQUEUE_BINARY);
  ASSERT_EQ(
      testsupport::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", binary.path()})
          .exit_code,
      0)
      << "uid 65534 cannot run " << binary.path();
  testsupport::Child daemon(AsNobodyWithNetAdmin(binary.path()));
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";

  const auto status = ProcessStatus(daemon.pid());
  EXPECT_EQ(status.at("Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status.at("Groups"), "");
  EXPECT_EQ(status.at("CapEff"), kNetAdminOnly);
  EXPECT_EQ(status.at("CapPrm"), kNetAdminOnly);
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    const auto row = testsupport::ReadKernelQueue(q);
    ASSERT_TRUE(row.has_value()) << "queue " << q << " is not bound";
    EXPECT_EQ(row->id_sequence, 0U) << "queue " << q;
  }

  std::vector<std::future<Tally>> running;
  for (const Flow& flow : flows) {
    running.push_back(std::async(std::launch::async, [flow] { return traffic::Run(flow); }));
  }
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    const Tally tally = running[q].get();
    SCOPED_TRACE("queue " + std::to_string(q) + ": " + traffic::Format(tally));
    EXPECT_TRUE(tally.error.empty()) << tally.error;
    EXPECT_EQ(tally.sent, flows[q].count);
    EXPECT_GE(tally.received + BusyDropBudget(tally.sent), tally.sent);
    EXPECT_EQ(tally.corrupt, 0U);
    const auto row = testsupport::ReadKernelQueue(q);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->id_sequence, tally.sent) << "every datagram went through the queue";
  }

  daemon.Write("alive\n");
  EXPECT_TRUE(daemon.WaitForOutput("alive\n", seconds(10))) << "the daemon stopped echoing";
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.out, "ready\nalive\nEOF\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 1);
}

}  // namespace
