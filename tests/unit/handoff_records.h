#pragma once

// What the hand-off point's cases share: move-only records that show a
// moved-from or doubled one, a gate that holds an offer in the middle of its
// move, and a bounded wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "netfilter/handoff/handoff.h"

namespace handofftest {

using namespace std::chrono_literals;

// How long anything here may block before the test is declared hung. Generous: under TSan the threads run slowly.
inline constexpr auto kHangGuard = 20s;

/// Ends the test binary when `ready` does not hold within kHangGuard: a hung hand-off would otherwise block the
/// join for ever.
template <typename Ready>
void AwaitOrAbort(Ready ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      (void)std::fprintf(stderr, "hung: %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(1ms);
  }
}

/// Lets a test hold an offer in the middle of moving its record into the point, where the point is claimed but
/// not yet full.
class Gate {
 public:
  /// Called from inside the record's move; blocks until Open.
  void Pass() noexcept {
    entered_.store(true);
    while (!open_.load()) {
      std::this_thread::sleep_for(100us);
    }
  }
  /// Waits until an offer is inside Pass.
  void AwaitEntered() {
    AwaitOrAbort([this] { return entered_.load(); }, "the offer never started moving its record");
  }
  /// Lets the held offer finish.
  void Open() { open_.store(true); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

/// A move-only record. `proof` goes with the record, so a moved-from or doubled record shows; a `gate`, when
/// set, holds the first move (the one into the point) until it is opened.
struct Record {
  std::uint64_t seq = 0;
  std::unique_ptr<std::uint64_t> proof;
  Gate* gate = nullptr;

  explicit Record(std::uint64_t n, Gate* g = nullptr) : seq(n), proof(std::make_unique<std::uint64_t>(n)), gate(g) {}
  Record(Record&& other) noexcept
      : seq(other.seq), proof(std::move(other.proof)), gate(std::exchange(other.gate, nullptr)) {
    if (gate != nullptr) {
      std::exchange(gate, nullptr)->Pass();
    }
  }
  Record& operator=(Record&& other) noexcept {
    seq = other.seq;
    proof = std::move(other.proof);
    gate = std::exchange(other.gate, nullptr);
    return *this;
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() = default;

  /// Whether this still is record `n`, whole.
  [[nodiscard]] bool Is(std::uint64_t n) const { return seq == n && proof != nullptr && *proof == n; }
};

using Point = netfilter::detail::Handoff<Record>;

/// Offers a fresh record `seq` and expects the offer to fail, leaving the record whole with the offerer.
inline void ExpectRefused(Point& point, std::uint64_t seq) {
  Record record(seq);
  if (point.TryOffer(record)) {
    ADD_FAILURE() << "record " << seq << " was taken";
    return;
  }
  EXPECT_TRUE(record.Is(seq));
}

}  // namespace handofftest
