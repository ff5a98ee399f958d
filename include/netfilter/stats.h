#pragma once

#include <cstdint>

namespace netfilter {

/// A snapshot of how a queue's packet messages fared. Every message that
/// carries a packet id is `received` and owes one verdict, so
///   received == delivered + dropped_no_taker + dropped_no_entry + dropped_malformed.
struct QueueStats {
  /// Packet messages from the kernel with a packet id.
  std::uint64_t received = 0;
  /// Handed to the worker waiting at that instant, which owes the verdict.
  std::uint64_t delivered = 0;
  /// Dropped at once: no worker was waiting.
  std::uint64_t dropped_no_taker = 0;
  /// Dropped at once: the queue's key had no table entry.
  std::uint64_t dropped_no_entry = 0;
  /// Dropped at once: no payload, an empty one, or no memory to copy it.
  std::uint64_t dropped_malformed = 0;
  /// Messages given no verdict: without a whole packet header (no id to
  /// answer), or not sent by the kernel.
  std::uint64_t ignored = 0;
};

}  // namespace netfilter
