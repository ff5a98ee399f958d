#include <gtest/gtest.h>

#include <chrono>

#include "tools/traffic/traffic.h"

namespace {

using std::chrono::microseconds;
using traffic::Pacer;

constexpr microseconds kGap{1000};

// Sends made a little late (under half a gap) keep the grid, so the average
// rate is the one asked for.
TEST(PacerTest, SmallLatenessKeepsTheSchedule) {
  const Pacer::Clock::time_point start{};
  Pacer pacer(kGap, start);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(pacer.due(), start + i * kGap) << "send " << i;
    pacer.Sent(pacer.due() + microseconds(400));
  }
}

// After a stall of many gaps the next sends are still at least half a gap
// apart: the missed slots are given up, not made up in a burst.
TEST(PacerTest, StallIsNotFollowedByBurst) {
  const Pacer::Clock::time_point start{};
  Pacer pacer(kGap, start);
  pacer.Sent(start);
  Pacer::Clock::time_point sent_at = start + 50 * kGap;
  for (int i = 0; i < 20; ++i) {
    pacer.Sent(sent_at);
    const Pacer::Clock::time_point next = pacer.due();
    EXPECT_GE(next - sent_at, kGap / 2) << "send " << i << " after the stall";
    sent_at = next;
  }
  // And once caught up it keeps whole gaps again.
  pacer.Sent(sent_at);
  EXPECT_EQ(pacer.due() - sent_at, kGap);
}

// Unpaced traffic is always due at once.
TEST(PacerTest, ZeroGapIsNeverDueLater) {
  const Pacer::Clock::time_point start{};
  Pacer pacer(microseconds(0), start);
  for (int i = 1; i <= 3; ++i) {
    const Pacer::Clock::time_point now = start + i * microseconds(7);
    pacer.Sent(now);
    EXPECT_LE(pacer.due(), now);
  }
}

// Spinning for the last stretch instead of sleeping never sends early,
// whether the spin covers part of the wait or all of it.
TEST(PacerTest, SpinningWaitEndsNoEarlierThanDue) {
  for (const microseconds spin : {microseconds(0), microseconds(300), microseconds(5000)}) {
    const Pacer pacer(kGap, Pacer::Clock::now() + kGap);
    pacer.Wait(spin);
    EXPECT_GE(Pacer::Clock::now(), pacer.due()) << "spin " << spin.count() << " us";
  }
}

}  // namespace
