// The adaptive spinner: it does not spin before work has come or while work
// comes far apart, spins while work comes close together, shares a limited
// number of spin slots among all spinners, and on two CPUs never spins.

#include "netfilter/spinner.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using netfilter::Spinner;

// Far more rounds than any bounded spin takes (it lasts at most 100 µs):
// reaching it means the wait would spin forever.
constexpr std::uint64_t kEndlessRounds = 1'000'000'000;

/// The CPUs this process may run on.
int CpusAllowed() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

/// Notes work arriving back to back, often enough that the recent gap falls
/// far below any spinning threshold.
void ArriveDensely(Spinner& spinner) {
  for (int i = 0; i < 64; ++i) {
    spinner.Arrived();
  }
}

/// The rounds one wait spins before it would sleep; kEndlessRounds if it does not stop.
std::uint64_t RoundsOfOneWait(Spinner& spinner) {
  Spinner::Wait wait = spinner.Begin();
  std::uint64_t rounds = 0;
  while (rounds < kEndlessRounds && wait.Spinning()) {
    ++rounds;
  }
  return rounds;
}

TEST(SpinnerTest, DoesNotSpinBeforeWorkHasCome) {
  Spinner spinner = Spinner::Adaptive();
  EXPECT_EQ(RoundsOfOneWait(spinner), 0U);
}

TEST(SpinnerTest, DoesNotSpinWhileWorkComesFarApart) {
  Spinner spinner = Spinner::Adaptive();
  for (int i = 0; i < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(400));
    spinner.Arrived();
  }
  EXPECT_EQ(RoundsOfOneWait(spinner), 0U);
}

TEST(SpinnerTest, SpinsForABoundedTimeWhileWorkComesCloseTogether) {
  if (CpusAllowed() < 4) {
    GTEST_SKIP() << "no CPU to spare for spinning here";
  }
  Spinner spinner = Spinner::Adaptive();
  ArriveDensely(spinner);
  const std::uint64_t rounds = RoundsOfOneWait(spinner);
  EXPECT_GT(rounds, 0U);
  EXPECT_LT(rounds, kEndlessRounds);
  // The wait that ran out gave its slot back: the next one spins again.
  EXPECT_GT(RoundsOfOneWait(spinner), 0U);
}

// A spinner keeps its slot while it waits; once all slots are held, another
// spinner sleeps at once, and a slot given back (here by a spinner that goes
// away) lets it spin.
TEST(SpinnerTest, SpinSlotsAreSharedAndGivenBack) {
  if (CpusAllowed() < 4) {
    GTEST_SKIP() << "no CPU to spare for spinning here";
  }
  // Each wait refers to its spinner, so the spinners stay where they are.
  std::vector<std::unique_ptr<Spinner>> spinning;
  std::vector<std::unique_ptr<Spinner::Wait>> waits;
  for (;;) {
    Spinner& spinner = *spinning.emplace_back(std::make_unique<Spinner>(Spinner::Adaptive()));
    ArriveDensely(spinner);
    auto wait = std::unique_ptr<Spinner::Wait>(new Spinner::Wait(spinner.Begin()));
    if (!wait->Spinning()) {
      break;
    }
    waits.push_back(std::move(wait));
    ASSERT_LE(waits.size(), static_cast<std::size_t>(CpusAllowed())) << "more spinners than CPUs";
  }
  ASSERT_FALSE(waits.empty());
  Spinner& left_out = *spinning.back();
  EXPECT_EQ(RoundsOfOneWait(left_out), 0U);

  waits.clear();
  spinning.erase(spinning.begin());
  ArriveDensely(left_out);
  EXPECT_GT(RoundsOfOneWait(left_out), 0U);
}

// On two CPUs a spinner would hold a CPU the receiving and verdict threads need.
TEST(SpinnerDeathTest, NeverSpinsOnTwoCpus) {
  if (CpusAllowed() < 2) {
    GTEST_SKIP() << "needs two CPUs";
  }
  // A fresh process, so that the spin slots are counted under the new affinity.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t all;
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof all, &all);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
          if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++kept;
          }
        }
        if (sched_setaffinity(0, sizeof two, &two) != 0) {
          std::_Exit(2);
        }
        Spinner spinner = Spinner::Adaptive();
        ArriveDensely(spinner);
        std::_Exit(RoundsOfOneWait(spinner) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
