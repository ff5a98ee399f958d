// The key table: registration under a key, replacement by a later one,
// registration under a free key, and withdrawal that leaves a replacing
// entry alone.

#include "netfilter/handoff/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using netfilter::detail::HandoffPoint;
using netfilter::detail::LookupHandoff;
using netfilter::detail::RegisterHandoff;
using netfilter::detail::RegisterNewHandoff;
using netfilter::detail::WithdrawHandoff;

TEST(TableTest, LaterRegistrationUnderOneKeyReplacesEarlier) {
  constexpr std::uint32_t kKey = 0x1001;
  const auto earlier = std::make_shared<HandoffPoint>();
  const auto later = std::make_shared<HandoffPoint>();
  RegisterHandoff(kKey, earlier);
  RegisterHandoff(kKey, later);
  EXPECT_EQ(LookupHandoff(kKey), later);
  WithdrawHandoff(kKey, later);
}

// A registration that replaced another under the same key: the first one's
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

struct FreeKeyCase {
  const char* name;
  std::vector<std::uint32_t> taken;
  std::uint32_t wanted;
  std::uint32_t want;
};

// A new registration never replaces: it takes the first free key from the one asked for, wrapping past the largest.
TEST(TableTest, NewRegistrationTakesTheFirstFreeKey) {
  constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();
  const FreeKeyCase cases[] = {
      {"the key asked for is free", {}, 0x2001, 0x2001},
      {"it is taken", {0x2001}, 0x2001, 0x2002},
      {"it and the next are taken", {0x2001, 0x2002}, 0x2001, 0x2003},
      {"a free key between taken ones", {0x2001, 0x2003}, 0x2001, 0x2002},
      {"past the largest key", {kLargest}, kLargest, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<HandoffPoint>> earlier;
    for (const std::uint32_t key : c.taken) {
      earlier.push_back(std::make_shared<HandoffPoint>());
      RegisterHandoff(key, earlier.back());
    }
    const auto packets = std::make_shared<HandoffPoint>();
    const std::uint32_t key = RegisterNewHandoff(c.wanted, packets);
    EXPECT_EQ(key, c.want) << c.name;
    EXPECT_EQ(LookupHandoff(key), packets) << c.name;
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      EXPECT_EQ(LookupHandoff(c.taken[i]), earlier[i]) << c.name << ": an earlier entry was replaced";
      WithdrawHandoff(c.taken[i], earlier[i]);
    }
    WithdrawHandoff(key, packets);
  }
}

}  // namespace
