#include "tests/kernel/library_probe.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

namespace probe {
namespace {

std::mutex calls_mutex;
std::vector<VerdictCall> verdicts;
std::vector<std::uint32_t> header_ids;
std::set<const void*> released;
std::vector<std::string> misuses;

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
  return kRealCalls.handle_packet(h, buf, len);
}

int DestroyQueue(nfq_q_handle* qh) {
  CheckLive("nfq_destroy_queue", qh);
  // The handle stays valid during the call: the library dispatches the
  // packets it reads while waiting for the kernel's answer, through it.
  const int result = kRealCalls.destroy_queue(qh);
  const int err = errno;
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

nfqnl_msg_packet_hdr* GetMsgPacketHdr(nfq_data* nfad) {
  nfqnl_msg_packet_hdr* header = kRealCalls.get_msg_packet_hdr(nfad);
  if (header != nullptr) {
    const std::uint32_t id = ntohl(header->packet_id);
    const std::lock_guard lock(calls_mutex);
    header_ids.push_back(id);
  }
  return header;
}

}  // namespace

const netfilter::detail::NfqCalls kCalls = [] {
  netfilter::detail::NfqCalls calls = kRealCalls;
  calls.set_verdict = &SetVerdict;
  calls.handle_packet = &HandlePacket;
  calls.destroy_queue = &DestroyQueue;
  calls.close = &Close;
  calls.get_msg_packet_hdr = &GetMsgPacketHdr;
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
  return AwaitSleep(tid, SYS_futex, &point_, sizeof point_);
}

std::optional<netfilter::NFPacket> Taker::Join() {
  thread_.join();
  return std::move(taken_);
}

HangGuard::HangGuard(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
        std::unique_lock lock(mutex_);
        if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
          (void)std::fprintf(stderr, "hang: %s did not finish within %llds\n", what.c_str(),
                             static_cast<long long>(limit.count()));
          std::abort();
        }
      }) {}

HangGuard::~HangGuard() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_one();
  thread_.join();
}

}  // namespace probe
