/*
 * Quotes file names for messages and keeps a file descriptor under one owner, with Release
 * emptying the object before anything is closed, so that a second Close or the destructor finds -1
 * and does nothing.
 */
#include "netfilter/capture/file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace netfilter::detail {

std::string QuotedName(std::string_view name) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal \x41 in a name stays distinct from an escaped
    // byte.
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      quoted.push_back(c);
    } else {
      quoted.append("\\x");
      quoted.push_back(kHexDigits[byte >> 4U]);
      quoted.push_back(kHexDigits[byte & 0xFU]);
    }
  }
  quoted.push_back('"');
  return quoted;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor being kept.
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
