// The hand-off point on one thread: an offer with no taker, and a closed point.

#include <gtest/gtest.h>

#include "tests/unit/handoff_records.h"

namespace {

using handofftest::ExpectRefused;
using handofftest::Point;

TEST(HandoffTest, OfferWithNoTakerFailsAndLeavesTheRecord) {
  Point point;
  ExpectRefused(point, 7);
}

TEST(HandoffTest, OfferAfterCloseFailsAndTakeGivesNothing) {
  Point point;
  point.Close();
  point.Close();  // again: no change
  EXPECT_TRUE(point.closed());
  ExpectRefused(point, 7);
  EXPECT_FALSE(point.Take().has_value());
}

}  // namespace
