#pragma once

#include <cstdint>
#include <string>

#include "netfilter/kernel_stats.h"
#include "netfilter/nfqueue.h"
#include "netfilter/result.h"

namespace nfqueue {

/// SIGUSR1, which asks for the statistics, as a descriptor to wait on. Made
/// before any thread starts: it blocks the signal in the calling thread, and
/// so in every thread started from it, so that the signal neither ends the
/// process nor interrupts anything, and is read where writing the lines is
/// safe. Owns the descriptor.
class StatisticsSignal {
 public:
  /// The blocked signal's descriptor, or the set-up message ("Unable to
  /// watch for SIGUSR1: ", the errno text, a newline).
  static netfilter::Result<StatisticsSignal> Make();

  StatisticsSignal(StatisticsSignal&& other) noexcept;
  StatisticsSignal& operator=(StatisticsSignal&& other) noexcept;
  StatisticsSignal(const StatisticsSignal&) = delete;
  StatisticsSignal& operator=(const StatisticsSignal&) = delete;
  ~StatisticsSignal();

  /// Readable while a signal waits to be taken.
  [[nodiscard]] int fd() const { return fd_; }
  /// Takes every signal that has come and not been taken; gives whether there was one.
  [[nodiscard]] bool Take() const;

 private:
  explicit StatisticsSignal(int fd) : fd_(fd) {}

  int fd_;
};

/// Queue `queue`'s line of the statistics that SIGUSR1 asks for, newline
/// included: what the daemon counted, then the kernel's own counters of the
/// queue, or "kernel n/a" in their place when `kernel` is null (they could
/// not be read). For example, on one line:
///   nfqueue: queue 0: received 2000 delivered 239 dropped_no_taker 1121 dropped_no_entry 0
///   waiting 0 queue_full 640 socket_overflow 0
std::string StatisticsLine(std::uint16_t queue, const netfilter::QueueStats& counts,
                           const netfilter::KernelQueueStats* kernel);

}  // namespace nfqueue
