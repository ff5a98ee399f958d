#pragma once

#include <cstdint>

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
};

/// The kernel's counters of queue `queue` in the calling thread's network
/// namespace. Fails with ENOENT when no program has it bound.
NETFILTER_API Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue);
/// The same in the network namespace that `where.netns` or `where.netns_fd`
/// name (see Options), read from a short-lived thread that enters it; the
/// rest of `where` is not looked at.
NETFILTER_API Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue, const Options& where);

}  // namespace netfilter
