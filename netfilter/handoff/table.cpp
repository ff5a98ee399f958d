/*
 * Maps keys to hand-off points: registering and withdrawing hold the lock exclusively, while
 * lookups share it and return an owning pointer that stays usable after the lock is released.
 */
#include "netfilter/handoff/table.h"

#include <mutex>
#include <utility>

namespace netfilter {

std::unordered_map<std::uint32_t, std::shared_ptr<detail::HandoffPoint>> theTable;
std::shared_mutex theTabeLock;

void RegisterHandoff(std::uint32_t idx, std::shared_ptr<detail::HandoffPoint> packets) {
  const std::unique_lock lock(theTabeLock);
  theTable.insert_or_assign(idx, std::move(packets));
}

std::uint32_t RegisterNewHandoff(std::uint32_t wanted, std::shared_ptr<detail::HandoffPoint> packets) {
  const std::unique_lock lock(theTabeLock);
  std::uint32_t key = wanted;
  while (theTable.contains(key)) {
    // Unsigned, so 4294967295 steps to 0; with 7 and 8 taken, a wanted 7 gives 9.
    ++key;
  }
  theTable.emplace(key, std::move(packets));
  return key;
}

void WithdrawHandoff(std::uint32_t idx, const std::shared_ptr<detail::HandoffPoint>& packets) {
  const std::unique_lock lock(theTabeLock);
  // Closed even when the entry is gone or replaced, so a thread still holding the point from an
  // earlier lookup has its later offers refused.
  packets->Close();
  const auto entry = theTable.find(idx);
  if (entry != theTable.end() && entry->second == packets) {
    theTable.erase(entry);
  }
}

std::shared_ptr<detail::HandoffPoint> LookupHandoff(std::uint32_t idx) {
  const std::shared_lock lock(theTabeLock);
  const auto entry = theTable.find(idx);
  return entry != theTable.end() ? entry->second : nullptr;
}

}  // namespace netfilter
