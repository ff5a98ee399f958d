// The daemon's SIGUSR1 statistics against the kernel's own counters, after a
// burst on one queue; nothing on standard error unless asked; a report that
// standard error cannot take is lost, never the echo; and a signal that comes
// while the shared libraries are initialised waits for the daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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
using testsupport::NetnsTest;

/// A statistics line's name-value pairs, after its "nfqueue: queue N: " prefix.
std::map<std::string, std::uint64_t> Fields(const std::string& line) {
  // The inner search finds the colon after "nfqueue", the outer one the colon after the queue
  // number. "nfqueue: queue 0: received 5" is cut at index 18 and leaves "received 5".
  std::istringstream words(line.substr(line.find(": ", line.find(": ") + 2) + 2));
  std::map<std::string, std::uint64_t> fields;
  std::string name;
  std::uint64_t value = 0;
  // Reading ends at the first name that has no number after it, so whatever follows that is left
  // out.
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
  // The daemon must be up before the burst: the rule has no --queue-bypass, so datagrams sent
  // while queue 0 is unbound would be dropped and missing from its counts.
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
  // The kernel's row is read while the daemon still runs, because the row goes away when the queue
  // is unbound.
  const testsupport::KernelQueue row = testsupport::SettledDaemonQueues(seconds(5))[0];
  if (c.signalled) {
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    // Queue 2's line is the last of the three, so once its start is seen, the lines for queues 0
    // and 1 are already out.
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
  // Not const, because operator[] inserts a missing name as 0. The check that "received" is above
  // 0 keeps a line without fields from passing as all zeros.
  auto zero = Fields(lines[0]);
  SCOPED_TRACE(lines[0]);
  EXPECT_GT(zero["received"], 0U);
  EXPECT_EQ(zero["delivered"] + zero["dropped_no_taker"] + zero["dropped_no_entry"], zero["received"])
      << "a packet the kernel handed out is neither delivered nor dropped";
  // The kernel numbers a packet before handing it to the socket, so ids lost to a socket overflow
  // are subtracted. With id_sequence 1500 and user_dropped 20, the daemon must have received 1480.
  EXPECT_EQ(zero["received"], row.id_sequence - row.user_dropped) << "the kernel handed out another number";
  EXPECT_EQ(zero["waiting"], row.queue_total);
  EXPECT_EQ(zero["queue_full"], row.queue_dropped);
  EXPECT_EQ(zero["socket_overflow"], row.user_dropped);
  // A datagram refused by a full queue gets no id, so the three counts do not overlap: 1480
  // received, 500 queue_full and 20 socket_overflow make 2000.
  EXPECT_EQ(zero["received"] + zero["queue_full"] + zero["socket_overflow"], tally.sent)
      << "every datagram sent went through queue 0";
  EXPECT_LE(tally.received, zero["delivered"]) << traffic::Format(tally);
  // The rule names queue 0 only, so queues 1 and 2 must report nothing received.
  for (std::uint32_t q = 1; q < lines.size(); ++q) {
    EXPECT_EQ(Fields(lines[q])["received"], 0U) << lines[q];
  }
}

INSTANTIATE_TEST_SUITE_P(Signal, StatisticsTest,
                         ::testing::Values(StatisticsCase{"Sent", true}, StatisticsCase{"NotSent", false}),
                         testsupport::RowName());

/// What becomes of the daemon's standard error before the signals come.
enum class ErrorPipe : std::uint8_t {
  kFull,        ///< nothing reads it, and it is full
  kReaderGone,  ///< its reader has closed it: a write there meets a broken pipe
};

struct LostReportCase {
  const char* name;
  ErrorPipe error;
};

void PrintTo(const LostReportCase& c, std::ostream* os) { *os << c.name; }

class LostReportTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<LostReportCase> {};

// With standard error a full pipe, or one whose reader is gone, each SIGUSR1's report is lost and the echo goes
// on; the daemon ends as always, at the end of its input. A full pipe that is drained takes the next report.
TEST_P(LostReportTest, EchoGoesOnWhenStandardErrorTakesNothing) {
  const LostReportCase& c = GetParam();
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";
  if (c.error == ErrorPipe::kFull) {
    daemon.FillError();
  } else {
    daemon.CloseError();
  }
  std::string echoed = "ready\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    const std::string line = "after signal " + std::to_string(i) + "\n";
    daemon.Write(line);
    ASSERT_TRUE(daemon.WaitForOutput(line, seconds(10))) << "no echo after SIGUSR1 " << i;
    echoed += line;
  }
  if (c.error == ErrorPipe::kFull) {
    daemon.DrainError();
    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_TRUE(daemon.WaitForError("nfqueue: queue 2: ", seconds(10))) << "no report once the pipe had room";
  }
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.signal, 0) << "ended by a signal";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, echoed + "EOF\n");
}

INSTANTIATE_TEST_SUITE_P(Signal, LostReportTest,
                         ::testing::Values(LostReportCase{"FullPipe", ErrorPipe::kFull},
                                           LostReportCase{"ReaderGone", ErrorPipe::kReaderGone}),
                         [](const auto& test) { return std::string(test.param.name); });

// SIGUSR1 raised by a preloaded library's initialiser, before main: held from the program's first code on, it
// neither ends the daemon nor is lost, and is answered once the daemon is up.
TEST_F(NetnsTest, SignalWhileTheLibrariesInitialiseIsAnsweredOnceUp) {
  // The shim has no sanitizer runtime of its own: it may come first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testsupport::Child daemon(
      {NFQUEUE_BINARY}, {"LD_PRELOAD=" NFQ_SHIM, "NFQ_SHIM_RAISE_AT_LOAD=" + std::to_string(SIGUSR1),
                         std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  daemon.Write("ready\n");
  EXPECT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";
  EXPECT_TRUE(daemon.WaitForError("nfqueue: queue 2: ", seconds(10))) << "the early signal was not answered";
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.signal, 0) << "ended by a signal";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "ready\nEOF\n");
}

}  // namespace
