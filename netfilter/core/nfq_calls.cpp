#include "netfilter/core/nfq_calls.h"

namespace netfilter::detail {

const NfqCalls kRealCalls = {
    .open = &nfq_open,
    .close = &nfq_close,
    .unbind_pf = &nfq_unbind_pf,
    .bind_pf = &nfq_bind_pf,
    .create_queue = &nfq_create_queue,
    .destroy_queue = &nfq_destroy_queue,
    .set_queue_maxlen = &nfq_set_queue_maxlen,
    .set_mode = &nfq_set_mode,
    .set_queue_flags = &nfq_set_queue_flags,
    .fd = &nfq_fd,
    .handle_packet = &nfq_handle_packet,
    .set_verdict = &nfq_set_verdict,
    .recvfrom = &::recvfrom,
    .sendmsg = &::sendmsg,
    .sendto = &::sendto,
    .getsockname = &::getsockname,
    .now = &std::chrono::steady_clock::now,
};

// Set at compile time, so even a static initialiser elsewhere that uses Calls() finds a table and
// not null.
constinit std::atomic<const NfqCalls*> active_calls{&kRealCalls};

}  // namespace netfilter::detail
