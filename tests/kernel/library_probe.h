#pragma once

// What the in-process tests of the queue library watch: every verdict it
// gives, every packet message it reads, every use of a handle after its
// release, and whether one of its threads sleeps in the kernel.
//
// Include this from exactly one source file of a test binary. It puts a
// table of its own in force behind the library's seam (netfilter/nfq_calls.h)
// for the whole run: the verdict call, the dispatch, the queue's destruction
// and the library's close are recorded, then made for real. A packet message
// is recorded once, when the library reads it: as it is received from the
// kernel, when the receive goes through the seam (a receive loop may read
// its queue's messages itself, past the library's parse); else when the
// library hands it to a queue's callback, which a queue's creation points
// at a callback of the probe's first. The test's own calls of the C library
// go straight to it, unrecorded.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netfilter/core/attributes.h"
#include "netfilter/core/nfq_calls.h"
#include "netfilter/nfqueue.h"

namespace probe {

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

namespace detail {

inline std::mutex calls_mutex;
inline std::vector<VerdictCall> verdicts;
inline std::vector<std::uint32_t> header_ids;
/// What each queue's creation registered: the probe's callback passes each message on to it.
struct Registered {
  nfq_callback* callback;
  void* data;
};
/// Never shrinks: the library may call a queue's callback until the queue is destroyed.
inline std::deque<Registered> registered;
/// Whether the calling thread's latest receive came from the kernel, its packet messages recorded.
inline thread_local bool received_recorded = false;
/// Whether the library is dispatching such a datagram on the calling thread.
inline thread_local bool dispatching_recorded = false;
inline std::set<const void*> released;
inline std::vector<std::string> misuses;

/// Notes a call of `what` on `handle` if the handle has been released.
inline void CheckLive(const char* what, const void* handle) {
  const std::lock_guard lock(calls_mutex);
  if (released.contains(handle)) {
    misuses.push_back(std::string(what) + " on a released handle");
  }
}

/// Marks `handle` released.
inline void Release(const void* handle) {
  const std::lock_guard lock(calls_mutex);
  released.insert(handle);
}

}  // namespace detail

/// Forgets every call recorded so far.
inline void Reset() {
  const std::lock_guard lock(detail::calls_mutex);
  detail::verdicts.clear();
  detail::header_ids.clear();
  // Freed addresses come back for new handles.
  detail::released.clear();
  detail::misuses.clear();
}

/// The verdicts given since the last Reset, in the order they were given.
inline std::vector<VerdictCall> Verdicts() {
  const std::lock_guard lock(detail::calls_mutex);
  return detail::verdicts;
}

/// The packet ids (host order) of the packet messages the library read since the last Reset.
inline std::vector<std::uint32_t> HeaderIds() {
  const std::lock_guard lock(detail::calls_mutex);
  return detail::header_ids;
}

/// The calls made on a queue or library handle after it was released, since the last Reset.
inline std::vector<std::string> Misuses() {
  const std::lock_guard lock(detail::calls_mutex);
  return detail::misuses;
}

/// Reads and discards every message waiting on netlink socket `fd`. The
/// kernel answers a verdict for an id it does not hold with an error message;
/// left on the socket, nfq_destroy_queue takes it for the answer to its own
/// request, fails, and keeps the queue handle allocated.
inline void Drain(int fd) {
  std::vector<char> buffer(65536);
  while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
}

/// Whether thread `tid` of this process is asleep in system call `number`,
/// and, when `word` is given, with a first argument inside the `size` bytes
/// at `word` (a futex wait on a word of that object).
inline bool SleepsIn(pid_t tid, long number, const void* word = nullptr, std::size_t size = 0) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long seen = -1;
  std::string first;
  if (!(file >> seen >> first) || seen != number) {
    return false;
  }
  if (word == nullptr) {
    return true;
  }
  const auto at = static_cast<std::uintptr_t>(std::stoull(first, nullptr, 16));
  const auto begin = reinterpret_cast<std::uintptr_t>(word);
  return at >= begin && at < begin + size;
}

