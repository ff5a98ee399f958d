// The loopback traffic tool that the receive tests and the demo count with:
// a flow it cannot run is refused before anything is sent. What it counts of
// flows it runs is tests/kernel/traffic_test.cpp's.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tools/traffic/traffic.h"

namespace {

using std::chrono::milliseconds;
using traffic::Family;
using traffic::Flow;
using traffic::Kind;

struct FlowCase {
  const char* name;
  Flow flow;
};

// A flow the tool cannot run says why instead of counting nothing.
TEST(TrafficToolTest, InvalidFlowsAreRefused) {
  const std::vector<FlowCase> cases = {
      {"udp without a port", Flow{.kind = Kind::kUdp, .count = 1}},
      {"payload too small for the tag", Flow{.kind = Kind::kUdp, .port = 1, .count = 1, .size = 7}},
      {"ipv4 payload over 65507", Flow{.kind = Kind::kPing, .count = 1, .size = 65508}},
      {"ipv6 payload over 65527",
       Flow{.kind = Kind::kUdp, .family = Family::kIPv6, .port = 1, .count = 1, .size = 65528}},
      {"no timeout", Flow{.kind = Kind::kPing, .count = 1, .timeout = milliseconds(0)}},
      {"tcp without a port", Flow{.kind = Kind::kTcp, .bytes = 1}},
  };
  for (const FlowCase& c : cases) {
    const traffic::Tally tally = traffic::Run(c.flow);
    EXPECT_FALSE(tally.error.empty()) << c.name;
    EXPECT_EQ(tally.sent, 0U) << c.name;
  }
}

}  // namespace
