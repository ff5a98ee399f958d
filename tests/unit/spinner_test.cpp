// The adaptive spinner: it does not spin before work has come or while work
// comes far apart, spins for a bounded time while work comes close together,
// shares a limited number of spin slots among all spinners, and where there
// is no slot at all (two CPUs) never spins. Time comes from a fake clock that
// the tests move, so nothing here sleeps or depends on the machine.

#include "netfilter/core/spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using netfilter::detail::Spinner;
using std::chrono::microseconds;

// Far more rounds than any bounded spin takes: reaching it means the wait would spin forever.
constexpr std::uint64_t kEndlessRounds = 100'000'000;

/// The fake clock's reading; each test starts it afresh.
Spinner::Clock::time_point fake_now{};
Spinner::Clock::time_point FakeNow() { return fake_now; }

class SpinnerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = Spinner::Clock::time_point(std::chrono::seconds(1000)); }

  Spinner Make() { return Spinner::Adaptive(slots_, &FakeNow); }

  /// Notes `count` arrivals `gap` apart.
  static void Arrive(Spinner& spinner, Spinner::Clock::duration gap, int count = 64) {
    for (int i = 0; i < count; ++i) {
      fake_now += gap;
      spinner.Arrived();
    }
  }

  /// The rounds one wait spins before it would sleep, each round taking `round` of fake time;
  /// kEndlessRounds if it does not stop.
  static std::uint64_t RoundsOfOneWait(Spinner& spinner, Spinner::Clock::duration round = microseconds(1)) {
    Spinner::Wait wait = spinner.Begin();
    std::uint64_t rounds = 0;
    while (rounds < kEndlessRounds && wait.Spinning()) {
      ++rounds;
      fake_now += round;
    }
    return rounds;
  }

  Spinner::Slots slots_{2};
};

TEST_F(SpinnerTest, DoesNotSpinBeforeWorkHasCome) {
  Spinner spinner = Make();
  EXPECT_EQ(RoundsOfOneWait(spinner), 0U);
}

TEST_F(SpinnerTest, SpinsOnlyWhileWorkComesCloseTogether) {
  const struct {
    const char* name;
    microseconds gap;
    bool spins;
  } cases[] = {
      {"400 us apart", microseconds(400), false},
      {"just over the threshold", microseconds(160), false},
      {"50 us apart", microseconds(50), true},
      {"back to back", microseconds(0), true},
  };
  for (const auto& [name, gap, spins] : cases) {
    Spinner spinner = Make();
    Arrive(spinner, gap);
    const std::uint64_t rounds = RoundsOfOneWait(spinner);
    EXPECT_EQ(rounds > 0, spins) << name << ": " << rounds << " rounds";
    EXPECT_LT(rounds, kEndlessRounds) << name;
  }
}

// A wait spins for twice the recent gap, at most 100 µs, and reads the clock
// every 32nd round: with 1 µs rounds it stops at the first reading past its
// end, having spun the 31 rounds before that reading too.
TEST_F(SpinnerTest, SpinsForTwiceTheGapAtMostAHundredMicroseconds) {
  const struct {
    const char* name;
    microseconds gap;
    std::uint64_t rounds;
  } cases[] = {
      {"20 us apart: 40 us", microseconds(20), 63},
      {"50 us apart: 100 us", microseconds(50), 127},
      {"70 us apart: capped at 100 us", microseconds(70), 127},
  };
  for (const auto& [name, gap, rounds] : cases) {
    Spinner spinner = Make();
    Arrive(spinner, gap, 256);  // long enough for the moving average to settle on the gap
    EXPECT_EQ(RoundsOfOneWait(spinner), rounds) << name;
    // The wait that ran out gave its slot back, and the next one spins again.
    EXPECT_EQ(RoundsOfOneWait(spinner), rounds) << name;
  }
}

// One stall does not stop the spinning that keeps up with dense traffic.
TEST_F(SpinnerTest, OneStallDoesNotStopTheSpinning) {
  Spinner spinner = Make();
  Arrive(spinner, microseconds(10), 256);
  Arrive(spinner, std::chrono::seconds(5), 1);
  EXPECT_GT(RoundsOfOneWait(spinner), 0U);
}

// A spinner keeps its slot while it waits; once all slots are held, another
// spinner sleeps at once, and a slot given back (here by a spinner that goes
// away) lets it spin.
TEST_F(SpinnerTest, SpinSlotsAreSharedAndGivenBack) {
  std::vector<std::unique_ptr<Spinner>> spinners;
  std::vector<std::unique_ptr<Spinner::Wait>> waits;
  for (int i = 0; i < slots_.limit(); ++i) {
    Spinner& spinner = *spinners.emplace_back(std::make_unique<Spinner>(Make()));
    Arrive(spinner, microseconds(1));
    // A Wait does not move, so make_unique cannot take one that Begin gives.
    waits.push_back(
        std::unique_ptr<Spinner::Wait>(new Spinner::Wait(spinner.Begin())));  // NOLINT(modernize-make-unique)
    ASSERT_TRUE(waits.back()->Spinning()) << "spinner " << i;
  }
  Spinner left_out = Make();
  Arrive(left_out, microseconds(1));
  EXPECT_EQ(RoundsOfOneWait(left_out), 0U);

  waits.clear();
  spinners.erase(spinners.begin());
  Arrive(left_out, microseconds(1));
  EXPECT_GT(RoundsOfOneWait(left_out), 0U);
}

TEST_F(SpinnerTest, NeverSpinsWithoutASlot) {
  Spinner::Slots none(0);
  Spinner spinner = Spinner::Adaptive(none, &FakeNow);
  Arrive(spinner, microseconds(1));
  EXPECT_EQ(RoundsOfOneWait(spinner), 0U);
}

// Two CPUs stay for the threads that do the work; half of the rest may spin.
TEST(SpinSlotsTest, HalfTheCpusBeyondTwo) {
  const struct {
    int cpus;
    int slots;
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {15, 6}, {64, 31}};
  for (const auto& [cpus, slots] : cases) {
    EXPECT_EQ(Spinner::Slots::ForCpus(cpus), slots) << cpus << " CPUs";
  }
}

// How nfqueue-parking parks at once: the process's own slots made with no
// room, which holds only if chosen before they are first asked for.
// (Process() is asked nowhere else in this binary.)
TEST(SpinSlotsTest, ProcessLimitChosenFirstMakesAdaptiveSpinnersParkAtOnce) {
  EXPECT_TRUE(Spinner::Slots::LimitProcess(0));
  EXPECT_EQ(Spinner::Slots::Process().limit(), 0);
  Spinner spinner = Spinner::Adaptive();
  for (int arrival = 0; arrival < 64; ++arrival) {
    spinner.Arrived();
  }
  EXPECT_FALSE(spinner.Begin().Spinning());
  EXPECT_FALSE(Spinner::Slots::LimitProcess(3)) << "taken after the slots were made";
  EXPECT_EQ(Spinner::Slots::Process().limit(), 0);
}

TEST(SpinnerRoundsTest, SpinsItsRoundsOnEveryWait) {
  for (const std::uint32_t rounds : {0U, 1U, 1000U}) {
    Spinner spinner = Spinner::Rounds(rounds);
    for (int wait = 0; wait < 2; ++wait) {
      Spinner::Wait each = spinner.Begin();
      std::uint32_t spun = 0;
      while (spun <= rounds && each.Spinning()) {
        ++spun;
      }
      EXPECT_EQ(spun, rounds) << rounds << " rounds, wait " << wait;
    }
  }
}

}  // namespace
