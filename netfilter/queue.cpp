#include "netfilter/queue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "netfilter/counters.h"
#include "netfilter/errno_text.h"
#include "netfilter/netfilter.h"
#include "netfilter/stop_signal.h"
#include "netfilter/table.h"
#include "netfilter/thread_name.h"

namespace netfilter {
namespace {

struct CloseLibrary {
  void operator()(nfq_handle* h) const { nfq_close(h); }
};
struct DestroyQueue {
  void operator()(nfq_q_handle* qh) const { nfq_destroy_queue(qh); }
};
/// Owns a library handle; closing it also closes its netlink socket.
using LibraryHandle = std::unique_ptr<nfq_handle, CloseLibrary>;
/// Owns a queue handle; destroying it unbinds the kernel queue.
using QueueHandle = std::unique_ptr<nfq_q_handle, DestroyQueue>;

/// The failed step's message: `prefix`, the errno text, a newline.
Error StepFailed(std::string_view prefix, int err) { return Error{std::string(prefix) + ErrnoText(err) + "\n"}; }

/// Makes room in the queue's socket for a full kernel queue of the largest
/// messages. With the default 208 KiB a burst of large packets overflows it
/// and the kernel drops them unseen (NETLINK_NO_ENOBUFS hides the overflow).
/// The kernel charges a 64 KiB message about 128 KiB and doubles the size
/// asked for: one message's length per packet is room for two. With it the
/// benchmark saw no overflow from 64 B to 64 KB packets, where a consumer on
/// the default buffer lost up to 68 % of unpaced 1400-byte packets to it. A
/// failure changes nothing but the room.
void SizeReceiveBuffer(int fd, std::uint32_t maxPacketsInQueue, std::uint32_t packetSize) {
  constexpr std::uint64_t kLargest = std::uint64_t{64} << 20;
  const std::uint64_t wanted = std::uint64_t{maxPacketsInQueue} * (std::uint64_t{packetSize} + 4096);
  int current = 0;
  socklen_t size = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &size) != 0 || wanted <= static_cast<std::uint64_t>(current)) {
    return;
  }
  const int room = static_cast<int>(std::min(wanted, kLargest));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
}

/// The low 32 bits of the wall clock in nanoseconds since the epoch.
std::uint32_t WallClockKey() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

struct NFQueue::State {
  // Members are destroyed in reverse order: the queue handle before the
  // library handle it belongs to.
  LibraryHandle h;
  QueueHandle qh;
  int fd = -1;
  std::shared_ptr<PacketHandoff> packets;
  std::uint32_t idx = 0;
  std::uint16_t queue_id = 0;
  std::optional<StopSignal> stop;
  std::thread receiver;
  QueueCounters counters;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;
  ~State() { Close(); }

  /// The receive thread's body.
  void run() {
    NameThisThread(queue_id, "recv");
    const CountingFor counting(counters);
    const int err = Run(h.get(), fd, *stop);
    if (err != 0) {
      (void)std::fprintf(stderr, "Terminating, unable to receive packet due to errno=%d\n", err);
    }
  }

  void Close() {
    // The receive thread uses both handles and offers on the hand-off point:
    // it ends first. Then the point closes, so that a packet the library
    // still delivers while the queue is drained and unbound is dropped, not
    // handed on.
    if (receiver.joinable()) {
      stop->Raise();
      receiver.join();
    }
    if (packets) {
      WithdrawHandoff(idx, packets);
    }
    const CountingFor counting(counters);
    if (qh && fd >= 0) {
      Drain(h.get(), fd);
    }
    qh.reset();
    h.reset();
  }
};

NFQueue::NFQueue(std::unique_ptr<State> state) : state_(std::move(state)) {}
NFQueue::NFQueue(NFQueue&&) noexcept = default;
NFQueue& NFQueue::operator=(NFQueue&&) noexcept = default;
NFQueue::~NFQueue() = default;

