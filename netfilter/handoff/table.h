#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "netfilter/handoff/handoff.h"
#include "netfilter/nfqueue.h"

namespace netfilter {

namespace detail {
/// The hand-off point that carries a queue's packets to its worker.
using HandoffPoint = Handoff<NFPacket>;
}  // namespace detail

/// The process-wide key table: a queue's key, which travels through the
/// kernel as its callback's user data, to that queue's hand-off point.
/// Guarded by theTabeLock. Entries are shared so that a hand-off point found
/// by a lookup outlives the queue that is closing meanwhile.
extern std::unordered_map<std::uint32_t, std::shared_ptr<detail::HandoffPoint>> theTable;

/// Guards theTable: exclusive to register and withdraw, shared to look up.
extern std::shared_mutex theTabeLock;

/// Stores `packets` under `idx`, replacing any entry already there.
void RegisterHandoff(std::uint32_t idx, std::shared_ptr<detail::HandoffPoint> packets);

/// Stores `packets` under the first key from `wanted` on (past the largest,
/// from 0) that has no entry, and gives that key: a key is never taken from
/// another queue, however often the clock that `wanted` comes from reads the
/// same. Finding the key and storing are one step under the exclusive lock.
std::uint32_t RegisterNewHandoff(std::uint32_t wanted, std::shared_ptr<detail::HandoffPoint> packets);

/// Closes `packets` and erases `idx`, as one step under the exclusive lock,
/// so that a lookup sees either the open point or no entry. An entry under
/// `idx` that a later registration put there is left alone.
void WithdrawHandoff(std::uint32_t idx, const std::shared_ptr<detail::HandoffPoint>& packets);

/// The hand-off point under `idx`, or nullptr.
std::shared_ptr<detail::HandoffPoint> LookupHandoff(std::uint32_t idx);

}  // namespace netfilter
