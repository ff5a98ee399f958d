#pragma once

// The adaptors that face libnetfilter_queue: the C callback, queue creation,
// the receive loop and per-packet dispatch.

#include <cstdint>

#include "netfilter/core/stop_signal.h"
#include "netfilter/handoff/counters.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace netfilter {

namespace detail {
/// A queue whose packet messages a receive loop reads itself: its number,
/// its handle and its table key, as nf_callback gets them from the library.
struct OwnQueue {
  std::uint16_t number = 0;
  nfq_q_handle* qh = nullptr;
  std::uint32_t idx = 0;
};

/// Table key `idx` as the callback's opaque pointer-sized user data, which nf_callback reads it back from.
void* UserDataOf(std::uint32_t idx);
}  // namespace detail

/// The callback registered for every queue. Reads the packet id and payload
/// of one queued packet from its message's own bytes, with the one reader
/// of packet messages (netfilter/core/attributes.h), and dispatches it;
/// `key` carries the queue's table key in its low 32 bits, under which its
/// counters are found (detail::CountersUnder). Always gives 0; nothing is
/// thrown out of it.
int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* key) noexcept;

/// Creates kernel queue `queue` on `h` with nf_callback and `idx` as the
/// callback's user data.
nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx);

/// The receive loop of one queue: receives each netlink message from `fd`
/// and, if the kernel sent it, lets the library dispatch it, until `stop` is
/// raised (gives 0), the socket reports end of file (gives 0 too) or a
/// receive fails (gives its errno). With `own`, that queue's packet messages
/// are read and dispatched here as nf_callback does, without the library's
/// parse of them (detail::Receiver); the library gets the rest. Counts in
/// `counters`, where given, what came from another process and what that
/// queue's messages came to.
int Run(nfq_handle* h, int fd, const detail::StopSignal& stop, const detail::OwnQueue* own = nullptr,
        detail::QueueCounters* counters = nullptr);

/// Copies one packet's payload into a packet object and offers it to the
/// worker of the queue under `idx`, counting what it came to in the
/// counters under `idx`. Gives the drop verdict itself when the packet
/// cannot be handed over at once: no payload, no table entry, no worker
/// waiting, or no memory for the copy.
void dispatch_packet(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                     nfq_q_handle* qh) noexcept;

}  // namespace netfilter
