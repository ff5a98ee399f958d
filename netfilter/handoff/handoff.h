#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "netfilter/core/spinner.h"
#include "netfilter/handoff/park.h"

namespace netfilter::detail {

/// A rendezvous point with no capacity: it never stores a record. An offer
/// succeeds only when a taker is already waiting at that instant and never
/// waits itself; a take waits until an offer passes it a record, or until the
/// point is closed.
///
/// Any number of threads may offer; at most one thread may take at a time.
/// An offer to a waiting taker costs one compare-and-swap and one increment
/// of the same word, plus a futex wake only when the taker has parked.
template <typename T>
class Handoff {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a record must move without throwing");

 public:
  /// Makes an open point. A taker spins `spin_limit` rounds of a CPU pause
  /// hint for an offer before it parks in the kernel.
  explicit Handoff(std::uint32_t spin_limit = 0) : spinner_(Spinner::Rounds(spin_limit)) {}
  /// Makes an open point whose taker spins as `spinner` decides before it parks.
  explicit Handoff(Spinner spinner) : spinner_(std::move(spinner)) {}

  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  Handoff(Handoff&&) = delete;
  Handoff& operator=(Handoff&&) = delete;
  ~Handoff() = default;

  /// Passes `record` to the taker waiting at this instant and wakes it.
  /// Gives false at once, leaving `record` untouched, when no taker is
  /// waiting or the point is closed.
  bool TryOffer(T& record) {
    offers_.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    // A taker that goes from spinning to parked meanwhile is still waiting: try again. Every other change
    // (another offer claimed it, or Close) ends the loop, so it never waits.
    do {
      if (seen != kWaiting && seen != kParked) {
        return false;
      }
    } while (!state_.compare_exchange_weak(seen, kClaimed, std::memory_order_acquire, std::memory_order_relaxed));
    slot_.emplace(std::move(record));
    // kClaimed + 1 == kFull; an add keeps a closed bit set meanwhile, and the
    // claimed record is still delivered.
    state_.fetch_add(1, std::memory_order_release);
    if (seen == kParked) {
      Unpark(state_, 1);
    }
    return true;
  }

  /// Whether a taker waits at this instant, so that an offer now would find
  /// it. When none does, this counts as a failed offer (the taker's spinner
  /// learns from those), and the caller need not build a record that could
  /// only be turned away.
  bool CanOffer() {
    const std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kWaiting || seen == kParked) {
      return true;
    }
    offers_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  /// Waits for the next offered record. Gives std::nullopt once the point is
  /// closed and no record has been passed to this taker.
  std::optional<T> Take() {
    std::uint32_t seen = kIdle;
    if (!state_.compare_exchange_strong(seen, kWaiting, std::memory_order_acquire, std::memory_order_acquire)) {
      assert((seen & kClosed) != 0 && "only one thread may take at a time");
      return std::nullopt;
    }
    // The spinner learns from every offer made, taken or not: offers that
    // failed while this taker was busy are what spinning would have caught.
    const std::uint64_t offers = offers_.load(std::memory_order_relaxed);
    spinner_.Arrived(offers - offers_seen_);
    offers_seen_ = offers;
    bool parked = false;
    Spinner::Wait wait = spinner_.Begin();
    for (;;) {
      seen = state_.load(std::memory_order_acquire);
      const std::uint32_t status = seen & kStatusMask;
      if (status == kFull) {
        return Collect();
      }
      if (status == kClaimed) {
        // An offerer is moving the record in. It wakes us only if it found us parked.
        if (parked) {
          ParkWhile(state_, seen);
        } else {
          CpuRelax();
        }
        continue;
      }
      if ((seen & kClosed) != 0) {
        if (state_.compare_exchange_strong(seen, kIdle | kClosed, std::memory_order_relaxed)) {
          return std::nullopt;
        }
        continue;
      }
      if (status == kWaiting && !parked && wait.Spinning()) {
        CpuRelax();
        continue;
      }
      if (status == kWaiting && !state_.compare_exchange_strong(seen, kParked, std::memory_order_relaxed)) {
        continue;
      }
      parked = true;
      ParkWhile(state_, kParked);
    }
  }

  /// Closes the point and wakes a waiting taker, which then gives no record.
  /// Later offers fail. Closing again changes nothing.
  void Close() {
    const std::uint32_t before = state_.fetch_or(kClosed, std::memory_order_acq_rel);
    if ((before & kStatusMask) == kParked) {
      Unpark(state_, 1);
    }
  }

  /// Whether Close has been called.
  [[nodiscard]] bool closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

 private:
  // The taker's side of the word moves kIdle -> kWaiting [-> kParked]; an
  // offerer moves it on to kClaimed and kFull; the taker collects and goes
  // back to kIdle. kClosed is a separate bit so that a record already claimed
  // survives a concurrent Close.
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kWaiting = 1;
  static constexpr std::uint32_t kParked = 2;
  static constexpr std::uint32_t kClaimed = 3;
  static constexpr std::uint32_t kFull = 4;
  static constexpr std::uint32_t kStatusMask = 7;
  static constexpr std::uint32_t kClosed = 8;

  T Collect() {
    T record = std::move(*slot_);
    slot_.reset();
    state_.fetch_and(kClosed, std::memory_order_release);
    return record;
  }

  // The word starts a cache line of its own, away from whatever the owner
  // keeps next to the point; a small record shares the line with it.
  alignas(64) std::atomic<std::uint32_t> state_{kIdle};
  std::optional<T> slot_;
  // The taker's own: only the taking thread touches them.
  Spinner spinner_;
  std::uint64_t offers_seen_ = 0;
  // Every offer counts itself here, on a line of its own: the taker reads it
  // once per take, so a failing offer stays a local increment.
  alignas(64) std::atomic<std::uint64_t> offers_{0};
};

}  // namespace netfilter::detail
