#include "netfilter/nfqueue.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "netfilter/core/binding.h"
#include "netfilter/core/nfq_calls.h"
#include "netfilter/core/stop_signal.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/counters.h"
#include "netfilter/handoff/daemon_text.h"
#include "netfilter/handoff/nfqueue_access.h"
#include "netfilter/handoff/receive.h"
#include "netfilter/handoff/table.h"
#include "netfilter/handoff/thread_name.h"

namespace netfilter {
namespace {

/// The low 32 bits of the wall clock in nanoseconds since the epoch: where
/// the search for a queue's key starts.
std::uint32_t WallClockKey() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

// Hidden, though its class is exported: only the library touches it.
struct NETFILTER_LOCAL NFQueue::State {
  detail::Binding binding;
  std::shared_ptr<detail::HandoffPoint> packets;
  std::unique_ptr<PacketHandoff> receiving;
  std::uint32_t idx = 0;
  std::uint16_t queue_id = 0;
  std::optional<detail::StopSignal> stop;
  std::thread receiver;
  std::shared_ptr<detail::QueueCounters> counters = std::make_shared<detail::QueueCounters>();
  std::optional<detail::CountingUnder> counting;
  // -1 while the receive loop runs (or has not started); then the errno it ended with.
  std::atomic<int> ended{-1};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;
  ~State() { Close(); }

  [[nodiscard]] detail::OwnQueue Own() const { return {queue_id, binding.qh.get(), idx}; }

  /// The receive thread's body.
  void run() {
    const detail::OwnQueue own = Own();
    const int err = Run(binding.h.get(), binding.fd, *stop, &own, counters.get());
    ended.store(err, std::memory_order_release);
    if (err != 0) {
      detail::ReportLoopEnded(err);
    }
  }

  void Close() {
    // The receive thread uses both handles and offers on the hand-off point:
    // it ends first. Then the point closes, so that a packet still waiting
    // while the queue is drained and unbound is dropped, not handed on.
    if (receiver.joinable()) {
      stop->Raise();
      receiver.join();
    }
    if (packets) {
      detail::WithdrawHandoff(idx, packets);
    }
    if (binding.qh && binding.fd >= 0) {
      const detail::OwnQueue own = Own();
      detail::DrainQueue(binding.h.get(), binding.fd, &own, counters.get());
    }
    binding.qh.reset();
    binding.h.reset();
    // Unbinding may still hand the library a packet, which nf_callback counts under the key.
    counting.reset();
  }
};

NFQueue::NFQueue(std::unique_ptr<State> state) : state_(std::move(state)) {}
NFQueue::NFQueue(NFQueue&&) noexcept = default;
NFQueue& NFQueue::operator=(NFQueue&&) noexcept = default;
NFQueue::~NFQueue() = default;

std::optional<NFPacket> PacketHandoff::Take() { return point_->Take(); }
void PacketHandoff::Close() { point_->Close(); }
bool PacketHandoff::closed() const { return point_->closed(); }

PacketHandoff& NFQueue::GetPackets() const { return *state_->receiving; }
std::uint32_t detail::NFQueueAccess::Key(const NFQueue& queue) { return queue.state_->idx; }
detail::HandoffPoint& detail::NFQueueAccess::Point(const NFQueue& queue) { return *queue.state_->packets; }
int detail::NFQueueAccess::Descriptor(const NFQueue& queue) { return queue.state_->binding.fd; }
QueueStats NFQueue::stats() const { return state_->counters->Snapshot(); }

std::optional<int> NFQueue::ended() const {
  const int err = state_->ended.load(std::memory_order_acquire);
  return err < 0 ? std::nullopt : std::optional<int>(err);
}

void NFQueue::Close() {
  if (state_) {
    state_->Close();
  }
}

// The steps run in this fixed order, each errno-guarded (detail::Binding).
// A failed step returns at once; the State's destructor then releases what
// was made, queue handle before library handle.
Result<NFQueue> NewNFQueue(std::uint16_t queue_id, std::uint32_t max_packets_in_queue, std::uint32_t packet_size) {
  auto state = std::make_unique<NFQueue::State>();
  detail::Binding& binding = state->binding;
  const auto failed = [](const detail::StepFailure& failure) {
    return detail::DaemonStepFailed(failure.step, failure.code);
  };

  if (const auto failure = binding.Open()) {
    return failed(*failure);
  }
  // Registered before the kernel queue exists, so that its first packet finds the entry.
  state->packets = std::make_shared<detail::HandoffPoint>(detail::Spinner::Adaptive());
  state->receiving = std::make_unique<PacketHandoff>(*state->packets);
  state->queue_id = queue_id;
  state->idx = detail::RegisterNewHandoff(WallClockKey(), state->packets);
  // The library may dispatch packets while it waits for the kernel's answers from here on.
  state->counting.emplace(state->idx, state->counters);

  auto failure = binding.Create(queue_id, &CreateQueue, state->idx);
  failure = failure ? failure : binding.SetQueueLength(max_packets_in_queue);
  failure = failure ? failure : binding.SetCopyMode(NFQNL_COPY_PACKET, packet_size);
  failure = failure ? failure : binding.TakeDescriptor();
  if (failure) {
    return failed(*failure);
  }
  // A socket short of room loses packets unseen, but works: not a failed step.
  (void)binding.PrepareSocket(detail::ReceiveRoom(max_packets_in_queue, packet_size), false, false);

  auto stop = detail::StopSignal::Make();
  if (!stop) {
    return detail::StartFailed(stop.error().code());
  }
  state->stop.emplace(std::move(stop).value());
  try {
    std::promise<void> named;
    std::future<void> started = named.get_future();
    state->receiver = std::thread([raw = state.get(), queue_id, named = std::move(named)]() mutable {
      detail::NameThisThread(queue_id, "recv");
      named.set_value();
      raw->run();
    });
    // Whoever looks at the process's threads once the queue is open finds the name.
    started.wait();
  } catch (const std::system_error& e) {
    return detail::StartFailed(e.code().value());
  } catch (const std::bad_alloc&) {
    return detail::StartFailed(ENOMEM);
  }
  return NFQueue(std::move(state));
}

}  // namespace netfilter
