#include "netfilter/handoff/thread_name.h"

#include <pthread.h>

#include <array>
#include <cstdio>

namespace netfilter::detail {

void NameThisThread(std::uint16_t queue_id, const char* role) {
  // 16 bytes with the terminator is all the kernel keeps.
  std::array<char, 16> name{};
  (void)std::snprintf(name.data(), name.size(), "nfq%u-%s", static_cast<unsigned>(queue_id), role);
  pthread_setname_np(pthread_self(), name.data());
}

}  // namespace netfilter::detail
