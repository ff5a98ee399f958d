#pragma once

// The whole public surface of the netfilter library, in one include.
//
// queue.h:   Queue, a queue your code reads and answers in its own time.
// nfqueue.h: NFQueue, the daemon's fixed binding: its own receive thread
//            hands each packet to a waiting worker and drops those that find none.

#include "netfilter/conntrack.h"     // IWYU pragma: export
#include "netfilter/decision.h"      // IWYU pragma: export
#include "netfilter/errno_text.h"    // IWYU pragma: export
#include "netfilter/export.h"        // IWYU pragma: export
#include "netfilter/ip_packet.h"     // IWYU pragma: export
#include "netfilter/kernel_stats.h"  // IWYU pragma: export
#include "netfilter/metadata.h"      // IWYU pragma: export
#include "netfilter/nfqueue.h"       // IWYU pragma: export
#include "netfilter/options.h"       // IWYU pragma: export
#include "netfilter/packet.h"        // IWYU pragma: export
#include "netfilter/queue.h"         // IWYU pragma: export
#include "netfilter/recorded.h"      // IWYU pragma: export
#include "netfilter/result.h"        // IWYU pragma: export
