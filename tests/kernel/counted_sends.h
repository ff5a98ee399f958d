#pragma once

// Counts the library's sends, and fails those a case asks to fail: a table
// behind the library's seam, in force for the whole binary that includes
// this (in one source). Its clock stands still, so that no verdict leaves
// early for having waited 200 µs on a slow (sanitized, loaded) run: what a
// case holds back, and how many sends it takes, are its own.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "netfilter/core/nfq_calls.h"

namespace sends {

inline std::atomic<int> made{0};
/// While above 0, this many more sends fail with ENOBUFS.
inline std::atomic<int> to_fail{0};

inline ssize_t Sendmsg(int fd, const msghdr* message, int flags) {
  made.fetch_add(1);
  if (to_fail.load() > 0) {
    to_fail.fetch_sub(1);
    errno = ENOBUFS;
    return -1;
  }
  return netfilter::detail::kRealCalls.sendmsg(fd, message, flags);
}

inline std::chrono::steady_clock::time_point Now() { return {}; }

inline const netfilter::detail::NfqCalls kCalls = [] {
  netfilter::detail::NfqCalls calls = netfilter::detail::kRealCalls;
  calls.sendmsg = &Sendmsg;
  calls.now = &Now;
  return calls;
}();
inline const netfilter::detail::CallsOverride kInForce(kCalls);

}  // namespace sends
