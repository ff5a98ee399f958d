#pragma once

#include <array>

namespace netfilter::detail {

/// Holds each of descriptors 0, 1 and 2 that is closed for its lifetime,
/// with a path-only descriptor of "/", so that a descriptor made meanwhile
/// lands above them. For descriptors the library cannot move afterwards:
/// libnetfilter_queue keeps its socket's number in its handle. On a
/// standard number a program's reads and writes of its standard streams
/// would reach the socket. Another thread that puts a descriptor of its own
/// on a held number meanwhile keeps it: only a placeholder is closed.
class StandardSlotsHeld {
 public:
  StandardSlotsHeld();
  StandardSlotsHeld(const StandardSlotsHeld&) = delete;
  StandardSlotsHeld& operator=(const StandardSlotsHeld&) = delete;
  StandardSlotsHeld(StandardSlotsHeld&&) = delete;
  StandardSlotsHeld& operator=(StandardSlotsHeld&&) = delete;
  ~StandardSlotsHeld();

 private:
  std::array<int, 3> held_{-1, -1, -1};
};

/// `fd` itself, or, if it is 0, 1 or 2, a close-on-exec duplicate above them
/// with `fd` closed; -1 with errno set (and `fd` closed) when no duplicate
/// can be made. For descriptors the library owns alone.
int AboveStandard(int fd);

}  // namespace netfilter::detail
