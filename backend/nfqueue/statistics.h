#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

/// Writes `lines` (the report SIGUSR1 asks for) to `fd` only as far as that
/// needs no wait, and gives whether all of it went. The report is lost, not
/// the echo: when `fd` is a full pipe or socket it is not written, and when
/// its reader is gone the write fails instead of ending the process
/// (SIGPIPE is held on the calling thread meanwhile, and the one such a
/// write raises is taken). The descriptor's open file, which a parent or a
/// terminal may share, is left as it is: no O_NONBLOCK is set on it. A
/// regular file is written whole; a terminal is written when it has room.
/// Written in one write where the descriptor allows (a pipe takes up to
/// PIPE_BUF, 4096 bytes, whole), so that lines are not torn.
bool WriteReport(int fd, std::string_view lines);

}  // namespace nfqueue
