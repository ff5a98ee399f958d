/*
 * Turns a queued packet into an NFPacket and passes it to the queue's waiting taker, or drops it
 * on the spot. The receive loop, nf_callback and the closing drain all reach HandOver, and its
 * callers count the outcome it returns.
 */
#include "netfilter/handoff/receive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "netfilter/core/attributes.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"

namespace netfilter::detail {

HandoffEvent HandOver(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                      nfq_q_handle* qh) noexcept {
  NFPacket packet{IpPacket(), qh, packet_id};
  if (data == nullptr || length <= 0) {
    // No byte to choose the first layer from.
    packet.SetVerdict(NF_DROP);
    return HandoffEvent::kDroppedMalformed;
  }
  // This shared_ptr keeps the point alive through the offer even if WithdrawHandoff erases the
  // entry meanwhile; the offer then fails on the closed point.
  const std::shared_ptr<HandoffPoint> packets = LookupHandoff(idx);
  if (!packets) {
    packet.SetVerdict(NF_DROP);
    return HandoffEvent::kDroppedNoEntry;
  }
  // A packet no taker waits for is dropped as it is, without a copy of its bytes.
  if (!packets->CanOffer()) {
    packet.SetVerdict(NF_DROP);
    return HandoffEvent::kDroppedNoTaker;
  }
  try {
    std::vector<std::uint8_t> bytes(data, data + length);
    // Must come before the move below, which empties bytes.
    const IpPacket::Network network = IpPacket::NetworkOf(bytes.front());
    packet.Packet = IpPacket(std::move(bytes), network);
  } catch (...) {
    // Out of memory for the copy.
    packet.SetVerdict(NF_DROP);
    return HandoffEvent::kDroppedMalformed;
  }
  // Since CanOffer, another offer may have claimed the taker or the point may have closed. A
  // failed offer leaves packet untouched, so it can still take the drop verdict.
  if (!packets->TryOffer(packet)) {
    packet.SetVerdict(NF_DROP);
    return HandoffEvent::kDroppedNoTaker;
  }
  return HandoffEvent::kDelivered;
}

void DrainQueue(nfq_handle* h, int fd, const OwnQueue* own, QueueCounters* counters) {
  const std::unique_ptr<char[]> buffer = MakeReceiveBuffer();
  if (!buffer) {
    return;
  }
  const OwnQueue mine = own != nullptr ? *own : OwnQueue{};
  Receiver receiver(h, fd, own != nullptr ? std::optional(mine.number) : std::nullopt, 0,
                    {buffer.get(), kReceiveBufferSize}, counters != nullptr ? counters->Passed() : nullptr);
  Drain(receiver, [&mine, counters](PacketAttributes packet) { TakePacket(packet, mine.qh, mine.idx, counters); });
}

}  // namespace netfilter::detail
