/*
 * Keeps a queue's packet counts and lets each thread name the queue it is working for. CountingFor
 * sets a thread-local pointer that Current gives back, so code without a queue at hand can still
 * count.
 */
#include "netfilter/handoff/counters.h"

namespace netfilter {
namespace {

thread_local QueueCounters* current_counters = nullptr;

HandoffEvent EventOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDelivered:
      return HandoffEvent::kDelivered;
    case Outcome::kDroppedNoTaker:
      return HandoffEvent::kDroppedNoTaker;
    case Outcome::kDroppedNoEntry:
      return HandoffEvent::kDroppedNoEntry;
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case Outcome::kDroppedMalformed:
      break;
  }
  return HandoffEvent::kDroppedMalformed;
}

}  // namespace

QueueCounters* QueueCounters::Current() { return current_counters; }

void QueueCounters::Count(Outcome outcome) {
  // Both are counted here, which keeps received equal to the sum of the four outcomes.
  counts_.Add(HandoffEvent::kReceived);
  counts_.Add(EventOf(outcome));
}

QueueStats QueueCounters::Snapshot() const {
  QueueStats stats;
  stats.received = counts_[HandoffEvent::kReceived];
  stats.delivered = counts_[HandoffEvent::kDelivered];
  stats.dropped_no_taker = counts_[HandoffEvent::kDroppedNoTaker];
  stats.dropped_no_entry = counts_[HandoffEvent::kDroppedNoEntry];
  stats.dropped_malformed = counts_[HandoffEvent::kDroppedMalformed];
  stats.ignored = counts_[HandoffEvent::kIgnored];
  return stats;
}

CountingFor::CountingFor(QueueCounters& counters) : previous_(current_counters) { current_counters = &counters; }

// Restoring the previous pointer lets these scopes nest.
CountingFor::~CountingFor() { current_counters = previous_; }

}  // namespace netfilter
