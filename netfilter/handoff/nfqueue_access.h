#pragma once

#include <cstdint>

#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"

namespace netfilter::detail {

/// What the library's own tests and benchmarks may read of an NFQueue.
struct NFQueueAccess {
  /// The queue's key in theTable.
  static std::uint32_t Key(const NFQueue& queue);
  /// The hand-off point behind the queue's GetPackets().
  static HandoffPoint& Point(const NFQueue& queue);
  /// The queue's netlink socket.
  static int Descriptor(const NFQueue& queue);
};

}  // namespace netfilter::detail
