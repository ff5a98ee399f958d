#pragma once

#include "netfilter/core/counters.h"
#include "netfilter/nfqueue.h"

namespace netfilter {

/// What became of one packet message that carried an id.
enum class Outcome { kDelivered, kDroppedNoTaker, kDroppedNoEntry, kDroppedMalformed };

/// The events an NFQueue counts: QueueStats' fields.
enum class HandoffEvent {
  kReceived,
  kDelivered,
  kDroppedNoTaker,
  kDroppedNoEntry,
  kDroppedMalformed,
  kIgnored,
  kCount
};

/// A queue's live counters.
class QueueCounters {
 public:
  /// The counters of the queue whose messages the calling thread handles at
  /// the moment (see CountingFor), or nullptr.
  static QueueCounters* Current();

  /// Counts one packet message received and what became of it.
  void Count(Outcome outcome);
  /// Counts one message given no verdict.
  void Ignored(std::uint64_t messages = 1) { counts_.Add(HandoffEvent::kIgnored, messages); }

  /// The counts so far.
  [[nodiscard]] QueueStats Snapshot() const;

 private:
  detail::Counters<HandoffEvent> counts_;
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
