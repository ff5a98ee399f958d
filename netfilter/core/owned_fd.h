#pragma once

namespace netfilter::detail {

/// A file descriptor of the library's own: closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  /// Takes `fd` (-1 for none).
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  /// The descriptor, -1 for none.
  [[nodiscard]] int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller.
  int Release();
  /// Closes it now; gives 0, or close's errno.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace netfilter::detail
