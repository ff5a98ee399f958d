/*
 * Builds loopback flows slow enough for a queue worker to keep up, and judges their tallies with a
 * small allowance for loss.
 */
#include "tests/support/paced_traffic.h"

#include <gtest/gtest.h>

namespace testsupport {

traffic::Flow PacedUdp(traffic::Family family, std::uint16_t port, std::uint64_t count) {
  return traffic::Flow{.kind = traffic::Kind::kUdp,
                       .family = family,
                       .port = port,
                       .count = count,
                       .size = 200,
                       .gap = kPacedGap,
                       .await_each = kAwaitEach};
}

// Integer division: 300 sent allow 6 lost, fewer than 50 allow none.
std::uint64_t BusyDropBudget(std::uint64_t sent) { return sent / 50; }

void ExpectAccepted(const traffic::Tally& tally, std::uint64_t count) {
  EXPECT_TRUE(tally.error.empty()) << tally.error;
  EXPECT_EQ(tally.sent, count) << traffic::Format(tally);
  // Adding the budget avoids an unsigned subtraction; 300 sent need 294 received.
  EXPECT_GE(tally.received + BusyDropBudget(tally.sent), tally.sent) << traffic::Format(tally);
  EXPECT_EQ(tally.corrupt, 0U) << traffic::Format(tally);
  EXPECT_EQ(tally.duplicates, 0U) << traffic::Format(tally);
}

}  // namespace testsupport
