#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "netfilter/export.h"
#include "netfilter/options.h"
#include "netfilter/result.h"

namespace netfilter {

/// The kernel's own counters of one bound queue, as
/// /proc/net/netfilter/nfnetlink_queue shows them.
struct KernelQueueStats {
  /// The queue number.
  std::uint32_t queue = 0;
  /// The netlink port id of the program that has it bound.
  std::uint32_t peer_portid = 0;
  /// Packets waiting for a verdict now.
  std::uint32_t queue_total = 0;
  /// The copy mode in force (0 none, 1 meta, 2 packet).
  std::uint32_t copy_mode = 0;
  /// The copy range in force; the kernel keeps it below 65535.
  std::uint32_t copy_range = 0;
  /// Packets dropped because the queue was full. Packets that fail-open
  /// accepted instead are not counted anywhere.
  std::uint32_t queue_dropped = 0;
  /// Packets dropped because the program's socket buffer was full.
  std::uint32_t user_dropped = 0;
  /// The last packet id handed out.
  std::uint32_t id_sequence = 0;

  bool operator==(const KernelQueueStats&) const = default;
};

/// Every bound queue's row of the kernel's table.
struct KernelStatsTable {
  /// One per bound queue, in the table's order.
  std::vector<KernelQueueStats> queues;
  /// Lines left out because they are not a queue's row: fewer than eight
  /// decimal numbers, a number beyond 32 bits, or a queue listed before.
  /// Blank lines are not counted; columns after the eighth are ignored.
  std::size_t skipped_lines = 0;
};

/// Reads `text`, laid out as /proc/net/netfilter/nfnetlink_queue is: a line
/// per queue, whitespace between its numbers.
NETFILTER_API KernelStatsTable ParseKernelStats(std::string_view text);

/// Every bound queue's counters in the calling thread's network namespace.
/// Fails with ENOENT when nfnetlink_queue is not loaded and with EACCES
/// where the kernel lets only root read the table.
NETFILTER_API Result<KernelStatsTable> ReadAllKernelStats();

/// The kernel's counters of queue `queue` in the calling thread's network
/// namespace. Fails with ENOENT when no program has it bound.
NETFILTER_API Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue);
/// The same in network namespace `where`, read from a short-lived thread
/// that enters it; its own is read on the calling thread.
NETFILTER_API Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue, const NetworkNamespace& where);
/// The same in the network namespace that `where.netns` or `where.netns_fd`
/// name (NetworkNamespace::Of); the rest of `where` is not looked at. Both
/// at once are refused (EINVAL).
NETFILTER_API Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue, const Options& where);

}  // namespace netfilter
