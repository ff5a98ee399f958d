#pragma once

// What the in-process tests of the queue library watch: every verdict it
// gives, every packet message it reads, every use of a handle after its
// release, and whether one of its threads sleeps in the kernel.
//
// A test file puts the probe's table in force behind the library's seam
// (netfilter/core/nfq_calls.h) for the whole run of its binary:
//   const netfilter::detail::CallsOverride kProbeInForce(probe::kCalls);
// Then the verdict call, the dispatch, the queue's destruction and the
// library's close are recorded, then made for real. A packet message is
// recorded once, when the library reads it: as it is received from the
// kernel, when the receive goes through the seam (a receive loop may read its
// queue's messages itself, past the library's parse); else when the library
// hands it to a queue's callback, which a queue's creation points at a
// callback of the probe's first. The test's own calls of the C library go
// straight to it, unrecorded. The rest (the sleeps, Taker, HangGuard) needs
// no table.

#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netfilter/core/nfq_calls.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"

namespace probe {

/// The real calls, six of them recorded.
extern const netfilter::detail::NfqCalls kCalls;

/// One call of nfq_set_verdict.
struct VerdictCall {
  nfq_q_handle* qh = nullptr;
  std::uint32_t id = 0;
  netfilter::Verdict verdict = 0;

  friend bool operator==(const VerdictCall&, const VerdictCall&) = default;
  friend std::ostream& operator<<(std::ostream& out, const VerdictCall& call) {
    return out << "{qh " << static_cast<const void*>(call.qh) << ", id " << call.id << ", verdict " << call.verdict
               << "}";
  }
};

/// Forgets every call recorded so far.
void Reset();

/// The verdicts given since the last Reset, in the order they were given.
std::vector<VerdictCall> Verdicts();

/// The packet ids (host order) of the packet messages the library read since the last Reset.
std::vector<std::uint32_t> HeaderIds();

/// The calls made on a queue or library handle after it was released, since the last Reset.
std::vector<std::string> Misuses();

/// Reads and discards every message waiting on netlink socket `fd`. The
/// kernel answers a verdict for an id it does not hold with an error message;
/// left on the socket, nfq_destroy_queue takes it for the answer to its own
/// request, fails, and keeps the queue handle allocated.
void Drain(int fd);

/// Whether thread `tid` of this process is asleep in system call `number`,
/// and, when `word` is given, with a first argument inside the `size` bytes
/// at `word` (a futex wait on a word of that object).
bool SleepsIn(pid_t tid, long number, const void* word = nullptr, std::size_t size = 0);

/// Waits, up to `limit`, until SleepsIn gives true.
::testing::AssertionResult AwaitSleep(pid_t tid, long number, const void* word = nullptr, std::size_t size = 0,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The system call a thread waiting in poll() sleeps in.
#ifdef SYS_poll
inline constexpr long kPollSyscall = SYS_poll;
#else
inline constexpr long kPollSyscall = SYS_ppoll;
#endif

/// Waits, up to `limit`, until some of this process's threads sleep in
/// system call `number`, and gives them (none when the time ran out).
std::vector<pid_t> AwaitThreadsIn(long number, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Waits, up to `limit`, until thread `tid` has left the process. A joined
/// thread leaves /proc a moment after the join returns.
::testing::AssertionResult AwaitThreadGone(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// One Take from a hand-off point, on a thread of its own.
class Taker {
 public:
  /// Starts taking from `point`; with `accept`, a packet taken is accepted at once.
  explicit Taker(netfilter::detail::HandoffPoint& point, bool accept = false);
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  Taker(Taker&&) = delete;
  Taker& operator=(Taker&&) = delete;
  ~Taker();

  /// Waits until the taker sleeps in the point's futex, so that an offer made
  /// now finds it waiting.
  ::testing::AssertionResult AwaitParked();

  /// Waits for the take to end and gives what it took.
  std::optional<netfilter::NFPacket> Join();

 private:
  netfilter::detail::HandoffPoint& point_;
  std::atomic<pid_t> tid_{0};
  std::optional<netfilter::NFPacket> taken_;
  std::thread thread_;
};

/// Ends the binary with a message when its scope lasts longer than `limit`,
/// so that a hang fails the test instead of stalling the suite.
class HangGuard {
 public:
  HangGuard(std::string what, std::chrono::seconds limit);
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  HangGuard(HangGuard&&) = delete;
  HangGuard& operator=(HangGuard&&) = delete;
  ~HangGuard();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace probe
