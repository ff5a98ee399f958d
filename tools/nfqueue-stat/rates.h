#pragma once

#include <netfilter/kernel_stats.h>

#include <optional>

namespace nfqstat {

/// A queue's counters per second over an interval.
struct Rates {
  /// Packets given an id: queued to the program (those then lost to a full socket buffer included).
  double queued = 0;
  /// Packets dropped because the queue was full.
  double full_drops = 0;
  /// Packets dropped because the program's socket buffer was full.
  double socket_drops = 0;
};

/// The rates from `before` to `now`, `seconds` apart, of the same queue.
/// None when they cannot be told: no time passed, another program's socket
/// has the queue now, or a counter went back (the queue was bound afresh).
/// A counter that wrapped past 2^32 counts on.
std::optional<Rates> RatesBetween(const netfilter::KernelQueueStats& before, const netfilter::KernelQueueStats& now,
                                  double seconds);

}  // namespace nfqstat
