#include "netfilter/core/spinner.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace netfilter::detail {
namespace {

using std::chrono::microseconds;

// Spin only when the recent gap between arrivals is shorter than this, and
// then for up to twice that gap, never longer than kLongestSpin. A parked
// worker wakes in 25-30 µs and an accept takes 10-20 µs: with packets 200 µs
// apart parking loses few of them, and spinning would cost half a core per
// queue; with packets 50 µs apart parking loses many of them to the drop
// rule (bench/README.md, "Spinning"). 150 µs lies between; 100 µs covers two
// gaps of 50 µs.
constexpr Spinner::Clock::duration kSpinWhenGapBelow = microseconds(150);
constexpr Spinner::Clock::duration kLongestSpin = microseconds(100);
// The recent gap is a moving average over about eight arrivals. A longer
// gap (a stall, or idle time) counts as twice the threshold only, so that
// one stall cannot stop the spinning that keeps up with dense traffic.
constexpr int kGapAverageShift = 3;
constexpr Spinner::Clock::duration kLongestGapCounted = 2 * kSpinWhenGapBelow;

}  // namespace

// Half of the CPUs beyond two, which stay for the threads that receive,
// give verdicts and carry the traffic. On two CPUs nothing spins: a spinner
// there holds a whole CPU the others need.
int Spinner::Slots::ForCpus(int cpus) { return std::max(0, (cpus - 2) / 2); }

namespace {

// What LimitProcess chose (kCounted: nothing), and whether Process() has made its slots.
constexpr int kCounted = -1;
std::atomic<int> chosen_process_limit{kCounted};
std::atomic<bool> process_slots_made{false};

}  // namespace

bool Spinner::Slots::LimitProcess(int limit) {
  chosen_process_limit.store(std::max(0, limit));
  return !process_slots_made.load();
}

Spinner::Slots& Spinner::Slots::Process() {
  static Slots slots([] {
    process_slots_made.store(true);
    if (const int chosen = chosen_process_limit.load(); chosen != kCounted) {
      return chosen;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? ForCpus(CPU_COUNT(&cpus)) : 0;
  }());
  return slots;
}

bool Spinner::Slots::Take() {
  int now = taken_.load(std::memory_order_relaxed);
  while (now < limit_) {
    if (taken_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void Spinner::Slots::Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }

Spinner Spinner::Rounds(std::uint32_t rounds) { return {nullptr, nullptr, rounds}; }

Spinner Spinner::Adaptive(Slots& slots, Now now) {
  // With no CPU to spare there is nothing to adapt: the waits are those of a
  // thread that parks at once, without even the clock reads.
  if (slots.limit() == 0) {
    return Rounds(0);
  }
  return {&slots, now, 0};
}

Spinner::Spinner(Spinner&& other) noexcept
    : slots_(other.slots_),
      now_(other.now_),
      rounds_(other.rounds_),
      holds_slot_(std::exchange(other.holds_slot_, false)),
      last_arrival_(other.last_arrival_),
      gap_(other.gap_) {}

Spinner::~Spinner() { Rest(); }

void Spinner::Rest() {
  if (holds_slot_) {
    holds_slot_ = false;
    slots_->Give();
  }
}

Spinner::Wait Spinner::Begin() {
  if (slots_ == nullptr) {
    return {*this, rounds_, Clock::time_point::min()};
  }
  if (gap_ >= kSpinWhenGapBelow) {
    Rest();
    return {*this, 0, Clock::time_point::min()};
  }
  if (!holds_slot_ && !slots_->Take()) {
    return {*this, 0, Clock::time_point::min()};
  }
  holds_slot_ = true;
  return {*this, UINT32_MAX, now_() + std::min(2 * gap_, kLongestSpin)};
}

void Spinner::Arrived(std::uint64_t events) {
  if (slots_ == nullptr || events == 0) {
    return;
  }
  const Clock::time_point now = now_();
  const Clock::duration gap = std::min((now - last_arrival_) / static_cast<Clock::rep>(events), kLongestGapCounted);
  last_arrival_ = now;
  gap_ += (gap - gap_) / (1 << kGapAverageShift);
}

bool Spinner::Wait::Spinning() {
  ++spun_;
  // The clock costs about as much as a pause round: read it every 32 rounds.
  const bool over =
      spun_ > rounds_ || (until_ != Clock::time_point::min() && spun_ % 32 == 0 && owner_.now_() >= until_);
  if (!over) {
    return true;
  }
  rounds_ = 0;
  spun_ = 1;
  // The sleep that follows must not hold a slot another thread could spin in.
  owner_.Rest();
  return false;
}

}  // namespace netfilter::detail
