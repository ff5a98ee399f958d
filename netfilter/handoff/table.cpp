#include "netfilter/handoff/table.h"

#include <mutex>
#include <utility>

namespace netfilter {

std::unordered_map<std::uint32_t, std::shared_ptr<detail::HandoffPoint>> theTable;
std::shared_mutex theTabeLock;

namespace detail {
namespace {

// Apart from theTable and its lock: a lookup of counters never waits for one of a hand-off point.
std::unordered_map<std::uint32_t, std::shared_ptr<QueueCounters>> counters_table;
std::shared_mutex counters_lock;

/// Erases `idx` from `table` if it still maps to `value`: an entry that a later registration put there stays.
template <typename Table, typename Value>
void EraseIfStill(Table& table, std::uint32_t idx, const Value& value) {
  const auto entry = table.find(idx);
  if (entry != table.end() && entry->second == value) {
    table.erase(entry);
  }
}

}  // namespace

void RegisterHandoff(std::uint32_t idx, std::shared_ptr<HandoffPoint> packets) {
  const std::unique_lock lock(theTabeLock);
  theTable.insert_or_assign(idx, std::move(packets));
}

std::uint32_t RegisterNewHandoff(std::uint32_t wanted, std::shared_ptr<HandoffPoint> packets) {
  const std::unique_lock lock(theTabeLock);
  std::uint32_t key = wanted;
  while (theTable.contains(key)) {
    ++key;
  }
  theTable.emplace(key, std::move(packets));
  return key;
}

void WithdrawHandoff(std::uint32_t idx, const std::shared_ptr<HandoffPoint>& packets) {
  const std::unique_lock lock(theTabeLock);
  packets->Close();
  EraseIfStill(theTable, idx, packets);
}

std::shared_ptr<HandoffPoint> LookupHandoff(std::uint32_t idx) {
  const std::shared_lock lock(theTabeLock);
  const auto entry = theTable.find(idx);
  return entry != theTable.end() ? entry->second : nullptr;
}

CountingUnder::CountingUnder(std::uint32_t idx, std::shared_ptr<QueueCounters> counters)
    : idx_(idx), counters_(std::move(counters)) {
  const std::unique_lock lock(counters_lock);
  counters_table.insert_or_assign(idx_, counters_);
}

CountingUnder::~CountingUnder() {
  const std::unique_lock lock(counters_lock);
  EraseIfStill(counters_table, idx_, counters_);
}

std::shared_ptr<QueueCounters> CountersUnder(std::uint32_t idx) {
  const std::shared_lock lock(counters_lock);
  const auto entry = counters_table.find(idx);
  return entry != counters_table.end() ? entry->second : nullptr;
}

}  // namespace detail
}  // namespace netfilter
