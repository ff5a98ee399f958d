/*
 * Answers one queued packet by its id, without replacement payload.
 */
#include "netfilter/nfpacket.h"

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace netfilter {

void NFPacket::SetVerdict(Verdict v) const { nfq_set_verdict(qh, id, v, 0, nullptr); }

}  // namespace netfilter
