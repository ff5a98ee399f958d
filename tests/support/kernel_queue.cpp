/*
 * Samples the kernel's counters for the daemon's three queues, one row read at a time, and can
 * repeat the sample every 20 ms until the queues drain.
 */
#include "tests/support/kernel_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace testsupport {

std::optional<KernelQueue> ReadKernelQueue(std::uint32_t queue) {
  auto row = netfilter::ReadKernelStats(static_cast<std::uint16_t>(queue));
  return row.has_value() ? std::optional<KernelQueue>(*row) : std::nullopt;
}

DaemonQueues ReadDaemonQueues() {
  DaemonQueues rows{};
  for (std::uint32_t q = 0; q < rows.size(); ++q) {
    const auto row = ReadKernelQueue(q);
    EXPECT_TRUE(row.has_value()) << "queue " << q << " is not bound";
    if (row) {
      rows[q] = *row;
    }
  }
  return rows;
}

DaemonQueues SettledDaemonQueues(std::chrono::milliseconds limit,
                                 const std::function<bool(const DaemonQueues&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const DaemonQueues rows = ReadDaemonQueues();
    const bool idle = std::ranges::all_of(rows, [](const KernelQueue& row) { return row.queue_total == 0; });
    // `done` is asked only about idle rows. The deadline is checked after a sample, so a zero
    // limit still gives one reading, and rows returned at the deadline may still show waiting
    // packets.
    if ((idle && (!done || done(rows))) || std::chrono::steady_clock::now() >= deadline) {
      return rows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
