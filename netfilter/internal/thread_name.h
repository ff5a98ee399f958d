#pragma once

#include <cstdint>
#include <thread>

namespace netfilter {

/// Names `thread` "nfq<queue_id>-<role>" (cut at the kernel's 15 characters),
/// so that top -H, ps -L and tracing tell the threads of each queue apart.
/// The thread that starts another names it, so the name is there as soon as
/// the start returns. A failure leaves the name as it was.
void NameThread(std::thread& thread, std::uint16_t queue_id, const char* role);

}  // namespace netfilter
