#include "backend/nfqueue/echo.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "netfilter/errno_text.h"

namespace nfqueue {

LineReader::LineReader(int fd, std::size_t chunk) : fd_(fd), chunk_(chunk) {}

void LineReader::AlsoWatch(int fd, std::function<void()> ready) {
  watched_ = fd;
  ready_ = std::move(ready);
}

void LineReader::AwaitInput() {
  while (watched_ >= 0) {
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {watched_, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The read waits instead.
      return;
    }
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // Never to be readable again: waited on further, it would wake every poll.
      watched_ = -1;
    } else if (fds[1].revents != 0) {
      ready_();
    }
    if (fds[0].revents != 0) {
      return;
    }
  }
}

netfilter::Result<std::string_view> LineReader::NextLines() {
  // What is left after the lines given last time is at most one read's tail.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  for (;;) {
    AwaitInput();
    const std::size_t held = buffer_.size();
    buffer_.resize(held + chunk_);
    const ssize_t got = read(fd_, buffer_.data() + held, chunk_);
    buffer_.resize(held + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking input (systemd hands a FIFO over that way) has simply
      // no data yet; it has not failed. With a watched descriptor the wait
      // at the top of the loop is this one.
      if (watched_ < 0) {
        pollfd readable{fd_, POLLIN, 0};
        poll(&readable, 1, -1);
      }
      continue;
    }
    if (got == 0) {
      return std::string_view();
    }
    if (got < 0) {
      const int err = errno;
      return netfilter::Error("read /dev/stdin", err, "read /dev/stdin: " + netfilter::ErrnoText(err));
    }
    // Only the new bytes are searched, so a long line costs linear time.
    const void* last = memrchr(buffer_.data() + held, '\n', static_cast<std::size_t>(got));
    if (last != nullptr) {
      consumed_ = static_cast<std::size_t>(static_cast<const char*>(last) - buffer_.data()) + 1;
      return std::string_view(buffer_.data(), consumed_);
    }
  }
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking output (a parent may have set O_NONBLOCK on a pipe it
      // shares) is full, not failed: its reader drains it.
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

netfilter::Status EchoLines(LineReader& reader, int out) {
  for (;;) {
    auto lines = reader.NextLines();
    if (!lines) {
      return std::move(lines).error();
    }
    if (lines->empty()) {
      return {};
    }
    WriteAll(out, *lines);
  }
}

}  // namespace nfqueue
