#pragma once

#include <atomic>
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

/// What became of one packet message that carried an id.
enum class Outcome { kDelivered, kDroppedNoTaker, kDroppedNoEntry, kDroppedMalformed };

/// A queue's live counters. Relaxed atomics: one uncontended increment per
/// event, read only as a snapshot.
class QueueCounters {
 public:
  /// The counters of the queue whose messages the calling thread handles at
  /// the moment (see CountingFor), or nullptr.
  static QueueCounters* Current();

  /// Counts one packet message received and what became of it.
  void Count(Outcome outcome);
  /// Counts one message given no verdict.
  void Ignored() { Add(ignored_); }

  /// The counts so far.
  [[nodiscard]] QueueStats Snapshot() const;

 private:
  static void Add(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> dropped_no_taker_{0};
  std::atomic<std::uint64_t> dropped_no_entry_{0};
  std::atomic<std::uint64_t> dropped_malformed_{0};
  std::atomic<std::uint64_t> ignored_{0};
};

/// Makes `counters` the calling thread's current counters for its lifetime.
/// The library's callback carries only the table key, so the thread that
/// hands a queue's messages to the library (its receive thread, and set-up
/// and teardown, which may see packets while they wait for the kernel's
/// answers) names the queue this way.
class CountingFor {
 public:
  explicit CountingFor(QueueCounters& counters);
  CountingFor(const CountingFor&) = delete;
  CountingFor& operator=(const CountingFor&) = delete;
  CountingFor(CountingFor&&) = delete;
  CountingFor& operator=(CountingFor&&) = delete;
  ~CountingFor();

 private:
  QueueCounters* previous_;
};

}  // namespace netfilter
