#pragma once

#include <cstdint>
#include <optional>

#include "netfilter/core/attributes.h"
#include "netfilter/core/receive.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/counters.h"

struct nfq_handle;
struct nfq_q_handle;

namespace netfilter::detail {

/// The body of dispatch_packet: hands the packet over or drops it, and gives which.
HandoffEvent HandOver(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                      nfq_q_handle* qh) noexcept;

/// Reads one packet message of the queue with handle `qh` and key `idx`, its
/// id and payload alone, and hands it over; counts what it came to in
/// `counters`, where given. A message without a whole packet header has no
/// id to give a verdict for: it is counted as ignored.
inline void TakePacket(PacketAttributes attributes, nfq_q_handle* qh, std::uint32_t idx,
                       QueueCounters* counters) noexcept {
  const std::optional<PacketPayload> packet = ParsePacketPayload(attributes);
  if (!packet) {
    if (counters != nullptr) {
      counters->Ignored();
    }
    return;
  }
  const HandoffEvent outcome =
      HandOver(packet->id, packet->payload.data(), static_cast<int>(packet->payload.size()), idx, qh);
  if (counters != nullptr) {
    counters->Count(outcome);
  }
}

/// Drains `fd`, the socket of `h` (Drain): the packet messages of `own` are
/// taken here (TakePacket), the library dispatches the rest; counts in
/// `counters`, where given, as Run does.
void DrainQueue(nfq_handle* h, int fd, const OwnQueue* own, QueueCounters* counters);

}  // namespace netfilter::detail
