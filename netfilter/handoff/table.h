#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "netfilter/handoff/counters.h"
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

namespace detail {

/// Stores `packets` under `idx`, replacing any entry already there.
void RegisterHandoff(std::uint32_t idx, std::shared_ptr<HandoffPoint> packets);

/// Stores `packets` under the first key from `wanted` on (past the largest,
/// from 0) that has no entry, and gives that key: a key is never taken from
/// another queue, however often the clock that `wanted` comes from reads the
/// same. Finding the key and storing are one step under the exclusive lock.
std::uint32_t RegisterNewHandoff(std::uint32_t wanted, std::shared_ptr<HandoffPoint> packets);

/// Closes `packets` and erases `idx`, as one step under the exclusive lock,
/// so that a lookup sees either the open point or no entry. An entry under
/// `idx` that a later registration put there is left alone.
void WithdrawHandoff(std::uint32_t idx, const std::shared_ptr<HandoffPoint>& packets);

/// The hand-off point under `idx`, or nullptr.
std::shared_ptr<HandoffPoint> LookupHandoff(std::uint32_t idx);

/// Makes `counters` the counters under key `idx` for its lifetime (replacing
/// any there), where what that queue's messages come to is counted when the
/// library dispatches them: its callback, nf_callback, carries only the key.
/// A queue keeps them there as long as its messages may reach that callback,
/// from set-up on and past the withdrawal of its hand-off point.
class CountingUnder {
 public:
  CountingUnder(std::uint32_t idx, std::shared_ptr<QueueCounters> counters);
  CountingUnder(const CountingUnder&) = delete;
  CountingUnder& operator=(const CountingUnder&) = delete;
  CountingUnder(CountingUnder&&) = delete;
  CountingUnder& operator=(CountingUnder&&) = delete;
  /// Erases them, unless a later one has replaced them.
  ~CountingUnder();

 private:
  std::uint32_t idx_;
  std::shared_ptr<QueueCounters> counters_;
};

/// The counters under `idx`, or nullptr.
std::shared_ptr<QueueCounters> CountersUnder(std::uint32_t idx);

}  // namespace detail
}  // namespace netfilter
