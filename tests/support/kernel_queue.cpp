#include "tests/support/kernel_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

std::optional<KernelQueue> ReadKernelQueue(std::uint32_t queue) {
  // The file is read through /proc/thread-self so that it shows this thread's namespace.
  std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    KernelQueue row;
    if (fields >> row.queue >> row.portid >> row.queue_total >> row.copy_mode >> row.copy_range >> row.queue_dropped >>
            row.user_dropped >> row.id_sequence &&
        row.queue == queue) {
      return row;
    }
  }
  return std::nullopt;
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
    if ((idle && (!done || done(rows))) || std::chrono::steady_clock::now() >= deadline) {
      return rows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
