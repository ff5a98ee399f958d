/*
 * Looks up one queue's row in the kernel's nfnetlink_queue table under /proc. The overload taking
 * Options checks them, then runs the plain one through RunInNamespace and carries its result out
 * in a captured optional.
 */
#include "netfilter/kernel_stats.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "netfilter/internal/failure.h"
#include "netfilter/internal/namespace.h"

namespace netfilter {

Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue) {
  const std::string step = "read the kernel's counters of queue " + std::to_string(queue);
  // Through /proc/thread-self, so that it shows the calling thread's network namespace.
  std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
  // ENOENT stands in when the failed open left errno at 0, so the error still has a code.
  if (!table) {
    return detail::Failure(step, errno != 0 ? errno : ENOENT, "is nfnetlink_queue loaded?");
  }
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    KernelQueueStats row;
    // A row counts only if all eight fields parse; a shorter line is skipped and further columns
    // are ignored.
    if (fields >> row.queue >> row.peer_portid >> row.queue_total >> row.copy_mode >> row.copy_range >>
            row.queue_dropped >> row.user_dropped >> row.id_sequence &&
        row.queue == queue) {
      return row;
    }
  }
  return detail::Failure(step, ENOENT, "no program has it bound");
}

Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue, const Options& where) {
  const std::string step = "read the kernel's counters of queue " + std::to_string(queue);
  if (auto unsound = detail::UnsoundNamespace(step, where)) {
    return *std::move(unsound);
  }
  std::optional<Result<KernelQueueStats>> read;
  if (auto outside = detail::RunInNamespace(step, where, [&] { read.emplace(ReadKernelStats(queue)); })) {
    return *std::move(outside);
  }
  // Only a failure of the read itself passes through InNamespace; the two earlier checks return
  // theirs unchanged.
  if (!read->has_value()) {
    return detail::InNamespace(std::move(*read).error(), where);
  }
  return *std::move(read);
}

}  // namespace netfilter
