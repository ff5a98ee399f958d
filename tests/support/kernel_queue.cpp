#include "tests/support/kernel_queue.h"

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

std::optional<KernelQueue> ReadKernelQueue(std::uint32_t queue) {
  // The file is read through /proc/thread-self so that it shows this thread's namespace.
  std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    KernelQueue row;
    if (fields >> row.queue >> row.portid >> row.queue_total >> row.copy_mode >> row.copy_range >> row.queue_dropped >>
            row.user_dropped >> row.id_sequence &&
        row.queue == queue) {
      return row;
    }
  }
  return std::nullopt;
}

}  // namespace testsupport
