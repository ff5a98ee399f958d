#pragma once

// nfqueue.Queue: one bound queue as Python uses it.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "netfilter/options.h"
#include "netfilter/queue.h"

namespace nfqueue_python {

/// A bound queue and what the binding keeps beside it. Held by the Python
/// object and, for the length of each call, by the call, so that close()
/// on one thread never pulls the queue from under a receive on another.
struct QueueState {
  QueueState(netfilter::Queue bound, netfilter::Options given, std::string replaying = {})
      : queue(std::move(bound)), options(std::move(given)), replay(std::move(replaying)) {}

  netfilter::Queue queue;
  /// As opened: the release verdict for its packets, the namespace for kernel_stats().
  const netfilter::Options options;
  /// The capture file a replay reads; empty for a kernel queue.
  const std::string replay;
  /// The library lets one thread at a time receive; Python programs need not know.
  std::mutex receiving;
};

/// What one nfqueue.Queue holds.
struct QueueObject {
  QueueObject(std::shared_ptr<QueueState> bound, std::uint16_t queue)
      : state(std::move(bound)), number(queue), replay(state->replay) {}
  QueueObject(const QueueObject&) = delete;
  QueueObject& operator=(const QueueObject&) = delete;
  QueueObject(QueueObject&&) noexcept = default;
  QueueObject& operator=(QueueObject&&) = delete;
  /// Closes the queue, with the interpreter lock released.
  ~QueueObject();

  /// Unbinds, once the last packet is gone too; wakes a receive on another thread.
  void Close();

  /// Empty once closed.
  std::shared_ptr<QueueState> state;
  /// The queue number, kept after close for messages and repr.
  std::uint16_t number;
  /// The capture file of a replay, kept after close for repr; empty for a kernel queue.
  std::string replay;
  /// The counts as they were at close.
  netfilter::ReceiveStats closing_stats;
};

/// Defines nfqueue.Queue in `module`.
void DefineQueue(pybind11::module_& module);

}  // namespace nfqueue_python
