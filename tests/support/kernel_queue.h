#pragma once

#include <cstdint>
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

}  // namespace testsupport
