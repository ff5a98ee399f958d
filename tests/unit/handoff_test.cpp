#include "netfilter/handoff/handoff.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/row_name.h"
#include "tests/unit/handoff_records.h"

namespace {

using namespace std::chrono_literals;
using handofftest::AwaitOrAbort;
using handofftest::ExpectRefused;
using handofftest::Gate;
using handofftest::Point;
using handofftest::Record;

/// How a taker waits: parked in the kernel at once, or spinning for as long as the test runs.
enum class Waits { kParked, kSpinning };

std::uint32_t SpinLimit(Waits waits) { return waits == Waits::kParked ? 0 : UINT32_MAX; }

std::string Name(Waits waits) { return waits == Waits::kParked ? "Parked" : "Spinning"; }

void PrintTo(Waits waits, std::ostream* os) { *os << Name(waits); }

/// One Take on a thread of its own.
class Taker {
 public:
  explicit Taker(Point& point)
      : point_(point), result_(std::async(std::launch::async, [this] {
          thread_ = pthread_self();
          tid_.store(gettid());
          return point_.Take();
        })) {
    AwaitOrAbort([this] { return tid_.load() != 0; }, "the taker thread never started");
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  Taker(Taker&&) = delete;
  Taker& operator=(Taker&&) = delete;
  // A test that failed early may leave the taker waiting: closing the point lets it go.
  ~Taker() {
    if (result_.valid()) {
      point_.Close();
      (void)Result();
    }
  }

  /// Waits until the taker is surely inside Take: asleep in the kernel (parked), or having burnt CPU time that
  /// only the spin of Take can account for.
  void AwaitWaiting(Waits waits) {
    if (waits == Waits::kParked) {
      AwaitOrAbort([this] { return Asleep(); }, "the taker never parked");
      return;
    }
    clockid_t clock{};
    ASSERT_EQ(pthread_getcpuclockid(thread_, &clock), 0);
    AwaitOrAbort(
        [clock] {
          timespec used{};
          return clock_gettime(clock, &used) == 0 && (used.tv_sec > 0 || used.tv_nsec >= 20'000'000);
        },
        "the taker never spun");
  }

  /// Whether Take has returned.
  [[nodiscard]] bool Done() const { return result_.wait_for(0s) == std::future_status::ready; }

  /// What Take gave.
  std::optional<Record> Result() {
    AwaitOrAbort([this] { return Done(); }, "Take never returned");
    return result_.get();
  }

 private:
  [[nodiscard]] bool Asleep() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
  }

  Point& point_;
  pthread_t thread_{};
  std::atomic<pid_t> tid_{0};
  std::future<std::optional<Record>> result_;
};

/// Offers `record` until a taker takes it, for a taker that is on its way to waiting.
void OfferUntilTaken(Point& point, Record& record) {
  AwaitOrAbort([&] { return point.TryOffer(record); }, "no taker ever took the offer");
}

class HandoffWaitTest : public ::testing::TestWithParam<Waits> {
 protected:
  Point point_{SpinLimit(GetParam())};
};

// The point keeps nothing: a record whose offer failed is not there for a taker that comes later.
TEST_P(HandoffWaitTest, LateTakerGetsTheNextOfferNotTheFailedOne) {
  Record early(1);
  ASSERT_FALSE(point_.TryOffer(early));
  Taker taker(point_);
  Record next(2);
  OfferUntilTaken(point_, next);
  const auto got = taker.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(2));
  EXPECT_TRUE(early.Is(1));
}

TEST_P(HandoffWaitTest, LateTakerGetsNothingOnClose) {
  Record early(1);
  ASSERT_FALSE(point_.TryOffer(early));
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  point_.Close();
  EXPECT_FALSE(taker.Result().has_value());
  EXPECT_TRUE(early.Is(1));
}

// CanOffer tells whether an offer now would find a taker, without taking a record.
TEST_P(HandoffWaitTest, CanOfferOnlyWhileATakerWaits) {
  EXPECT_FALSE(point_.CanOffer());
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  EXPECT_TRUE(point_.CanOffer());
  EXPECT_TRUE(point_.CanOffer());  // asking took nothing from the taker
  Record record(3);
  ASSERT_TRUE(point_.TryOffer(record));
  ASSERT_TRUE(taker.Result().has_value());
  EXPECT_FALSE(point_.CanOffer());
  point_.Close();
  EXPECT_FALSE(point_.CanOffer());
}

// A taker that has been given a record is busy, not waiting, until it comes back.
TEST_P(HandoffWaitTest, OneWaitingTakerGetsOnlyTheFirstOfTwoQuickOffers) {
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  Record first(1);
  Record second(2);
  EXPECT_TRUE(point_.TryOffer(first));
  ASSERT_FALSE(point_.TryOffer(second));
  EXPECT_TRUE(second.Is(2));
  const auto got = taker.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(1));

  // Back to wait: the second record goes now.
  Taker back(point_);
  back.AwaitWaiting(GetParam());
  EXPECT_TRUE(point_.TryOffer(second));
  const auto again = back.Result();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Is(2));
}