PacketHandoff& NFQueue::GetPackets() const { return *state_->packets; }
std::uint32_t NFQueue::key() const { return state_->idx; }
QueueStats NFQueue::stats() const { return state_->counters.Snapshot(); }

void NFQueue::Close() {
  if (state_) {
    state_->Close();
  }
}

nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx) {
  // The key travels as the callback's opaque pointer-sized user data; it is never dereferenced.
  void* user_data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(idx));  // NOLINT(performance-no-int-to-ptr)
  return nfq_create_queue(h, queue, &nf_callback, user_data);
}

// Each library call whose failure matters is errno-guarded: errno is cleared
// just before the call and read just after it, and a non-zero errno fails the
// step even when the call's own result shows success. A failed step returns
// at once; the State's destructor then releases what was made, queue handle
// before library handle.
Result<NFQueue> NewNFQueue(std::uint16_t queueId, std::uint32_t maxPacketsInQueue, std::uint32_t packetSize) {
  auto state = std::make_unique<NFQueue::State>();
  // The library may dispatch packets while it waits for the kernel's answers.
  const CountingFor counting(state->counters);
  int err = 0;

  errno = 0;
  state->h.reset(nfq_open());
  err = errno;
  if (err != 0 || !state->h) {
    return StepFailed("Error opening NFQueue handle: ", err);
  }

  errno = 0;
  int result = nfq_unbind_pf(state->h.get(), AF_INET);
  err = errno;
  if (err != 0 || result < 0) {
    return StepFailed("Error unbinding existing NFQ handler from AF_INET protocol family: ", err);
  }

  errno = 0;
  result = nfq_unbind_pf(state->h.get(), AF_INET6);
  err = errno;
  if (err != 0 || result < 0) {
    return StepFailed("Error unbinding existing NFQ handler from AF_INET6 protocol family: ", err);
  }

  errno = 0;
  result = nfq_bind_pf(state->h.get(), AF_INET);
  err = errno;
  if (err != 0 || result < 0) {
    return StepFailed("Error binding to AF_INET protocol family: ", err);
  }

  errno = 0;
  result = nfq_bind_pf(state->h.get(), AF_INET6);
  err = errno;
  if (err != 0 || result < 0) {
    return StepFailed("Error binding to AF_INET6 protocol family: ", err);
  }

  // Registered before the kernel queue exists, so that its first packet finds the entry.
  state->packets = std::make_shared<PacketHandoff>(Spinner::Adaptive());
  state->queue_id = queueId;
  state->idx = WallClockKey();
  RegisterHandoff(state->idx, state->packets);

  errno = 0;
  state->qh.reset(CreateQueue(state->h.get(), queueId, state->idx));
  err = errno;
  if (err != 0 || !state->qh) {
    return StepFailed("Error binding to queue: ", err);
  }

  errno = 0;
  result = nfq_set_queue_maxlen(state->qh.get(), maxPacketsInQueue);
  err = errno;
  if (err != 0 || result < 0) {
    return StepFailed("Unable to set max packets in queue: ", err);
  }

  // Only a negative result fails this step; errno is read for the message alone.
  errno = 0;
  result = nfq_set_mode(state->qh.get(), NFQNL_COPY_PACKET, packetSize);
  err = errno;
  if (result < 0) {
    return StepFailed("Unable to set packets copy mode: ", err);
  }

  errno = 0;
  state->fd = nfq_fd(state->h.get());
  err = errno;
  if (err != 0) {
    return StepFailed("Unable to get queue file-descriptor. ", err);
  }

  SizeReceiveBuffer(state->fd, maxPacketsInQueue, packetSize);

  errno = 0;
  state->stop = StopSignal::Make();
  if (!state->stop) {
    return StepFailed("Unable to start receive loop: ", errno);
  }
  try {
    state->receiver = std::thread([raw = state.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return StepFailed("Unable to start receive loop: ", e.code().value());
  }
  return NFQueue(std::move(state));
}

}  // namespace netfilter
