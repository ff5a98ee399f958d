#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nfqueue {

/// A reader of newline-ended lines over a descriptor, reading `chunk` bytes
/// at a time. Lines may be of any length; a long one is gathered over many
/// reads in linear time.
class LineReader {
 public:
  /// Reads from `fd`, `chunk` bytes at a time.
  LineReader(int fd, std::size_t chunk);

  /// Reads until at least one whole line is held and gives every whole line
  /// held, newlines included, exactly as read. Gives false when the input
  /// ends first (`err` is then 0) or a read fails (`err` is its errno); bytes
  /// after the last newline are then dropped.
  bool NextLines(std::string_view& lines, int& err);

 private:
  int fd_;
  std::size_t chunk_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

/// Writes all of `bytes` to `fd`, carrying on after short writes. Gives up
/// silently on the first failure.
void WriteAll(int fd, std::string_view bytes);

/// Echoes every line `reader` gives to `out` as soon as it is read (several
/// lines already waiting go out in one write). Gives the text that ends the
/// echo: "EOF" at the end of input, "read /dev/stdin: " and the errno text
/// when a read fails.
std::string EchoLines(LineReader& reader, int out);

}  // namespace nfqueue
