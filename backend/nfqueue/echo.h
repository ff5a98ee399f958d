#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "netfilter/result.h"

namespace nfqueue {

/// A reader of newline-ended lines over a descriptor, reading `chunk` bytes
/// at a time. Lines may be of any length; a long one is gathered over many
/// reads in linear time.
class LineReader {
 public:
  /// Reads from `fd`, `chunk` bytes at a time.
  LineReader(int fd, std::size_t chunk);

  /// Reads until at least one whole line is held and gives every whole line
  /// held, newlines included, exactly as read. Gives no bytes when the input
  /// ends first, and the read's Error ("read /dev/stdin" and its errno) when
  /// a read fails; bytes after the last newline are then dropped.
  netfilter::Result<std::string_view> NextLines();

  /// While it waits for input, waits on `fd` too, and calls `ready` each
  /// time `fd` is readable; `ready` must read what made it so. The input's
  /// bytes and when they are read are as without it.
  void AlsoWatch(int fd, std::function<void()> ready);

 private:
  /// Waits until the input is readable (or at its end, or failed: the read
  /// says which), serving the watched descriptor meanwhile.
  void AwaitInput();

  int fd_;
  std::size_t chunk_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  int watched_ = -1;
  std::function<void()> ready_;
};

/// Writes all of `bytes` to `fd`, carrying on after short writes and waiting
/// while a non-blocking `fd` is full. Gives up silently on the first failure.
void WriteAll(int fd, std::string_view bytes);

/// Echoes every line `reader` gives to `out` as soon as it is read (several
/// lines already waiting go out in one write), until the input ends
/// (success) or a read fails (its Error, reading "read /dev/stdin: " and the
/// errno text).
netfilter::Status EchoLines(LineReader& reader, int out);

}  // namespace nfqueue
