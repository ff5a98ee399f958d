#pragma once

// The adaptors that face libnetfilter_queue: the C callback, queue creation,
// the receive loop and per-packet dispatch.

#include <cstdint>

#include "netfilter/core/stop_signal.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace netfilter {

/// The callback registered for every queue. Reads the packet id and payload
/// of one queued packet from its message's own bytes, with the pull queue's
/// reader (netfilter/core/attributes.h), and dispatches it; `key` carries
/// the queue's table key in its low 32 bits. Always gives 0; nothing is
/// thrown out of it.
int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* key) noexcept;

/// Creates kernel queue `queue` on `h` with nf_callback and `idx` as the
/// callback's user data.
nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx);

/// A queue whose packet messages a receive loop reads itself: its number,
/// its handle and its table key, as nf_callback gets them from the library.
struct OwnQueue {
  std::uint16_t number = 0;
  nfq_q_handle* qh = nullptr;
  std::uint32_t idx = 0;
};

/// The receive loop of one queue: receives each netlink message from `fd`
/// and, if the kernel sent it, lets the library dispatch it, until `stop` is raised (gives 0), the
/// socket reports end of file (gives errno, which is 0 then) or a receive
/// fails (gives its errno). With `own`, that queue's packet messages are
/// read and dispatched here as nf_callback does, without the library's
/// parse of them (detail::PacketSink); the library gets the rest.
int Run(nfq_handle* h, int fd, const StopSignal& stop, const OwnQueue* own = nullptr);

/// Drains `fd` (detail::Drain) for the calling thread's current counters,
/// which count what came from another process as ignored.
void Drain(nfq_handle* h, int fd);

/// Copies one packet's payload into a packet object and offers it to the
/// worker of the queue under `idx`. Gives the drop verdict itself when the
/// packet cannot be handed over at once: no payload, no table entry, no
/// worker waiting, or no memory for the copy.
void dispatch_packet(std::uint32_t packet_id, const unsigned char* data, int length, std::uint32_t idx,
                     nfq_q_handle* qh) noexcept;

}  // namespace netfilter