/// Waits, up to `limit`, until SleepsIn gives true.
inline ::testing::AssertionResult AwaitSleep(pid_t tid, long number, const void* word = nullptr, std::size_t size = 0,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!SleepsIn(tid, number, word, size)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "thread " << tid << " never slept in system call " << number;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

/// The system call a thread waiting in poll() sleeps in.
#ifdef SYS_poll
inline constexpr long kPollSyscall = SYS_poll;
#else
inline constexpr long kPollSyscall = SYS_ppoll;
#endif

/// Waits, up to `limit`, until some of this process's threads sleep in
/// system call `number`, and gives them (none when the time ran out).
inline std::vector<pid_t> AwaitThreadsIn(long number, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> found;
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (SleepsIn(tid, number)) {
        found.push_back(tid);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return found;
}

/// Waits, up to `limit`, until thread `tid` has left the process. A joined
/// thread leaves /proc a moment after the join returns.
inline ::testing::AssertionResult AwaitThreadGone(pid_t tid,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "thread " << tid << " still runs";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

/// One Take from a hand-off point, on a thread of its own.
class Taker {
 public:
  /// Starts taking from `point`; with `accept`, a packet taken is accepted at once.
  explicit Taker(netfilter::detail::HandoffPoint& point, bool accept = false)
      : point_(point), thread_([this, accept] {
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
          taken_ = point_.Take();
          if (taken_ && accept) {
            taken_->SetVerdict(NF_ACCEPT);
          }
        }) {}
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  Taker(Taker&&) = delete;
  Taker& operator=(Taker&&) = delete;
  ~Taker() {
    if (thread_.joinable()) {
      // A test that failed before its point was closed: let the thread go.
      point_.Close();
      thread_.join();
    }
  }

  /// Waits until the taker sleeps in the point's futex, so that an offer made
  /// now finds it waiting.
  ::testing::AssertionResult AwaitParked() {
    pid_t tid = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((tid = tid_.load(std::memory_order_acquire)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the taker thread never started";
      }
      std::this_thread::yield();
    }
    return AwaitSleep(tid, SYS_futex, &point_, sizeof point_);
  }

  /// Waits for the take to end and gives what it took.
  std::optional<netfilter::NFPacket> Join() {
    thread_.join();
    return std::move(taken_);
  }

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
  HangGuard(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            (void)std::fprintf(stderr, "hang: %s did not finish within %llds\n", what.c_str(),
                               static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  HangGuard(HangGuard&&) = delete;
  HangGuard& operator=(HangGuard&&) = delete;
  ~HangGuard() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

namespace detail {

using netfilter::detail::kRealCalls;

inline int SetVerdict(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t data_len,
                      const unsigned char* buf) {
  CheckLive("nfq_set_verdict", qh);
  {
    const std::lock_guard lock(calls_mutex);
    verdicts.push_back({qh, id, verdict});
  }
  return kRealCalls.set_verdict(qh, id, verdict, data_len, buf);
}

inline int HandlePacket(nfq_handle* h, char* buf, int len) {
  CheckLive("nfq_handle_packet", h);
  dispatching_recorded = received_recorded;
  const int result = kRealCalls.handle_packet(h, buf, len);
  dispatching_recorded = false;
  return result;
}

/// Records the packet ids of the packet messages in a datagram from the kernel.
inline ssize_t Recvfrom(int fd, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* from_size) {
  const ssize_t length = kRealCalls.recvfrom(fd, buffer, size, flags, from, from_size);
  const int err = errno;
  sockaddr_nl sender{};
  if (from != nullptr && from_size != nullptr && *from_size >= sizeof sender) {
    std::memcpy(&sender, from, sizeof sender);
  }
  received_recorded = length > 0 && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  auto left = static_cast<std::size_t>(received_recorded ? length : 0);
  while (left >= NLMSG_HDRLEN) {
    nlmsghdr header{};
    std::memcpy(&header, at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left) {
      break;
    }
    constexpr std::size_t kBefore = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (header.nlmsg_type == ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET) && header.nlmsg_len >= kBefore) {
      if (const auto packet = netfilter::detail::ParsePacketPayload({at + kBefore, header.nlmsg_len - kBefore})) {
        const std::lock_guard lock(calls_mutex);
        header_ids.push_back(packet->id);
      }
    }
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    at += step;
    left -= step;
  }
  errno = err;
  return length;
}

inline int DestroyQueue(nfq_q_handle* qh) {
  CheckLive("nfq_destroy_queue", qh);
  // The handle stays valid during the call: the library dispatches the
  // packets it reads while waiting for the kernel's answer, through it.
  const int result = kRealCalls.destroy_queue(qh);
  const int err = errno;
  Release(qh);
  errno = err;
  return result;
}

inline int Close(nfq_handle* h) {
  CheckLive("nfq_close", h);
  const int result = kRealCalls.close(h);
  const int err = errno;
  Release(h);
  errno = err;
  return result;
}

/// Records the packet id the library read of a message, unless its receive
/// did, then hands the message to the callback its queue registered.
inline int Dispatched(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) {
  const nfqnl_msg_packet_hdr* header = dispatching_recorded ? nullptr : nfq_get_msg_packet_hdr(nfa);
  if (header != nullptr) {
    const std::uint32_t id = ntohl(header->packet_id);
    const std::lock_guard lock(calls_mutex);
    header_ids.push_back(id);
  }
  const auto* target = static_cast<const Registered*>(data);
  return target->callback(qh, nfmsg, nfa, target->data);
}

inline nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, nfq_callback* callback, void* data) {
  Registered* target = nullptr;
  {
    const std::lock_guard lock(calls_mutex);
    target = &registered.emplace_back(Registered{callback, data});
  }
  return kRealCalls.create_queue(h, queue, &Dispatched, target);
}

/// The real calls, these six recorded.
inline const netfilter::detail::NfqCalls kProbeCalls = [] {
  netfilter::detail::NfqCalls calls = kRealCalls;
  calls.set_verdict = &SetVerdict;
  calls.handle_packet = &HandlePacket;
  calls.recvfrom = &Recvfrom;
  calls.destroy_queue = &DestroyQueue;
  calls.close = &Close;
  calls.create_queue = &CreateQueue;
  return calls;
}();

// In force from before main until after it: the binary's every test is watched.
inline const netfilter::detail::CallsOverride kProbeInForce(kProbeCalls);

}  // namespace detail

}  // namespace probe
