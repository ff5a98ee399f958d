#pragma once

// The fixed hand-off binding the nfqueue daemon is built on: a queue with its
// own receive thread that offers each packet to a waiting worker and drops
// the packets that find none. For a queue you read yourself, see queue.h.

#include <cstdint>
#include <memory>
#include <optional>

#include "netfilter/export.h"
#include "netfilter/ip_packet.h"
#include "netfilter/result.h"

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

namespace detail {
template <typename T>
class Handoff;
struct NFQueueAccess;
}  // namespace detail

/// The kernel's netfilter verdict for one queued packet: NF_DROP (0) to
/// discard it, NF_ACCEPT (1) to let it continue on its way.
using Verdict = std::uint32_t;

/// One queued packet as an NFQueue hands it to its worker. It owns its bytes
/// and refers to the queue handle it came from, which stays valid until that
/// queue is closed. Exactly one verdict is owed for it.
struct NETFILTER_API NFPacket {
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

/// The receiving side of an NFQueue's hand-off point: a rendezvous with no
/// capacity. The queue's receive thread offers each packet without waiting;
/// the offer succeeds only while a Take is waiting, and a packet that finds
/// none is dropped at once. One thread at a time may take.
class NETFILTER_API PacketHandoff {
 public:
  /// Made by the library only, over its own hand-off point.
  NETFILTER_LOCAL explicit PacketHandoff(detail::Handoff<NFPacket>& point) noexcept : point_(&point) {}
  PacketHandoff(const PacketHandoff&) = delete;
  PacketHandoff& operator=(const PacketHandoff&) = delete;
  PacketHandoff(PacketHandoff&&) = delete;
  PacketHandoff& operator=(PacketHandoff&&) = delete;
  ~PacketHandoff() = default;

  /// Waits for the next packet and gives it; the taker then owes its
  /// verdict. Gives std::nullopt once the point is closed.
  std::optional<NFPacket> Take();
  /// Closes the point: a waiting Take wakes and gives nothing, and every
  /// later offer fails, so its packet is dropped. Closing again does nothing.
  void Close();
  /// Whether the point is closed.
  [[nodiscard]] bool closed() const;

 private:
  detail::Handoff<NFPacket>* point_;
};

/// A snapshot of how an NFQueue's packet messages fared. Every message that
/// carries a packet id is `received` and owes one verdict, so
///   received == delivered + dropped_no_taker + dropped_no_entry + dropped_malformed.
struct QueueStats {
  /// Packet messages from the kernel with a packet id.
  std::uint64_t received = 0;
  /// Handed to the worker waiting at that instant, which owes the verdict.
  std::uint64_t delivered = 0;
  /// Dropped at once: no worker was waiting.
  std::uint64_t dropped_no_taker = 0;
  /// Dropped at once: the queue's key had no table entry.
  std::uint64_t dropped_no_entry = 0;
  /// Dropped at once: no payload, an empty one, or no memory to copy it.
  std::uint64_t dropped_malformed = 0;
  /// Messages given no verdict: without a whole packet header (no id to
  /// answer), or not sent by the kernel.
  std::uint64_t ignored = 0;
};

class NFQueue;

/// Binds netfilter queue `queue_id` with a kernel-side limit of
/// `max_packets_in_queue` packets, asking for up to `packet_size` bytes of each
/// packet, registers its hand-off point and starts its receive thread.
/// Gives the running queue, or the failed step's message (ending in a
/// newline) with nothing left behind: handles released, entry withdrawn.
NETFILTER_API Result<NFQueue> NewNFQueue(std::uint16_t queue_id, std::uint32_t max_packets_in_queue,
                                         std::uint32_t packet_size);

/// One bound netfilter queue: its library and queue handles, its netlink
/// descriptor, its hand-off point and its receive thread. Move-only; closes
/// itself when destroyed.
class NETFILTER_API NFQueue {
 public:
  NFQueue(NFQueue&&) noexcept;
  NFQueue& operator=(NFQueue&&) noexcept;
  NFQueue(const NFQueue&) = delete;
  NFQueue& operator=(const NFQueue&) = delete;
  ~NFQueue();

  /// The receiving side of this queue's hand-off point; the same one on
  /// every call, valid for the life of this object.
  [[nodiscard]] PacketHandoff& GetPackets() const;

  /// How this queue's packet messages have fared so far.
  [[nodiscard]] QueueStats stats() const;

  /// Empty while the receive loop runs; once it has ended, the errno it
  /// ended with (0 when Close ended it or the socket reported its end). A
  /// take from GetPackets() keeps waiting then: no packet comes any more.
  [[nodiscard]] std::optional<int> ended() const;

  /// Tears the queue down: ends the receive thread and waits for it, closes
  /// the hand-off point and withdraws it from the library's key table, then
  /// destroys the queue handle and closes the library handle (and with it
  /// the socket). Packets taken from GetPackets() must have had their
  /// verdict by then. Closing again does nothing.
  void Close();

 private:
  /// What the library keeps of a queue.
  struct State;
  friend struct detail::NFQueueAccess;
  friend NETFILTER_API Result<NFQueue> NewNFQueue(std::uint16_t, std::uint32_t, std::uint32_t);
  NETFILTER_LOCAL explicit NFQueue(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace netfilter
