#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "netfilter/core/failure.h"
#include "netfilter/pull/queue_core.h"
#include "netfilter/queue.h"

namespace netfilter {

Result<std::string> Queue::InterfaceName(std::uint32_t index) const {
  const std::string step = "name interface " + std::to_string(index);
  if (!core_) {
    return detail::Failure(step, EBADF, "the Queue was moved from");
  }
  // The kernel answers SIOCGIFNAME on any socket, in the namespace the socket was made in: the queue's own
  // socket names its namespace's interfaces, one call each, so a renamed or removed interface never shows stale.
  ifreq request{};
  request.ifr_ifindex = static_cast<int>(index);
  if (index > INT32_MAX || ioctl(core_->binding.fd, SIOCGIFNAME, &request) != 0) {
    const int code = index > INT32_MAX ? ENODEV : errno;
    return detail::Failure(step + " of queue " + std::to_string(core_->number), code,
                           code == ENODEV ? "no interface has that index in the queue's network namespace" : "");
  }
  return std::string(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
}

}  // namespace netfilter
