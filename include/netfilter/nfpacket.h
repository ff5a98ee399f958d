#pragma once

#include <cstdint>

#include "netfilter/handoff.h"
#include "netfilter/ip_packet.h"

struct nfq_q_handle;

// The kernel's own verdict names, spelled exactly as <linux/netfilter.h>
// spells them, so that either header may come first. That header is not
// included: it clashes with <netinet/in.h>.
#ifndef NF_DROP
#define NF_DROP 0
#endif
#ifndef NF_ACCEPT
#define NF_ACCEPT 1
#endif

namespace netfilter {

/// The kernel's netfilter verdict for one queued packet: NF_DROP (0) to
/// discard it, NF_ACCEPT (1) to let it continue on its way.
using Verdict = std::uint32_t;

/// One queued packet as a queue hands it to its consumer. It owns its bytes
/// and refers to the queue handle it came from, which stays valid until that
/// queue is closed. Exactly one verdict is owed for it.
struct NFPacket {
  /// The packet's bytes from the network layer on, decoded on demand.
  IpPacket Packet;
  /// The queue the packet came from; the verdict goes through it. Not owned.
  nfq_q_handle* qh = nullptr;
  /// The kernel's packet id, in host byte order.
  std::uint32_t id = 0;

  /// Gives the kernel verdict `v` for this packet, leaving its bytes and
  /// mark as they are. The outcome is not reported: a packet the kernel no
  /// longer holds is simply not found there.
  void SetVerdict(Verdict v) const;
};

/// The hand-off point that carries a queue's packets to its worker.
using PacketHandoff = Handoff<NFPacket>;

}  // namespace netfilter
