// The key table: registration under a key, replacement by a later one, and
// withdrawal that leaves a replacing entry alone.

#include "netfilter/internal/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using netfilter::LookupHandoff;
using netfilter::RegisterHandoff;
using netfilter::WithdrawHandoff;
using netfilter::detail::HandoffPoint;

TEST(TableTest, LaterRegistrationUnderOneKeyReplacesEarlier) {
  constexpr std::uint32_t kKey = 0x1001;
  const auto earlier = std::make_shared<HandoffPoint>();
  const auto later = std::make_shared<HandoffPoint>();
  RegisterHandoff(kKey, earlier);
  RegisterHandoff(kKey, later);
  EXPECT_EQ(LookupHandoff(kKey), later);
  WithdrawHandoff(kKey, later);
}

// Two queues set up in the same clock tick share a key; the first one's
// withdrawal must not take the second one's entry with it.
TEST(TableTest, WithdrawingReplacedEntryLeavesLaterInPlace) {
  constexpr std::uint32_t kKey = 0x1002;
  const auto earlier = std::make_shared<HandoffPoint>();
  const auto later = std::make_shared<HandoffPoint>();
  RegisterHandoff(kKey, earlier);
  RegisterHandoff(kKey, later);
  WithdrawHandoff(kKey, earlier);
  EXPECT_EQ(LookupHandoff(kKey), later);
  EXPECT_FALSE(later->closed());
  EXPECT_TRUE(earlier->closed());
  WithdrawHandoff(kKey, later);
}

TEST(TableTest, WithdrawClosesThePointAndErasesTheEntry) {
  constexpr std::uint32_t kKey = 0x1003;
  const auto packets = std::make_shared<HandoffPoint>();
  RegisterHandoff(kKey, packets);
  WithdrawHandoff(kKey, packets);
  EXPECT_EQ(LookupHandoff(kKey), nullptr);
  EXPECT_TRUE(packets->closed());
  EXPECT_FALSE(packets->Take().has_value());
}

TEST(TableTest, LookupOfUnknownKeyGivesNothing) {
  constexpr std::uint32_t kKey = 0x1004;
  const auto packets = std::make_shared<HandoffPoint>();
  RegisterHandoff(kKey, packets);
  EXPECT_EQ(LookupHandoff(kKey + 1), nullptr);
  EXPECT_EQ(LookupHandoff(0), nullptr);
  WithdrawHandoff(kKey, packets);
}

}  // namespace
