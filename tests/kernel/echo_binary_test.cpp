// The daemon's line echo, end to end: the real binary, which binds its queues first (hence a namespace per case).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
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

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::NetnsTest;

struct EchoCase {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  std::string want_out;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

/// The daemon with standard input redirected from `path` by a shell that then becomes the daemon.
std::vector<std::string> WithInputFrom(const std::string& path) {
  return {"/bin/sh", "-c", "exec \"$0\" < " + path, NFQUEUE_BINARY};
}

class EchoBinaryTest : public NetnsTest, public ::testing::WithParamInterface<EchoCase> {};

// Every path out of the echo ends the process with status 1, and its last output line says why.
TEST_P(EchoBinaryTest, EchoesThenEndsWithStatusOne) {
  const EchoCase& c = GetParam();
  const auto outcome = testsupport::Run(c.argv, c.input);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, c.want_out);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EchoBinaryTest,
    ::testing::Values(EchoCase{"EmptyInput", {NFQUEUE_BINARY}, "", "EOF\n"},
                      EchoCase{"LineThenUnterminatedTail", {NFQUEUE_BINARY}, "line\ntail", "line\nEOF\n"},
                      EchoCase{"BytesUnchanged", {NFQUEUE_BINARY}, "a\0b\r\n\xff\n\n"s, "a\0b\r\n\xff\n\nEOF\n"s},
                      EchoCase{"InputIsADirectory", WithInputFrom("/"), "", "read /dev/stdin: is a directory\n"}),
    testsupport::RowName());

/// Waits until the daemon has bound its last queue, so that whatever it does next is the echo.
void AwaitQueuesBound() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testsupport::ReadKernelQueue(2).has_value()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon never bound queue 2";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(NetnsTest, EchoBinaryEndsAtOnceWhenInputClosesUnwritten) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.CloseInput();
  const auto outcome = daemon.Wait(30s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, "EOF\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

// No line length limit: a 100 MB line is gathered over many reads and comes back whole. The timeout only guards
// against a hang.
TEST_F(NetnsTest, EchoBinaryEchoesA100MegabyteLineWhole) {
  constexpr std::size_t kLength = 100U << 20U;
  std::string line(kLength, '\0');
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = static_cast<char>(i % 251);
    line[i] = c == '\n' ? 'n' : c;
  }
  line += '\n';
  const auto outcome = testsupport::Run({NFQUEUE_BINARY}, line, {}, 300s);
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, 1);
  ASSERT_EQ(outcome.out.size(), line.size() + 4);
  const std::string_view echoed(outcome.out.data(), line.size());
  EXPECT_EQ(std::hash<std::string_view>{}(echoed), std::hash<std::string_view>{}(line));
  EXPECT_EQ(outcome.out.substr(line.size()), "EOF\n");
}

// A parent may hand the daemon a non-blocking output pipe: a write that finds it full has not failed, and every
// line still comes out whole and in order, the EOF line last.
TEST_F(NetnsTest, EchoBinaryWaitsOutANonBlockingOutputThatIsFull) {
  std::string input;
  for (int i = 0; input.size() < 200'000; ++i) {
    input += "line " + std::to_string(i) + std::string(60, '.') + "\n";
  }
  testsupport::Child daemon({NFQUEUE_BINARY}, {}, testsupport::Output::kNonBlocking);
  std::thread writer([&daemon, &input] {
    daemon.Write(input);
    daemon.CloseInput();
  });
  const auto outcome = daemon.Wait(60s);
  writer.join();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out.size(), input.size() + 4);
  EXPECT_TRUE(outcome.out == input + "EOF\n") << "the echo lost or reordered bytes";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "");
}

// Writing to a pipe nobody reads ends the process by the broken-pipe signal.
TEST_F(NetnsTest, EchoBinaryDiesOfSigpipeWhenOutputIsClosed) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  ASSERT_NO_FATAL_FAILURE(AwaitQueuesBound());
  daemon.CloseOutput();
  daemon.Write("line\n");
  const auto outcome = daemon.Wait(30s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGPIPE);
  EXPECT_EQ(outcome.exit_code, -1);
}

// ThreadSanitizer's runtime adds a thread of its own to every process it instruments, the daemon included (the
// daemon is built with the same sanitizer as this test).
#if defined(__SANITIZE_THREAD__)
constexpr long kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kRuntimeThreads = 1;
#else
constexpr long kRuntimeThreads = 0;
#endif
#else
constexpr long kRuntimeThreads = 0;
#endif

