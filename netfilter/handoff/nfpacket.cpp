/*
 * Sends a verdict by packet id, with no replacement payload.
 */
#include "netfilter/nfqueue.h"

#include "netfilter/core/nfq_calls.h"

namespace netfilter {

void NFPacket::SetVerdict(Verdict v) const { detail::Calls().set_verdict(qh, id, v, 0, nullptr); }

}  // namespace netfilter
