#pragma once

#include <string>
#include <string_view>

namespace netfilter::detail {

/// `name` as a message shows a file name a caller gave: in double quotes,
/// with '"' and '\' written \" and \\, and every byte outside printable
/// ASCII as \xNN, so that no name can forge or garble the message around it.
std::string QuotedName(std::string_view name);

/// A file descriptor of the capture code's own: closed when it goes.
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
  /// Gives the descriptor up to the caller.
  int Release();
  /// Closes it now; gives 0, or close's errno.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace netfilter::detail
