#include "netfilter/core/owned_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace netfilter::detail {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

OwnedFd::~OwnedFd() { (void)Close(); }

int OwnedFd::Release() { return std::exchange(fd_, -1); }

int OwnedFd::Close() {
  const int fd = Release();
  // Linux frees the descriptor even when close fails, so it is never retried.
  return fd >= 0 && close(fd) != 0 ? errno : 0;
}

}  // namespace netfilter::detail
