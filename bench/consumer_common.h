#pragma once

// What the benchmark's consumers share besides their receive loops: reading
// their command line's numbers, and noticing the end of standard input, by
// which the harness stops them.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace bench {

/// Reads a whole decimal number in [0, max], or gives false.
inline bool ParseNumber(std::string_view text, long long max, long long& value) {
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && rest == end && value >= 0 && value <= max;
}

/// Reads and discards what standard input has; gives false at its end.
inline bool InputOpen() {
  std::array<char, 4096> scratch{};
  const ssize_t length = read(STDIN_FILENO, scratch.data(), scratch.size());
  return length > 0 || (length < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace bench
