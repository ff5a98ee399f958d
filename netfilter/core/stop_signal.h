#pragma once

#include <atomic>

#include "netfilter/result.h"

namespace netfilter::detail {

/// Tells a receive loop to end: a flag it checks between messages, and an
/// eventfd that wakes it from its wait for the next one. Netlink sockets
/// cannot be shut down, and closing a descriptor does not wake a thread
/// blocked on it, so the loop waits on both descriptors.
class StopSignal {
 public:
  /// Makes a lowered signal, or the eventfd's failure.
  static Result<StopSignal> Make();

  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&& other) noexcept;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  /// Raises the signal and wakes the loop waiting on fd().
  void Raise();
  /// Whether Raise has been called.
  [[nodiscard]] bool raised() const { return raised_.load(std::memory_order_acquire); }
  /// Becomes readable once the signal is raised.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit StopSignal(int fd) : fd_(fd) {}

  int fd_;
  std::atomic<bool> raised_{false};
};

}  // namespace netfilter::detail
