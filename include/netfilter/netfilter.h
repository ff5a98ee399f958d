#pragma once

// The whole public surface of the netfilter library, in one include.
//
// Queue (pull_queue.h) is a queue the consumer reads itself and answers in
// its own time; NFQueue (queue.h) runs its own receive thread and hands each
// packet to a waiting worker, dropping those that find none.

#include "netfilter/decision.h"      // IWYU pragma: export
#include "netfilter/errno_text.h"    // IWYU pragma: export
#include "netfilter/handoff.h"       // IWYU pragma: export
#include "netfilter/ip_packet.h"     // IWYU pragma: export
#include "netfilter/kernel_stats.h"  // IWYU pragma: export
#include "netfilter/metadata.h"      // IWYU pragma: export
#include "netfilter/nfpacket.h"      // IWYU pragma: export
#include "netfilter/options.h"       // IWYU pragma: export
#include "netfilter/packet.h"        // IWYU pragma: export
#include "netfilter/pull_queue.h"    // IWYU pragma: export
#include "netfilter/queue.h"         // IWYU pragma: export
#include "netfilter/result.h"        // IWYU pragma: export
#include "netfilter/stats.h"         // IWYU pragma: export