// An offer that has claimed the taker but is still moving its record in: the taker is no longer waiting, so a
// second offerer fails.
TEST_P(HandoffWaitTest, OfferWhileAnotherIsHandingOverFails) {
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  Gate gate;
  auto held = std::async(std::launch::async, [this, &gate] {
    Record record(1, &gate);
    return point_.TryOffer(record);
  });
  gate.AwaitEntered();
  ExpectRefused(point_, 2);
  EXPECT_FALSE(taker.Done());
  gate.Open();
  EXPECT_TRUE(held.get());
  const auto got = taker.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(1));
}

TEST_P(HandoffWaitTest, CloseWakesAWaitingTakerWithNothing) {
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  point_.Close();
  EXPECT_FALSE(taker.Result().has_value());
  ExpectRefused(point_, 1);
}

// Close lands while an offer that already claimed the taker is moving its record in: the record still arrives,
// and only the next take sees the point closed.
TEST_P(HandoffWaitTest, RecordClaimedAsCloseHappensIsStillDelivered) {
  Taker taker(point_);
  taker.AwaitWaiting(GetParam());
  Gate gate;
  auto held = std::async(std::launch::async, [this, &gate] {
    Record record(1, &gate);
    return point_.TryOffer(record);
  });
  gate.AwaitEntered();
  point_.Close();
  EXPECT_TRUE(point_.closed());
  gate.Open();
  EXPECT_TRUE(held.get());
  const auto got = taker.Result();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Is(1));
  EXPECT_FALSE(point_.Take().has_value());
}

INSTANTIATE_TEST_SUITE_P(Takers, HandoffWaitTest, ::testing::Values(Waits::kParked, Waits::kSpinning),
                         [](const auto& test) { return Name(test.param); });

struct StressCase {
  const char* name;
  std::uint32_t spin_limit;
  int offerers;
  bool close_midway;  ///< close while the offerers still offer
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class HandoffStressTest : public ::testing::TestWithParam<StressCase> {};

// Every record whose offer succeeded is taken exactly once, whole; every record whose offer failed is still
// with its offerer, which offers it again until it is taken or the point closes. Bounded by a count of records
// and by a time budget.
TEST_P(HandoffStressTest, NothingLostOrDoubled) {
  const StressCase& c = GetParam();
  constexpr std::uint64_t kRecordsPerOfferer = 20'000;
  constexpr auto kBudget = 1500ms;
  const auto total = kRecordsPerOfferer * static_cast<std::uint64_t>(c.offerers);

  Point point(c.spin_limit);
  std::vector<std::atomic<std::uint8_t>> offered(total);
  std::vector<std::atomic<std::uint8_t>> taken(total);
  std::atomic<std::uint64_t> damaged{0};
  std::atomic<std::uint64_t> successes{0};

  auto taker = std::async(std::launch::async, [&] {
    while (auto record = point.Take()) {
      if (record->seq >= total || !record->Is(record->seq)) {
        damaged.fetch_add(1);
        continue;
      }
      taken[record->seq].fetch_add(1);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  std::vector<std::thread> offerers;
  offerers.reserve(static_cast<std::size_t>(c.offerers));
  for (int o = 0; o < c.offerers; ++o) {
    offerers.emplace_back([&, o] {
      const std::uint64_t first = static_cast<std::uint64_t>(o) * kRecordsPerOfferer;
      for (std::uint64_t seq = first; seq < first + kRecordsPerOfferer; ++seq) {
        Record record(seq);
        while (!point.TryOffer(record)) {
          if (!record.Is(seq)) {
            damaged.fetch_add(1);
            return;
          }
          if (point.closed() || std::chrono::steady_clock::now() > deadline) {
            return;
          }
        }
        offered[seq].store(1);
        successes.fetch_add(1);
      }
    });
  }
  if (c.close_midway) {
    while (successes.load() < total / 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    point.Close();
  }
  for (auto& t : offerers) {
    t.join();
  }
  point.Close();
  AwaitOrAbort([&] { return taker.wait_for(0s) == std::future_status::ready; }, "the taker never saw the close");
  taker.get();

  EXPECT_EQ(damaged.load(), 0U);
  EXPECT_GT(successes.load(), 0U) << "no offer ever met the taker: the run showed nothing";
  for (std::uint64_t seq = 0; seq < total; ++seq) {
    ASSERT_EQ(taken[seq].load(), offered[seq].load()) << "record " << seq;
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, HandoffStressTest,
                         ::testing::Values(StressCase{"OneOffererParkingTaker", 0, 1, false},
                                           StressCase{"OneOffererSpinningTaker", 1000, 1, false},
                                           StressCase{"ThreeOfferersParkingTaker", 0, 3, false},
                                           StressCase{"ThreeOfferersSpinningTaker", 1000, 3, false},
                                           StressCase{"ThreeOfferersClosedMidway", 100, 3, true}),
                         testsupport::RowName());

}  // namespace