// The entry thread, one receive thread and one worker per queue.
TEST_F(NetnsTest, EchoBinaryRunsSevenThreadsWhileEchoing) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("first\n");
  ASSERT_TRUE(daemon.WaitForOutput("first\n", 10s));
  const std::filesystem::path tasks = "/proc/" + std::to_string(daemon.pid()) + "/task";
  const auto threads = std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator());
  EXPECT_EQ(threads, 7 + kRuntimeThreads);
  daemon.CloseInput();
  const auto outcome = daemon.Wait(30s);
  EXPECT_EQ(outcome.out, "first\nEOF\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

// Started with no standard input at all, the daemon must not take the first descriptor it opens (a netlink
// socket) for its input: reading it fails with EBADF instead of waiting on netlink messages for ever.
TEST_F(NetnsTest, EchoBinaryReportsAMissingStandardInput) {
  const auto outcome = testsupport::Run({"/bin/sh", "-c", "exec \"$0\" <&-", NFQUEUE_BINARY}, "", {}, 10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, "read /dev/stdin: bad file descriptor\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

// Started with standard output closed, the echo must not write its lines into a netlink socket that took
// descriptor 1.
TEST_F(NetnsTest, EchoBinaryWithoutStandardOutputKeepsItsSocketsApart) {
  testsupport::Child daemon({"/bin/sh", "-c", "exec \"$0\" >&-", NFQUEUE_BINARY});
  const std::string fd1 = "/proc/" + std::to_string(daemon.pid()) + "/fd/1";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testsupport::ReadKernelQueue(2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(testsupport::ReadKernelQueue(2)) << "queue 2 never bound";
  EXPECT_EQ(std::filesystem::read_symlink(fd1), "/dev/null");
  daemon.Write("a line with nowhere to go\n");
  daemon.CloseInput();
  const auto outcome = daemon.Wait(10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, 1);
}

/// The daemon in a mount namespace of its own whose /dev is an empty tmpfs (no /dev/null, as in a bare container),
/// started by a shell that applies `redirect` (closing a standard descriptor) as it becomes the daemon.
std::vector<std::string> WithoutDevNull(const std::string& redirect) {
  return {"unshare",
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount -t tmpfs none /dev && exec \"$0\" " + redirect,
          NFQUEUE_BINARY};
}

// Without /dev/null to stand in for it, a closed standard input still reads as one: the echo must not read queue
// 0's netlink socket (and wait on it for ever) in its place.
TEST_F(NetnsTest, EchoBinaryWithoutDevNullReportsAMissingStandardInput) {
  const auto outcome = testsupport::Run(WithoutDevNull("<&-"), "", {}, 10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, "read /dev/stdin: bad file descriptor\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

/// A netlink request that unbinds queue 0, sent from the socket that bound it, then a newline: a line that would
/// reach the kernel if the echo wrote into that socket.
std::string UnbindQueueZeroLine() {
  struct {
    nlmsghdr header;
    nfgenmsg generic;
    nfattr attribute;
    nfqnl_msg_config_cmd command;
  } request{};
  request.header = {sizeof request, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, 0, 0};
  request.generic = {AF_UNSPEC, NFNETLINK_V0, htons(0)};
  request.attribute = {NFA_LENGTH(sizeof request.command), NFQA_CFG_CMD};
  request.command = {NFQNL_CFG_CMD_UNBIND, 0, htons(AF_INET)};
  std::string line(sizeof request, '\0');
  std::memcpy(line.data(), &request, sizeof request);
  return line + "\n";
}

struct ClosedOutputCase {
  const char* name;
  const char* redirect;
  int fd;       ///< the descriptor the shell closed
  bool echoed;  ///< whether standard output is there to show the line
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) { *os << c.name; }

class ClosedOutputWithoutDevNullTest : public NetnsTest, public ::testing::WithParamInterface<ClosedOutputCase> {};

// Without /dev/null, a closed standard output or error is still kept from the queues' sockets: lines and messages
// never become netlink requests (this line would unbind queue 0), and every diverted packet gets its verdict.
TEST_P(ClosedOutputWithoutDevNullTest, KeepsTheQueuesSocketsOffIt) {
  const ClosedOutputCase& c = GetParam();
  testsupport::MustRun(
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", "5000", "-j", "NFQUEUE", "--queue-num", "0"});
  testsupport::Child daemon(WithoutDevNull(c.redirect));
  ASSERT_NO_FATAL_FAILURE(AwaitQueuesBound());
  const std::string standard = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(c.fd);
  EXPECT_EQ(std::filesystem::read_symlink(standard).string().rfind("socket:", 0), std::string::npos)
      << "descriptor " << c.fd << " is a socket";
  const std::string line = UnbindQueueZeroLine();
  daemon.Write(line);

  const traffic::Flow flow = testsupport::PacedUdp(traffic::Family::kIPv4, 5000, 100);
  const traffic::Tally tally = traffic::Run(flow);
  testsupport::ExpectAccepted(tally, flow.count);
  ASSERT_TRUE(testsupport::ReadKernelQueue(0).has_value()) << "queue 0 was unbound";
  const auto row = testsupport::SettledDaemonQueues(5s)[0];
  EXPECT_EQ(row.id_sequence, tally.sent) << "every datagram went through the queue";
  EXPECT_EQ(row.queue_total, 0U) << "packets left without a verdict";

  daemon.CloseInput();
  const auto outcome = daemon.Wait(10s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.out, c.echoed ? line + "EOF\n" : "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedOutputWithoutDevNullTest,
                         ::testing::Values(ClosedOutputCase{"StandardOutput", ">&-", 1, false},
                                           ClosedOutputCase{"StandardError", "2>&-", 2, true}),
                         testsupport::RowName());

}  // namespace
