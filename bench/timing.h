#pragma once

// Timing helpers for the micro-benchmarks: a cheap cross-core clock and
// latency samples reported as percentiles.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

/// The time-stamp counter, fenced so that it is read after everything before
/// it and before everything after it. It runs at a constant rate and agrees
/// across cores on the machines we measure on (constant_tsc, nonstop_tsc), so
/// a stamp taken on one thread can be compared with one taken on another.
inline std::uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_lfence();
  const std::uint64_t now = __rdtsc();
  _mm_lfence();
  return now;
#else
  // Elsewhere the steady clock, in nanoseconds, stands in.
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

/// Nanoseconds per tick, measured once against the steady clock.
inline double NsPerTick() {
  static const double kNsPerTick = [] {
    using Clock = std::chrono::steady_clock;
    const auto wall_start = Clock::now();
    const std::uint64_t tick_start = Ticks();
    while (Clock::now() - wall_start < std::chrono::milliseconds(50)) {
    }
    const std::uint64_t tick_end = Ticks();
    const auto wall_end = Clock::now();
    const double ns = std::chrono::duration<double, std::nano>(wall_end - wall_start).count();
    return ns / static_cast<double>(tick_end - tick_start);
  }();
  return kNsPerTick;
}

/// Converts a tick count to nanoseconds.
inline double TicksToNs(std::uint64_t ticks) { return static_cast<double>(ticks) * NsPerTick(); }

/// Busy-waits for about `ns` nanoseconds without touching shared memory.
inline void SpinFor(double ns) {
  const std::uint64_t until = Ticks() + static_cast<std::uint64_t>(ns / NsPerTick());
  while (Ticks() < until) {
  }
}

/// The two threads of a two-thread benchmark.
enum class Role { kMain = 0, kHelper = 1 };

/// Pins the calling thread to its role's CPU when NFQ_BENCH_CPUS names two
/// ("3,7": main thread on 3, helper on 7), so that the threads do not
/// migrate during a run. Unpinned runs show what the scheduler gives the
/// daemon. On a virtual machine the host still places the virtual CPUs, so
/// a pinned pair does not make a line transfer cost the same from run to run.
inline void PinThisThread(Role role) {
  const char* cpus = std::getenv("NFQ_BENCH_CPUS");
  if (cpus == nullptr) {
    return;
  }
  char* rest = nullptr;
  const long main_cpu = std::strtol(cpus, &rest, 10);
  if (rest == cpus || *rest != ',') {
    return;
  }
  const long helper_cpu = std::strtol(rest + 1, nullptr, 10);
  const long cpu = role == Role::kMain ? main_cpu : helper_cpu;
  if (cpu < 0 || cpu >= CPU_SETSIZE) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/// Latency samples of one benchmark run, in ticks. Storage is fixed up
/// front, so recording never allocates inside a timed loop; samples beyond
/// the capacity are not kept.
class Samples {
 public:
  /// Room for `capacity` samples.
  explicit Samples(std::size_t capacity) { ticks_.reserve(capacity); }

  /// Records one latency from `start` to `end`; an end before its start
  /// (clocks of two cores out of step) is counted apart and not recorded.
  void Add(std::uint64_t start, std::uint64_t end) {
    if (end < start) {
      ++backwards_;
      return;
    }
    if (ticks_.size() < ticks_.capacity()) {
      ticks_.push_back(end - start);
    }
  }

  /// Publishes median, 99th percentile and mean as `<prefix>_p50_ns`,
  /// `<prefix>_p99_ns` and `<prefix>_mean_ns`.
  void Report(benchmark::State& state, const std::string& prefix) {
    if (ticks_.empty()) {
      return;
    }
    state.counters[prefix + "_p50_ns"] = TicksToNs(Percentile(0.50));
    state.counters[prefix + "_p99_ns"] = TicksToNs(Percentile(0.99));
    double sum = 0;
    for (const std::uint64_t t : ticks_) {
      sum += static_cast<double>(t);
    }
    state.counters[prefix + "_mean_ns"] = sum / static_cast<double>(ticks_.size()) * NsPerTick();
    if (backwards_ != 0) {
      state.counters[prefix + "_backwards"] = static_cast<double>(backwards_);
    }
  }

 private:
  std::uint64_t Percentile(double p) {
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(ticks_.size() - 1));
    std::nth_element(ticks_.begin(), ticks_.begin() + static_cast<std::ptrdiff_t>(rank), ticks_.end());
    return ticks_[rank];
  }

  std::vector<std::uint64_t> ticks_;
  std::uint64_t backwards_ = 0;
};

/// How many samples a run keeps: one per iteration, up to a bound that keeps
/// long cheap runs from reserving gigabytes.
inline std::size_t SampleCapacity(const benchmark::State& state) {
  constexpr benchmark::IterationCount kMaxSamples = 1 << 22;
  return static_cast<std::size_t>(std::min(state.max_iterations, kMaxSamples));
}

}  // namespace bench
