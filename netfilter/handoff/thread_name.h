#pragma once

#include <cstdint>

namespace netfilter::detail {

/// Names the calling thread "nfq<queue_id>-<role>" (cut at the kernel's 15
/// characters), so that top -H, ps -L and tracing tell the threads of each
/// queue apart. A thread names itself: naming another one writes its name
/// to /proc, which may be read-only or missing. A failure leaves the name
/// as it was.
void NameThisThread(std::uint16_t queue_id, const char* role);

}  // namespace netfilter::detail
