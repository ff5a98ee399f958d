#pragma once

#include <cstdint>

#include "netfilter/core/counters.h"
#include "netfilter/core/receive.h"
#include "netfilter/nfqueue.h"

namespace netfilter::detail {

/// What an NFQueue counts: QueueStats' fields. Of a packet message that
/// carries an id, one of kDelivered to kDroppedMalformed says what became of it.
enum class HandoffEvent : std::uint8_t {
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
  /// Counts one packet message received and what became of it, `outcome`.
  void Count(HandoffEvent outcome) {
    counts_.Add(HandoffEvent::kReceived);
    counts_.Add(outcome);
  }
  /// Counts messages given no verdict.
  void Ignored(std::uint64_t messages = 1) { counts_.Add(HandoffEvent::kIgnored, messages); }

  /// Where a receive of the queue counts what it passes over.
  PassedOver* Passed() { return &passed_; }

  /// The counts so far.
  [[nodiscard]] QueueStats Snapshot() const;

 private:
  Counters<HandoffEvent> counts_;
  PassedOver passed_;
};

}  // namespace netfilter::detail
