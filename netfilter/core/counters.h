#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace netfilter::detail {

/// A queue's live event counters, one per member of `Name`, an enum whose
/// last member, kCount, is their number. Relaxed atomics: one uncontended
/// increment per event, read only as a snapshot; any thread may count.
template <typename Name>
class Counters {
 public:
  /// Counts `events` more of `name`.
  void Add(Name name, std::uint64_t events = 1) {
    counts_[static_cast<std::size_t>(name)].fetch_add(events, std::memory_order_relaxed);
  }
  /// The count of `name` so far.
  [[nodiscard]] std::uint64_t operator[](Name name) const {
    return counts_[static_cast<std::size_t>(name)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Name::kCount)> counts_{};
};

}  // namespace netfilter::detail
