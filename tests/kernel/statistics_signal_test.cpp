// The daemon's SIGUSR1 statistics against the kernel's own counters, after a
// burst on one queue; and nothing on standard error unless asked.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/row_name.h"
#include "tests/support/subprocess.h"
#include "tools/traffic/traffic.h"

namespace {

using std::chrono::seconds;

/// A statistics line's name-value pairs, after its "nfqueue: queue N: " prefix.
std::map<std::string, std::uint64_t> Fields(const std::string& line) {
  std::istringstream words(line.substr(line.find(": ", line.find(": ") + 2) + 2));
  std::map<std::string, std::uint64_t> fields;
  std::string name;
  std::uint64_t value = 0;
  while (words >> name >> value) {
    fields[name] = value;
  }
  return fields;
}

struct StatisticsCase {
  const char* name;
  bool signalled;
};

void PrintTo(const StatisticsCase& c, std::ostream* os) { *os << c.name; }

class StatisticsTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<StatisticsCase> {};

// 2000 back-to-back datagrams to queue 0: most find the worker busy or the kernel queue full. Asked after the burst,
// queue 0's line accounts for every one the kernel handed out and agrees with the kernel's table.
TEST_P(StatisticsTest, ReportsEachQueueOnlyWhenAsked) {
  const StatisticsCase& c = GetParam();
  testsupport::MustRun(
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", "5000", "-j", "NFQUEUE", "--queue-num", "0"});
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";

  const traffic::Flow burst{.kind = traffic::Kind::kUdp,
                            .family = traffic::Family::kIPv4,
                            .port = 5000,
                            .count = 2000,
                            .size = 64,
                            .timeout = std::chrono::milliseconds(10000)};
  const traffic::Tally tally = traffic::Run(burst);
  ASSERT_TRUE(tally.error.empty()) << tally.error;
  ASSERT_EQ(tally.sent, burst.count) << traffic::Format(tally);
  const testsupport::KernelQueue row = testsupport::SettledDaemonQueues(seconds(5))[0];
  if (c.signalled) {
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(daemon.WaitForError("nfqueue: queue 2: ", seconds(10))) << "no statistics";
  }
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.out, "ready\nEOF\n");
  EXPECT_EQ(outcome.exit_code, 1);
  if (!c.signalled) {
    EXPECT_EQ(outcome.err, "");
    return;
  }

  std::vector<std::string> lines;
  std::istringstream err(outcome.err);
  for (std::string line; std::getline(err, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3U) << outcome.err;
  for (std::uint32_t q = 0; q < lines.size(); ++q) {
    EXPECT_EQ(lines[q].rfind("nfqueue: queue " + std::to_string(q) + ": received ", 0), 0U) << lines[q];
  }
  auto zero = Fields(lines[0]);
  SCOPED_TRACE(lines[0]);
  EXPECT_GT(zero["received"], 0U);
  EXPECT_EQ(zero["delivered"] + zero["dropped_no_taker"] + zero["dropped_no_entry"], zero["received"])
      << "a packet the kernel handed out is neither delivered nor dropped";
  EXPECT_EQ(zero["received"], row.id_sequence - row.user_dropped) << "the kernel handed out another number";
  EXPECT_EQ(zero["waiting"], row.queue_total);
  EXPECT_EQ(zero["queue_full"], row.queue_dropped);
  EXPECT_EQ(zero["socket_overflow"], row.user_dropped);
  EXPECT_EQ(zero["received"] + zero["queue_full"] + zero["socket_overflow"], tally.sent)
      << "every datagram sent went through queue 0";
  EXPECT_LE(tally.received, zero["delivered"]) << traffic::Format(tally);
  for (std::uint32_t q = 1; q < lines.size(); ++q) {
    EXPECT_EQ(Fields(lines[q])["received"], 0U) << lines[q];
  }
}

INSTANTIATE_TEST_SUITE_P(Signal, StatisticsTest,
                         ::testing::Values(StatisticsCase{"Sent", true}, StatisticsCase{"NotSent", false}),
                         testsupport::RowName());

}  // namespace
