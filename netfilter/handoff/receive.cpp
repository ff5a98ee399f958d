#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/core/attributes.h"
#include "netfilter/core/binding.h"
#include "netfilter/core/spinner.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"

namespace netfilter {
namespace {

/// Waits until `fd` is readable or `stop` is raised: first polling without
/// sleeping while `spinner` says so, because a receive thread woken from a
/// sleep comes back late and finds evenly spaced packets bunched, then
/// sleeping in poll. Gives false when the loop should end, with errno set
/// when the wait itself failed.
bool AwaitMessage(int fd, const StopSignal& stop, Spinner& spinner) {
  std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
  Spinner::Wait wait = spinner.Begin();
  for (;;) {
    const int timeout = wait.Spinning() ? 0 : -1;
    errno = 0;
    const int ready = poll(watched.data(), watched.size(), timeout);
    if (ready > 0) {
      // A closed or failed socket shows as readable: the next receive reports it.
      return (watched[1].revents & POLLIN) == 0;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

/// Receives one message without waiting and, if the kernel sent it, lets
/// the library dispatch it; with a `sink`, the sink takes its queue's packet
/// messages first. Gives what the receive gave: a length, 0, or -1 with
/// errno set.
ssize_t ReceiveOne(nfq_handle* h, int fd, char* buffer, const detail::PacketSink* sink = nullptr) {
  const detail::Received got = detail::ReceiveMessage(h, fd, {buffer, detail::kReceiveBufferSize}, MSG_DONTWAIT, sink);
  if (got.length > 0 && got.kind == detail::Message::kForeign) {
    if (QueueCounters* counters = QueueCounters::Current()) {
      counters->Ignored();
    }
  }
  return got.length;
}

/// A receive buffer, or nullptr when there is no memory for one.
std::unique_ptr<char[]> ReceiveBuffer() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[detail::kReceiveBufferSize]);
}

/// The body of dispatch_packet: hands the packet over or drops it.
Outcome HandOver(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                 nfq_q_handle* qh) noexcept {
  NFPacket packet{IpPacket(), qh, packet_id};
  if (data == nullptr || length <= 0) {
    // No byte to choose the first layer from.
    packet.SetVerdict(NF_DROP);
    return Outcome::kDroppedMalformed;
  }
  const std::shared_ptr<detail::HandoffPoint> packets = LookupHandoff(idx);
  if (!packets) {
    packet.SetVerdict(NF_DROP);
    return Outcome::kDroppedNoEntry;
  }
  // A packet no taker waits for is dropped as it is, without a copy of its bytes.
  if (!packets->CanOffer()) {
    packet.SetVerdict(NF_DROP);
    return Outcome::kDroppedNoTaker;
  }
  try {
    std::vector<std::uint8_t> bytes(data, data + length);
    const IpPacket::Network network = IpPacket::NetworkOf(bytes.front());
    packet.Packet = IpPacket(std::move(bytes), network);
  } catch (...) {
    // Out of memory for the copy.
    packet.SetVerdict(NF_DROP);
    return Outcome::kDroppedMalformed;
  }
  if (!packets->TryOffer(packet)) {
    packet.SetVerdict(NF_DROP);
    return Outcome::kDroppedNoTaker;
  }
  return Outcome::kDelivered;
}

/// Reads one packet message's id and payload, the bytes after its nfgenmsg,
/// and dispatches it to the queue under `idx`.
void ReadAndDispatch(std::span<const std::uint8_t> attributes, nfq_q_handle* qh, std::uint32_t idx) noexcept {
  // The pull queue's reader, for the id and the payload alone.
  const std::optional<detail::PacketPayload> packet = detail::ParsePacketPayload(attributes);
  if (!packet) {
    // Without a whole header there is no id to give a verdict for.
    if (QueueCounters* counters = QueueCounters::Current()) {
      counters->Ignored();
    }
    return;
  }
  dispatch_packet(packet->id, packet->payload.data(), static_cast<int>(packet->payload.size()), idx, qh);
}

/// The receive's own way to where nf_callback takes a message, past the
/// library's parse: `context` is the OwnQueue.
void TakeFromSink(void* context, std::span<const std::uint8_t> attributes) noexcept {
  const OwnQueue& own = *static_cast<const OwnQueue*>(context);
  ReadAndDispatch(attributes, own.qh, own.idx);
}

}  // namespace

int Run(nfq_handle* h, int fd, const StopSignal& stop, const OwnQueue* own) {
  const std::unique_ptr<char[]> buffer = ReceiveBuffer();
  if (!buffer) {
    return ENOMEM;
  }
  // The sink's own copy: the loop's caller need not keep `own` for it.
  OwnQueue mine = own != nullptr ? *own : OwnQueue{};
  const detail::PacketSink sink{mine.number, &TakeFromSink, &mine};
  const detail::PacketSink* const taking = own != nullptr ? &sink : nullptr;
  Spinner spinner = Spinner::Adaptive();
  while (!stop.raised()) {
    // Non-blocking, so that an idle loop waits in poll, where a stop reaches it.
    errno = 0;
    const ssize_t length = ReceiveOne(h, fd, buffer.get(), taking);
    if (length > 0) {
      spinner.Arrived();
      continue;
    }
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!AwaitMessage(fd, stop, spinner)) {
        return errno;
      }
      continue;
    }
    if (length < 0 && errno == EINTR) {
      continue;
    }
    return errno;
  }
  return 0;
}

void Drain(nfq_handle* h, int fd) {
  const std::unique_ptr<char[]> buffer = ReceiveBuffer();
  if (!buffer) {
    return;
  }
  const std::uint64_t foreign = detail::Drain(h, fd, {buffer.get(), detail::kReceiveBufferSize});
  if (QueueCounters* counters = QueueCounters::Current(); counters != nullptr && foreign > 0) {
    counters->Ignored(foreign);
  }
}

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* /*nfa*/, void* key) noexcept {
  ReadAndDispatch(detail::AttributesOf(nfmsg), qh, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
  return 0;
}

void dispatch_packet(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                     nfq_q_handle* qh) noexcept {
  const Outcome outcome = HandOver(packet_id, data, length, idx, qh);
  if (QueueCounters* counters = QueueCounters::Current()) {
    counters->Count(outcome);
  }
}

}  // namespace netfilter
