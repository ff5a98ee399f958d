#include "netfilter/core/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "netfilter/core/descriptors.h"
#include "netfilter/core/failure.h"

namespace netfilter::detail {

Result<StopSignal> StopSignal::Make() {
  // Never on a standard descriptor, where the program's own reads or writes of its streams would reach it.
  const int fd = AboveStandard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd < 0) {
    return Failure("make a stop signal", errno);
  }
  return StopSignal(fd);
}

StopSignal::StopSignal(StopSignal&& other) noexcept : fd_(other.fd_), raised_(other.raised()) { other.fd_ = -1; }

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
  std::swap(fd_, other.fd_);
  raised_.store(other.raised(), std::memory_order_release);
  return *this;
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void StopSignal::Raise() {
  // A signal handler may call it: errno stays as the interrupted code left it.
  const int saved = errno;
  raised_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Nothing to do if it fails: the counter stays readable once it is non-zero.
  [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
  errno = saved;
}

}  // namespace netfilter::detail
