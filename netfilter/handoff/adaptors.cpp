#include "netfilter/handoff/adaptors.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "netfilter/core/attributes.h"
#include "netfilter/core/nfq_calls.h"
#include "netfilter/core/receive.h"
#include "netfilter/handoff/receive.h"
#include "netfilter/handoff/table.h"

namespace netfilter {
namespace {

constexpr detail::Patience kForever = detail::Patience::Forever();

}  // namespace

void* detail::UserDataOf(std::uint32_t idx) {
  // Never dereferenced: only its low 32 bits are read back.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(idx));  // NOLINT(performance-no-int-to-ptr)
}

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* /*nfa*/, void* key) noexcept {
  const auto idx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
  const std::optional<detail::PacketPayload> packet = detail::ParsePacketPayload(detail::AttributesOf(nfmsg));
  if (!packet) {
    // Without a whole header there is no id to give a verdict for.
    if (const auto counters = detail::CountersUnder(idx)) {
      counters->Ignored();
    }
    return 0;
  }
  dispatch_packet(packet->id, packet->payload.data(), static_cast<int>(packet->payload.size()), idx, qh);
  return 0;
}

nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx) {
  return detail::Calls().create_queue(h, queue, &nf_callback, detail::UserDataOf(idx));
}

int Run(nfq_handle* h, int fd, const detail::StopSignal& stop, const detail::OwnQueue* own,
        detail::QueueCounters* counters) {
  const std::unique_ptr<char[]> buffer = detail::MakeReceiveBuffer();
  if (!buffer) {
    return ENOMEM;
  }
  // The loop's own copy: its caller need not keep `own` for it.
  const detail::OwnQueue mine = own != nullptr ? *own : detail::OwnQueue{};
  detail::Receiver receiver(h, fd, own != nullptr ? std::optional(mine.number) : std::nullopt, 0,
                            {buffer.get(), detail::kReceiveBufferSize},
                            counters != nullptr ? counters->Passed() : nullptr);
  detail::Spinner spinner = detail::Spinner::Adaptive();
  while (!stop.raised()) {
    // Non-blocking, so that an idle loop waits in poll, where a stop reaches it.
    const detail::Receipt got = receiver.Receive(MSG_DONTWAIT);
    switch (got.kind) {
      case detail::Receipt::Kind::kDatagram:
        while (const auto packet = receiver.NextPacket()) {
          detail::TakePacket(*packet, mine.qh, mine.idx, counters);
        }
        spinner.Arrived();
        break;
      case detail::Receipt::Kind::kNothing:
        // A look at the socket every round of the spin: the thread has nothing else to do, and a packet that
        // comes while the worker still waits is offered to it at once.
        if (const int waited = detail::AwaitReadable(fd, stop, &spinner, 1, kForever); waited != 0 && waited != EINTR) {
          return waited;
        }
        break;
      case detail::Receipt::Kind::kEnd:
        return 0;
      case detail::Receipt::Kind::kFailed:
        return got.error;
    }
  }
  return 0;
}

void dispatch_packet(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                     nfq_q_handle* qh) noexcept {
  const detail::HandoffEvent outcome = detail::HandOver(packet_id, data, length, idx, qh);
  if (const auto counters = detail::CountersUnder(idx)) {
    counters->Count(outcome);
  }
}

}  // namespace netfilter
