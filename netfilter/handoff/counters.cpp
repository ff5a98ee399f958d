/*
 * Copies a queue's live counts into a QueueStats one by one, so a snapshot taken while packets
 * arrive may show a packet as received before its outcome.
 */
#include "netfilter/handoff/counters.h"

namespace netfilter::detail {

QueueStats QueueCounters::Snapshot() const {
  QueueStats stats;
  stats.received = counts_[HandoffEvent::kReceived];
  stats.delivered = counts_[HandoffEvent::kDelivered];
  stats.dropped_no_taker = counts_[HandoffEvent::kDroppedNoTaker];
  stats.dropped_no_entry = counts_[HandoffEvent::kDroppedNoEntry];
  stats.dropped_malformed = counts_[HandoffEvent::kDroppedMalformed];
  // Adds messages counted through Ignored to those a receive passed over.
  stats.ignored = counts_[HandoffEvent::kIgnored] + passed_.foreign.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace netfilter::detail
