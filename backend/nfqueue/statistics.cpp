/*
 * Turns SIGUSR1 into a descriptor that can be polled, and formats one queue's counters as a line
 * of text. Make blocks the signal before opening the descriptor, and Take later drains it to tell
 * the caller whether a report is due. StatisticsLine shares no state with them and works from its
 * arguments alone.
 */
#include "backend/nfqueue/statistics.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <utility>

#include "netfilter/errno_text.h"

namespace nfqueue {

netfilter::Result<StatisticsSignal> StatisticsSignal::Make() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Gives its error as the return value, while signalfd below sets errno; err carries either one
  // to the message.
  int err = pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (err == 0) {
    // Non-blocking, because Take reads until nothing is left: a blocking last read would stall the
    // echo's thread.
    const int fd = signalfd(-1, &usr1, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd >= 0) {
      return StatisticsSignal(fd);
    }
    err = errno;
  }
  const std::string step = "Unable to watch for SIGUSR1";
  return netfilter::Error(step, err, step + ": " + netfilter::ErrnoText(err) + "\n");
}

StatisticsSignal::StatisticsSignal(StatisticsSignal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StatisticsSignal& StatisticsSignal::operator=(StatisticsSignal&& other) noexcept {
  // The descriptor held before passes to `other`, whose destructor closes it.
  std::swap(fd_, other.fd_);
  return *this;
}

StatisticsSignal::~StatisticsSignal() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool StatisticsSignal::Take() const {
  bool taken = false;
  signalfd_siginfo info{};
  // Signals sent close together may have merged into one already; each one read asks for the same lines.
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    taken = true;
  }
  return taken;
}

std::string StatisticsLine(std::uint16_t queue, const netfilter::QueueStats& counts,
                           const netfilter::KernelQueueStats* kernel) {
  // Room for every field at its largest (about 230 bytes).
  std::array<char, 320> line{};
  int length = std::snprintf(line.data(), line.size(),
                             "nfqueue: queue %u: received %" PRIu64 " delivered %" PRIu64 " dropped_no_taker %" PRIu64
                             " dropped_no_entry %" PRIu64,
                             static_cast<unsigned>(queue), counts.received, counts.delivered, counts.dropped_no_taker,
                             counts.dropped_no_entry);
  if (length < 0) {
    return {};
  }
  // At most 158, with a five-digit queue and four 20-digit counts, so the second part starts
  // inside the array and the size left cannot wrap.
  const auto used = static_cast<std::size_t>(length);
  if (kernel != nullptr) {
    length = std::snprintf(line.data() + used, line.size() - used,
                           " waiting %" PRIu32 " queue_full %" PRIu32 " socket_overflow %" PRIu32 "\n",
                           kernel->queue_total, kernel->queue_dropped, kernel->user_dropped);
  } else {
    length = std::snprintf(line.data() + used, line.size() - used, " kernel n/a\n");
  }
  // snprintf gives the untruncated length, so the sum is capped at the 319 characters the array
  // can hold.
  return length < 0 ? std::string()
                    : std::string(line.data(), std::min(line.size() - 1, used + static_cast<std::size_t>(length)));
}

}  // namespace nfqueue
