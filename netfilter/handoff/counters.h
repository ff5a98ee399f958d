#pragma once

#include <atomic>
#include <cstdint>

#include "netfilter/nfqueue.h"

namespace netfilter {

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
