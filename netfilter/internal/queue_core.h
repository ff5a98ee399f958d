#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/decision.h"
#include "netfilter/internal/binding.h"
#include "netfilter/internal/stop_signal.h"
#include "netfilter/packet.h"
#include "netfilter/queue.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// What a Queue and every Packet from it share: the binding, and what the
/// receiving thread and the answering threads count. Lives until the Queue
/// and its last Packet are gone, so that a verdict never meets a released
/// handle.
/// How long a receive may wait for its first packet.
struct Patience {
  /// Whether it may wait at all.
  bool waits = false;
  /// Until when; forever when empty.
  std::optional<std::chrono::steady_clock::time_point> until;

  static Patience None() { return {}; }
  static Patience Forever() { return {true, std::nullopt}; }
  static Patience For(std::chrono::milliseconds timeout) { return {true, std::chrono::steady_clock::now() + timeout}; }
};

struct QueueCore : std::enable_shared_from_this<QueueCore> {
  QueueCore(std::uint16_t queue, std::uint32_t release, StopSignal wake)
      : number(queue), release_verdict(release), interrupt(std::move(wake)) {}
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;
  QueueCore(QueueCore&&) = delete;
  QueueCore& operator=(QueueCore&&) = delete;
  /// Answers what still waits on the socket, then unbinds.
  ~QueueCore();

  /// Whether `decision` can be sent for packet `id` as it stands; a refusal sends nothing.
  [[nodiscard]] Status Sendable(std::uint32_t id, const Decision& decision) const;
  /// Sends `decision` for packet `id`; only one that is Sendable.
  Status Send(std::uint32_t id, const Decision& decision) const;
  /// Sends the release verdict for packet `id`, which nobody answered.
  void Release(std::uint32_t id) noexcept;

  /// Receives into `into` as Queue::ReceiveBatch says, waiting for the
  /// first packet as `patience` allows.
  Result<std::size_t> ReceiveInto(std::vector<Packet>& into, std::size_t most, Patience patience);

  Binding binding;
  const std::uint16_t number;
  /// NF_DROP or NF_ACCEPT.
  const std::uint32_t release_verdict;
  /// Bound with Options::conntrack: verdicts may set the connection's mark.
  bool conntrack = false;
  /// Raised by Queue::Interrupt; every wait watches it.
  StopSignal interrupt;
  /// The receiving thread's: the message buffer, where the callback puts
  /// packets during a receive (nullptr outside one), and what Receive has
  /// received and not given yet, from `next` on.
  std::vector<char> buffer;
  std::vector<Packet>* inbox = nullptr;
  std::vector<Packet> single;
  std::size_t next = 0;
  /// The kernel reported an overflow while a receive had packets in hand: the next receive reports it.
  bool overflowed = false;
  /// Packets handed out and not answered yet.
  std::atomic<std::int64_t> unanswered{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> ignored{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> released{0};
  std::atomic<std::uint64_t> overflows{0};
};

/// The packet bodies given back on this thread, kept for the next packets
/// received on it. One store per thread, so that neither taking a body nor
/// giving one back takes a lock, whichever thread a Packet dies on; a thread
/// that only gives back keeps a few and frees the rest.
struct BodyCache {
  /// A body to fill: one given back on this thread, else a new one. Throws std::bad_alloc.
  static BodyPointer Take();
  /// Gives `body` `metadata` and a copy of `bytes`, in the buffer it already
  /// has where that is large enough. Throws std::bad_alloc.
  static void Fill(PacketBody& body, Metadata&& metadata, std::span<const std::uint8_t> bytes);
  /// Keeps `body` for reuse, or frees it when this thread keeps enough.
  static void Put(PacketBody* body) noexcept;
};

/// Makes Packets, which only the library may.
struct PacketMaker {
  /// Makes a packet at the end of `into`.
  static void Emplace(std::vector<Packet>& into, std::shared_ptr<QueueCore> core, std::uint32_t id, BodyPointer body) {
    const std::uint16_t queue = core->number;
    into.emplace_back(PacketKey{}, std::move(core), queue, id, std::move(body));
  }
  /// Marks `packet` answered without sending anything: a batch answered it.
  static void Answered(Packet& packet) noexcept;
  static const std::shared_ptr<QueueCore>& CoreOf(const Packet& packet) { return packet.core_; }
};

}  // namespace netfilter::detail
