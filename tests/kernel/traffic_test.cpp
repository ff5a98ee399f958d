// The loopback traffic tool that the receive tests and the demo count with:
// what it reports as arrived must be what arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/support/netns.h"
#include "tools/traffic/traffic.h"

namespace {

using std::chrono::milliseconds;
using testsupport::MustRun;
using testsupport::NetnsTest;
using traffic::Family;
using traffic::Flow;
using traffic::Kind;
using traffic::PingSocket;

struct FlowCase {
  const char* name;
  Flow flow;
};

Flow Udp(Family family, std::size_t size) {
  return Flow{.kind = Kind::kUdp, .family = family, .port = 5000, .count = 200, .size = size};
}
Flow Ping(Family family, PingSocket socket) {
  return Flow{.kind = Kind::kPing, .family = family, .count = 200, .size = 56, .ping_socket = socket};
}
Flow Tcp(Family family, std::uint64_t bytes) {
  return Flow{.kind = Kind::kTcp, .family = family, .port = 6000, .size = 16384, .bytes = bytes};
}

// With nothing in the way every flow arrives whole: the tool's checks do not
// reject good traffic, at the smallest and largest payloads either.
TEST_F(NetnsTest, TrafficToolUnhinderedFlowsArriveComplete) {
  // Lets this namespace's root group open datagram ping sockets too.
  MustRun({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 0"});
  const std::vector<FlowCase> cases = {
      {"udp ipv4 smallest", Udp(Family::kIPv4, traffic::kMinPayload)},
      {"udp ipv4 largest", Udp(Family::kIPv4, traffic::MaxPayload(Kind::kUdp, Family::kIPv4))},
      {"udp ipv6 largest", Udp(Family::kIPv6, traffic::MaxPayload(Kind::kUdp, Family::kIPv6))},
      {"ping ipv4 raw", Ping(Family::kIPv4, PingSocket::kRaw)},
      {"ping ipv4 datagram", Ping(Family::kIPv4, PingSocket::kDatagram)},
      {"ping ipv6 raw", Ping(Family::kIPv6, PingSocket::kRaw)},
      {"ping ipv6 datagram", Ping(Family::kIPv6, PingSocket::kDatagram)},
      {"tcp ipv4", Tcp(Family::kIPv4, 5'000'000)},
      {"tcp ipv6, a write size that does not divide it", Tcp(Family::kIPv6, 100'003)},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const traffic::Tally tally = traffic::Run(c.flow);
    EXPECT_TRUE(tally.complete()) << traffic::Format(tally);
    EXPECT_FALSE(tally.timed_out);
    const std::uint64_t want = c.flow.kind == Kind::kTcp ? c.flow.bytes : c.flow.count;
    EXPECT_EQ(tally.sent, want);
    if (c.flow.kind == Kind::kTcp) {
      EXPECT_TRUE(tally.connected);
    }
  }
}

// Packets lost on the way in are missing from the count, and a stream whose
// connection never opens ends at its timeout: "received == sent" in a test
// means the packets really came through.
TEST_F(NetnsTest, TrafficToolCountsWhatIsLost) {
  // Dropped on arrival, so the sender's sends all succeed.
  MustRun({"iptables", "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", "5000", "-m", "statistic", "--mode", "nth",
           "--every", "2", "--packet", "0", "-j", "DROP"});
  MustRun({"ip6tables", "-A", "INPUT", "-i", "lo", "-p", "ipv6-icmp", "--icmpv6-type", "echo-reply", "-m", "statistic",
           "--mode", "nth", "--every", "4", "--packet", "0", "-j", "DROP"});
  MustRun({"iptables", "-A", "INPUT", "-i", "lo", "-p", "tcp", "--dport", "6000", "-j", "DROP"});

  Flow udp = Udp(Family::kIPv4, 100);
  udp.linger = milliseconds(200);
  traffic::Tally tally = traffic::Run(udp);
  EXPECT_EQ(tally.sent, 200U) << traffic::Format(tally);
  EXPECT_EQ(tally.received, 100U) << traffic::Format(tally);
  EXPECT_FALSE(tally.complete());

  Flow ping = Ping(Family::kIPv6, PingSocket::kRaw);
  ping.linger = milliseconds(200);
  tally = traffic::Run(ping);
  EXPECT_EQ(tally.sent, 200U) << traffic::Format(tally);
  EXPECT_EQ(tally.received, 150U) << traffic::Format(tally);

  Flow tcp = Tcp(Family::kIPv4, 1000);
  tcp.timeout = milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  tally = traffic::Run(tcp);
  EXPECT_FALSE(tally.connected) << traffic::Format(tally);
  EXPECT_TRUE(tally.timed_out);
  EXPECT_EQ(tally.received, 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the timeout did not bound it";
}

}  // namespace
