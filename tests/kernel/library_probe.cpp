/*
 * Wraps six entries of the library's call table so that tests can see what passes through them,
 * and adds helpers that watch or bound threads. A datagram's packet ids are noted in the receive
 * wrapper, and two thread-local flags tell the later dispatch on that thread not to note them
 * again. Messages the library reads by itself, as while a queue is destroyed, are noted in the
 * callback placed before the queue's own. The records are shared by the whole process under one
 * mutex, so a test calls Reset before the part it measures. The sleep helpers poll /proc instead
 * of touching the watched thread.
 */
#include "tests/kernel/library_probe.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "netfilter/core/attributes.h"

namespace probe {
namespace {

// Guards the lists below and additions to the registered callbacks. It is not recursive, so no
// wrapper holds it across a real call: handle_packet runs Dispatched on the same thread, which
// locks it again.
std::mutex calls_mutex;
std::vector<VerdictCall> verdicts;
std::vector<std::uint32_t> header_ids;
std::set<const void*> released;
std::vector<std::string> misuses;
/// What each queue's creation registered: the probe's callback passes each message on to it.
struct Registered {
  nfq_callback* callback;
  void* data;
};
/// Never shrinks: the library may call a queue's callback until the queue is destroyed.
std::deque<Registered> registered;
/// Whether the calling thread's latest receive came from the kernel, its packet messages recorded.
thread_local bool received_recorded = false;
/// Whether the library is dispatching such a datagram on the calling thread.
thread_local bool dispatching_recorded = false;

/// Notes a call of `what` on `handle` if the handle has been released.
void CheckLive(const char* what, const void* handle) {
  const std::lock_guard lock(calls_mutex);
  if (released.contains(handle)) {
    misuses.push_back(std::string(what) + " on a released handle");
  }
}

/// Marks `handle` released.
void Release(const void* handle) {
  const std::lock_guard lock(calls_mutex);
  released.insert(handle);
}

using netfilter::detail::kRealCalls;

// The verdict is recorded before the real call and whatever that call returns, so a verdict that
// failed to go out is listed too.
int SetVerdict(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t data_len,
               const unsigned char* buf) {
  CheckLive("nfq_set_verdict", qh);
  {
    const std::lock_guard lock(calls_mutex);
    verdicts.push_back({qh, id, verdict});
  }
  return kRealCalls.set_verdict(qh, id, verdict, data_len, buf);
}

int HandlePacket(nfq_handle* h, char* buf, int len) {
  CheckLive("nfq_handle_packet", h);
  // Cleared again after the call, so that packets dispatched later by nfq_destroy_queue on this
  // thread are still recorded in Dispatched.
  dispatching_recorded = received_recorded;
  const int result = kRealCalls.handle_packet(h, buf, len);
  dispatching_recorded = false;
  return result;
}

/// Records the packet ids of the packet messages in a datagram from the kernel.
ssize_t Recvfrom(int fd, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* from_size) {
  const ssize_t length = kRealCalls.recvfrom(fd, buffer, size, flags, from, from_size);
  // Parsing, locking and growing the list may change errno, which the caller needs to tell why a
  // receive failed.
  const int err = errno;
  sockaddr_nl sender{};
  if (from != nullptr && from_size != nullptr && *from_size >= sizeof sender) {
    std::memcpy(&sender, from, sizeof sender);
  }
  // Port id 0 is the kernel's. Without a full sender address the zeroed family does not match
  // AF_NETLINK, so the datagram counts as unrecorded and is left to Dispatched.
  received_recorded = length > 0 && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  auto left = static_cast<std::size_t>(received_recorded ? length : 0);
  while (left >= NLMSG_HDRLEN) {
    nlmsghdr header{};
    std::memcpy(&header, at, sizeof header);
    // A length below the header size could keep the walk from advancing, and one above what is
    // left would read past the datagram.
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left) {
      break;
    }
    // 16 bytes of netlink header and 4 of nfgenmsg: the packet's attributes start at byte 20 of
    // the message.
    constexpr std::size_t kBefore = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (header.nlmsg_type == ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET) && header.nlmsg_len >= kBefore) {
      if (const auto packet = netfilter::detail::ParsePacketPayload({at + kBefore, header.nlmsg_len - kBefore})) {
        const std::lock_guard lock(calls_mutex);
        header_ids.push_back(packet->id);
      }
    }
    // The last message may come without its padding: with 61 bytes left and a length of 61, the
    // aligned step of 64 is cut to 61, so the unsigned count ends at 0 instead of wrapping.
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
    at += step;
    left -= step;
  }
  errno = err;
  return length;
}

int DestroyQueue(nfq_q_handle* qh) {
  CheckLive("nfq_destroy_queue", qh);
  // The handle stays valid during the call: the library dispatches the
  // packets it reads while waiting for the kernel's answer, through it.
  const int result = kRealCalls.destroy_queue(qh);
  const int err = errno;
  // Marked whatever the result, so any later use counts as a misuse even when the call failed.
  Release(qh);
  errno = err;
  return result;
}

