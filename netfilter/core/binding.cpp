#include "netfilter/core/binding.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "netfilter/core/descriptors.h"
#include "netfilter/core/nfq_calls.h"

namespace netfilter::detail {
namespace {

bool Negative(int result) { return result < 0; }

/// The largest receive buffer asked for on the system's behalf.
constexpr std::uint64_t kLargestBuffer = std::uint64_t{64} << 20;

std::mutex held_lock;
/// Who holds a queue: queue numbers are per network namespace, and a forked
/// child inherits the entries but not the queues.
struct Holder {
  pid_t process;
  std::uint64_t network;
  bool operator==(const Holder&) const = default;
};
std::unordered_multimap<std::uint16_t, Holder> held_queues;

/// The calling thread's network namespace; 0 where /proc cannot tell.
std::uint64_t ThisNetwork() {
  struct stat network {};
  return stat("/proc/thread-self/ns/net", &network) == 0 ? network.st_ino : 0;
}

/// The receive buffer's part of Binding::PrepareSocket.
StepResult SizeReceiveBuffer(int fd, std::uint64_t bytes, bool required) {
  int current = 0;
  socklen_t size = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size) != 0) {
    return required ? StepResult(StepFailure{Step::kReceiveBuffer, errno}) : std::nullopt;
  }
  // The kernel reports double what was set, its bookkeeping share included: the room messages get.
  if (!required && bytes <= static_cast<std::uint64_t>(current)) {
    return std::nullopt;
  }
  const int room = static_cast<int>(std::min(bytes, required ? std::uint64_t{INT32_MAX} / 2 : kLargestBuffer));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 || !required) {
    return std::nullopt;
  }
  const int forced = errno;
  // Without CAP_NET_ADMIN a size up to rmem_max may still be set; past it the kernel would cut it short silently.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size) == 0 && current >= 2 * room) {
    return std::nullopt;
  }
  return StepFailure{Step::kReceiveBuffer, forced};
}

}  // namespace

QueueHold::QueueHold(std::uint16_t number) : number_(number), network_(ThisNetwork()) {
  const std::lock_guard lock(held_lock);
  held_queues.emplace(number, Holder{getpid(), network_});
}

QueueHold& QueueHold::operator=(QueueHold&& other) noexcept {
  QueueHold gone(std::move(*this));
  number_ = std::exchange(other.number_, std::nullopt);
  network_ = other.network_;
  return *this;
}

QueueHold::~QueueHold() {
  if (number_) {
    const std::lock_guard lock(held_lock);
    const auto [first, last] = held_queues.equal_range(*number_);
    // In a forked child the entry names the parent: any entry of this queue and namespace is the copy to drop.
    const auto mine = std::find_if(first, last, [this](const auto& entry) { return entry.second.network == network_; });
    if (mine != last) {
      held_queues.erase(mine);
    }
  }
}

bool QueueHold::Held(std::uint16_t number) {
  const Holder here{getpid(), ThisNetwork()};
  const std::lock_guard lock(held_lock);
  const auto [first, last] = held_queues.equal_range(number);
  return std::any_of(first, last, [&here](const auto& entry) { return entry.second == here; });
}

void CloseLibrary::operator()(nfq_handle* h) const { Calls().close(h); }
void DestroyQueue::operator()(nfq_q_handle* qh) const { Calls().destroy_queue(qh); }

StepResult Binding::Open() {
  {
    // The handle keeps its socket's number, so the socket cannot be moved off a standard descriptor afterwards.
    const StandardSlotsHeld held;
    if (auto failed = Guarded(
            Step::kOpen,
            [this] {
              h.reset(Calls().open());
              return h.get();
            },
            [](nfq_handle* made) { return made == nullptr; })) {
      return failed;
    }
  }
  const NfqCalls& calls = Calls();
  const struct {
    int (*call)(nfq_handle*, std::uint16_t);
    Step step;
    std::uint16_t family;
  } steps[] = {
      {calls.unbind_pf, Step::kUnbindInet, AF_INET},
      {calls.unbind_pf, Step::kUnbindInet6, AF_INET6},
      {calls.bind_pf, Step::kBindInet, AF_INET},
      {calls.bind_pf, Step::kBindInet6, AF_INET6},
  };
  for (const auto& [call, step, family] : steps) {
    if (auto failed = Guarded(
            step, [&, call = call, family = family] { return call(h.get(), family); }, Negative)) {
      return failed;
    }
  }
  return std::nullopt;
}

StepResult Binding::Create(std::uint16_t number, nfq_callback* callback, void* data) {
  return CreateBy(number, [&] { return Calls().create_queue(h.get(), number, callback, data); });
}

StepResult Binding::Create(std::uint16_t number, nfq_q_handle* (*make)(nfq_handle*, std::uint16_t, std::uint32_t),
                           std::uint32_t key) {
  return CreateBy(number, [&] { return make(h.get(), number, key); });
}

StepResult Binding::CreateBy(std::uint16_t number, const std::function<nfq_q_handle*()>& make) {
  StepResult failed = Guarded(
      Step::kCreateQueue,
      [&] {
        qh.reset(make());
        return qh.get();
      },
      [](const nfq_q_handle* made) { return made == nullptr; });
  if (!failed) {
    hold = QueueHold(number);
  }
  return failed;
}

StepResult Binding::SetQueueLength(std::uint32_t packets) const {
  return Guarded(
      Step::kQueueLength, [&] { return Calls().set_queue_maxlen(qh.get(), packets); }, Negative);
}

StepResult Binding::SetCopyMode(std::uint8_t mode, std::uint32_t range) const {
  // One of the two exceptions: only a negative result fails this step; errno is read for the message alone.
  return Guarded(
      Step::kCopyMode, [&] { return Calls().set_mode(qh.get(), mode, range); }, Negative, Judge::kResultAlone);
}

StepResult Binding::TakeDescriptor() {
  // The other exception: only errno decides; the descriptor's value is not tested.
  return Guarded(
      Step::kDescriptor, [this] { return fd = Calls().fd(h.get()); }, [](int) { return false; });
}

StepResult Binding::SetFlags(std::uint32_t mask, std::uint32_t flags) const {
  return Guarded(
      Step::kFlags, [&] { return Calls().set_queue_flags(qh.get(), mask, flags); }, Negative);
}

StepResult Binding::PrepareSocket(std::uint64_t bytes, bool required, bool report_overflow) const {
  if (auto failed = SizeReceiveBuffer(fd, bytes, required)) {
    return failed;
  }
  if (!report_overflow) {
    // An overflow is not the consumer's error: the kernel drops (or, failing
    // open, accepts) what does not fit and counts it as user_dropped.
    const int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  }
  return std::nullopt;
}

}  // namespace netfilter::detail
