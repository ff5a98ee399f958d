#include "netfilter/handoff/counters.h"

namespace netfilter {
namespace {

thread_local QueueCounters* current_counters = nullptr;

}  // namespace

QueueCounters* QueueCounters::Current() { return current_counters; }

void QueueCounters::Count(Outcome outcome) {
  Add(received_);
  switch (outcome) {
    case Outcome::kDelivered:
      Add(delivered_);
      break;
    case Outcome::kDroppedNoTaker:
      Add(dropped_no_taker_);
      break;
    case Outcome::kDroppedNoEntry:
      Add(dropped_no_entry_);
      break;
    case Outcome::kDroppedMalformed:
      Add(dropped_malformed_);
      break;
  }
}

QueueStats QueueCounters::Snapshot() const {
  QueueStats stats;
  stats.received = received_.load(std::memory_order_relaxed);
  stats.delivered = delivered_.load(std::memory_order_relaxed);
  stats.dropped_no_taker = dropped_no_taker_.load(std::memory_order_relaxed);
  stats.dropped_no_entry = dropped_no_entry_.load(std::memory_order_relaxed);
  stats.dropped_malformed = dropped_malformed_.load(std::memory_order_relaxed);
  stats.ignored = ignored_.load(std::memory_order_relaxed);
  return stats;
}

CountingFor::CountingFor(QueueCounters& counters) : previous_(current_counters) { current_counters = &counters; }

CountingFor::~CountingFor() { current_counters = previous_; }

}  // namespace netfilter