int Close(nfq_handle* h) {
  CheckLive("nfq_close", h);
  const int result = kRealCalls.close(h);
  const int err = errno;
  Release(h);
  errno = err;
  return result;
}

/// Records the packet id the library read of a message, unless its receive
/// did, then hands the message to the callback its queue registered.
int Dispatched(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) {
  const nfqnl_msg_packet_hdr* header = dispatching_recorded ? nullptr : nfq_get_msg_packet_hdr(nfa);
  if (header != nullptr) {
    const std::uint32_t id = ntohl(header->packet_id);
    const std::lock_guard lock(calls_mutex);
    header_ids.push_back(id);
  }
  const auto* target = static_cast<const Registered*>(data);
  return target->callback(qh, nfmsg, nfa, target->data);
}

// The library gets the address of the new entry as its callback data. Growing a deque at its end
// leaves earlier elements in place, so addresses handed out before stay valid.
nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, nfq_callback* callback, void* data) {
  Registered* target = nullptr;
  {
    const std::lock_guard lock(calls_mutex);
    target = &registered.emplace_back(Registered{callback, data});
  }
  return kRealCalls.create_queue(h, queue, &Dispatched, target);
}

}  // namespace

// Entries not replaced here, such as sendmsg, stay the real ones, so verdicts sent through that
// one do not appear in Verdicts.
const netfilter::detail::NfqCalls kCalls = [] {
  netfilter::detail::NfqCalls calls = kRealCalls;
  calls.set_verdict = &SetVerdict;
  calls.handle_packet = &HandlePacket;
  calls.destroy_queue = &DestroyQueue;
  calls.close = &Close;
  calls.recvfrom = &Recvfrom;
  calls.create_queue = &CreateQueue;
  return calls;
}();

void Reset() {
  const std::lock_guard lock(calls_mutex);
  verdicts.clear();
  header_ids.clear();
  // Freed addresses come back for new handles.
  released.clear();
  misuses.clear();
}

// Gives a copy made under the lock, so a test can go through it while other threads go on
// recording.
std::vector<VerdictCall> Verdicts() {
  const std::lock_guard lock(calls_mutex);
  return verdicts;
}

std::vector<std::uint32_t> HeaderIds() {
  const std::lock_guard lock(calls_mutex);
  return header_ids;
}

std::vector<std::string> Misuses() {
  const std::lock_guard lock(calls_mutex);
  return misuses;
}

void Drain(int fd) {
  std::vector<char> buffer(65536);
  while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
}

// A blocked thread's file holds the call number, then its arguments in hex. A running thread's
// holds a word instead, which fails to parse as a number, and a thread that is gone has no file:
// both give false.
bool SleepsIn(pid_t tid, long number, const void* word, std::size_t size) {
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
  // The end is exclusive: for 64 bytes at 0x1000, 0x103f is inside and 0x1040 is not.
  return at >= begin && at < begin + size;
}

::testing::AssertionResult AwaitSleep(pid_t tid, long number, const void* word, std::size_t size,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!SleepsIn(tid, number, word, size)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "thread " << tid << " never slept in system call " << number;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Gives what the first successful scan found, so a thread that falls asleep later is missed.
std::vector<pid_t> AwaitThreadsIn(long number, std::chrono::milliseconds limit) {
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

::testing::AssertionResult AwaitThreadGone(pid_t tid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "thread " << tid << " still runs";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// The thread uses the other members at once, so thread_ must stay declared last. taken_ has no
// lock: it may be read from outside only after the join.
Taker::Taker(netfilter::detail::HandoffPoint& point, bool accept)
    : point_(point), thread_([this, accept] {
        tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
        taken_ = point_.Take();
        if (taken_ && accept) {
          taken_->SetVerdict(NF_ACCEPT);
        }
      }) {}

Taker::~Taker() {
  if (thread_.joinable()) {
    // A test that failed before its point was closed: let the thread go.
    point_.Close();
    thread_.join();
  }
}

::testing::AssertionResult Taker::AwaitParked() {
  pid_t tid = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((tid = tid_.load(std::memory_order_acquire)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the taker thread never started";
    }
    std::this_thread::yield();
  }
  // The futex word lies somewhere within the point, so its whole extent is given as the range.
  return AwaitSleep(tid, SYS_futex, &point_, sizeof point_);
}

// May be called once: joining a second time throws. Afterwards the destructor finds nothing to
// join and leaves the point open.
std::optional<netfilter::NFPacket> Taker::Join() {
  thread_.join();
  return std::move(taken_);
}

HangGuard::HangGuard(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
        std::unique_lock lock(mutex_);
        // The predicate covers a scope that ended before this wait began, as well as spurious
        // wakeups.
        if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
          (void)std::fprintf(stderr, "hang: %s did not finish within %llds\n", what.c_str(),
                             static_cast<long long>(limit.count()));
          // The stuck thread cannot be unwound from here, so the whole process ends.
          std::abort();
        }
      }) {}

HangGuard::~HangGuard() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the guard's
    // check and its sleep, which would make the join last until the limit and then abort.
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_one();
  thread_.join();
}

}  // namespace probe
