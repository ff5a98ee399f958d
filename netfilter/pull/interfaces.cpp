#include "netfilter/pull/interfaces.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "netfilter/core/failure.h"
#include "netfilter/pull/queue_core.h"
#include "netfilter/queue.h"

namespace netfilter {
namespace detail {

std::string NameInNamespace(int fd, std::uint32_t index) {
  // The kernel answers SIOCGIFNAME on any socket, in the namespace the socket was made in: the queue's own
  // socket names its namespace's interfaces, one call each, so a renamed or removed interface never shows stale.
  ifreq request{};
  request.ifr_ifindex = static_cast<int>(index);
  if (index > INT32_MAX) {
    errno = ENODEV;
    return {};
  }
  if (ioctl(fd, SIOCGIFNAME, &request) != 0) {
    return {};
  }
  return {request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name)};
}

}  // namespace detail

Result<std::string> Queue::InterfaceName(std::uint32_t index) const {
  const std::string step = "name interface " + std::to_string(index);
  if (!core_) {
    return detail::Failure(step, EBADF, "the Queue was moved from");
  }
  if (const detail::ReplaySource* replay = core_->replay.get()) {
    std::string name = replay->NameOf(index);
    if (name.empty()) {
      return detail::Failure(step + " of a replay", ENODEV, "the capture names no interface with that index");
    }
    return name;
  }
  std::string name = detail::NameInNamespace(core_->binding.fd, index);
  if (name.empty()) {
    const int code = errno;
    return detail::Failure(step + " of queue " + std::to_string(core_->number), code,
                           code == ENODEV ? "no interface has that index in the queue's network namespace" : "");
  }
  return name;
}

}  // namespace netfilter
