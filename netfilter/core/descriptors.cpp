#include "netfilter/core/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace netfilter::detail {
namespace {

bool Closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

StandardSlotsHeld::StandardSlotsHeld() {
  // Checked first, so that the usual case (all three open) opens nothing.
  if (!Closed(STDIN_FILENO) && !Closed(STDOUT_FILENO) && !Closed(STDERR_FILENO)) {
    return;
  }
  for (int& slot : held_) {
    // Each open takes the lowest free number: the closed standard ones first.
    const int placeholder = open("/", O_PATH | O_CLOEXEC);
    if (placeholder > STDERR_FILENO) {
      close(placeholder);
      return;
    }
    if (placeholder < 0) {
      return;
    }
    slot = placeholder;
  }
}

StandardSlotsHeld::~StandardSlotsHeld() {
  const int saved = errno;
  for (const int fd : held_) {
    // A number another thread took over meanwhile holds its descriptor now, not this placeholder.
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_PATH) != 0) {
      close(fd);
    }
  }
  errno = saved;
}

int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

}  // namespace netfilter::detail
