#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "netfilter/core/failure.h"
#include "netfilter/core/owned_fd.h"
#include "netfilter/pull/queue_core.h"
#include "netfilter/queue.h"
#include "netfilter/reject/sender.h"

namespace netfilter {
namespace {

/// Whether `fd` is a descriptor of the calling thread's own network namespace.
bool IsThisThreads(int fd) {
  struct stat given {};
  struct stat own {};
  return fstat(fd, &given) == 0 && stat("/proc/thread-self/ns/net", &own) == 0 && given.st_ino == own.st_ino &&
         given.st_dev == own.st_dev;
}

}  // namespace

Status Queue::AllowRejects(std::uint32_t mark) {
  if (!core_) {
    return detail::Failure("allow rejects", EBADF, "the Queue was moved from");
  }
  const std::string step = "allow rejects on queue " + std::to_string(core_->number);
  // A replay sends no reply: it takes rejects as they are.
  if (core_->replay) {
    return {};
  }
  if (core_->rejects.load(std::memory_order_acquire) != nullptr) {
    return detail::Failure(step, EBUSY, "they are allowed already");
  }
  // The replies go out where the queue's socket is, which may be another namespace than the caller's.
  const detail::OwnedFd space(ioctl(core_->binding.fd, SIOCGSKNS));
  if (!space) {
    return detail::Failure(step, errno, errno == EPERM ? "needs CAP_NET_ADMIN" : "");
  }
  const NetworkNamespace where =
      IsThisThreads(space.fd()) ? NetworkNamespace() : NetworkNamespace::AtDescriptor(space.fd());
  auto sender = detail::ReplySender::Open(where, mark);
  if (!sender) {
    return std::move(sender).error();
  }
  core_->rejecting = std::make_unique<detail::ReplySender>(std::move(sender).value());
  core_->rejects.store(core_->rejecting.get(), std::memory_order_release);
  return {};
}

}  // namespace netfilter
