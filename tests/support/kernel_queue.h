#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace testsupport {

/// One row of /proc/net/netfilter/nfnetlink_queue: the kernel's view of a bound queue.
struct KernelQueue {
  std::uint32_t queue = 0;
  std::uint32_t portid = 0;
  std::uint32_t queue_total = 0;  ///< packets waiting for a verdict now
  std::uint32_t copy_mode = 0;
  std::uint32_t copy_range = 0;
  std::uint32_t queue_dropped = 0;  ///< dropped because the queue was full
  std::uint32_t user_dropped = 0;   ///< dropped because the socket's buffer was full
  std::uint32_t id_sequence = 0;    ///< the last packet id handed out
};

/// The row of queue `queue` in the calling thread's network namespace, if it is bound.
std::optional<KernelQueue> ReadKernelQueue(std::uint32_t queue);

/// The rows of the daemon's queues 0, 1 and 2.
using DaemonQueues = std::array<KernelQueue, 3>;

/// The rows of queues 0, 1 and 2; one that is not bound fails the test and reads as zeros.
DaemonQueues ReadDaemonQueues();

/// Waits, up to `limit`, until no packet waits for a verdict on queues 0, 1
/// and 2 and `done` (if given) agrees; gives their rows then.
DaemonQueues SettledDaemonQueues(std::chrono::milliseconds limit,
                                 const std::function<bool(const DaemonQueues&)>& done = {});

}  // namespace testsupport
