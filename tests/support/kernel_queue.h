#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "netfilter/kernel_stats.h"

namespace testsupport {

/// One row of /proc/net/netfilter/nfnetlink_queue: the kernel's view of a bound queue.
using KernelQueue = netfilter::KernelQueueStats;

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
