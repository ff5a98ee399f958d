#pragma once

#include <cstdint>

#include "netfilter/decision.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// Why a verdict with a connection mark is refused on a queue without conntrack.
inline constexpr const char* kConnMarkNeedsConntrack = "a connection mark needs a queue opened with Options::conntrack";

/// Sends `decision` for packet `id` of queue `queue` as a verdict message
/// built here and sent on `fd`, the queue's netlink socket: the verdict
/// header, the mark, the connection's mark (NFQA_CT holding CTA_MARK) and
/// the payload, each only when the decision has it, as the kernel's verdict
/// handler reads them. For the decisions libnetfilter_queue's verdict calls
/// cannot carry. Fails with the send's errno.
Status SendVerdictMessage(int fd, std::uint16_t queue, std::uint32_t id, const Decision& decision);

}  // namespace netfilter::detail
