#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "netfilter/core/binding.h"
#include "netfilter/core/counters.h"
#include "netfilter/core/receive.h"
#include "netfilter/core/spinner.h"
#include "netfilter/core/stop_signal.h"
#include "netfilter/core/verdicts.h"
#include "netfilter/decision.h"
#include "netfilter/packet.h"
#include "netfilter/pull/recorder.h"
#include "netfilter/pull/replay.h"
#include "netfilter/queue.h"
#include "netfilter/recorded.h"
#include "netfilter/reject/sender.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// The events a Queue counts: ReceiveStats' fields but those its receives pass over (PassedOver).
enum class PullEvent { kReceived, kIgnored, kReleased, kOverflows, kUnsent, kCount };

/// How many packets Receive reads ahead when they are already there.
constexpr std::size_t kReadAhead = 32;

/// How long a verdict may be held back, and how soon after the receiving
/// thread's previous verdict (or receive) one must come to be held at all.
/// A consumer slower than that gains little from one send for several
/// verdicts, and would make the kernel wait for the last of a read-ahead
/// burst: 32 packets at 1 ms each would hold the first for 31 ms. At the
/// rates where sending together pays (100k packets/s and more on one
/// queue) verdicts come microseconds apart.
constexpr std::chrono::microseconds kHoldAtMost{200};

/// What a Queue and every Packet from it share: the binding, and what the
/// receiving thread and the answering threads count. Lives until the Queue
/// and its last Packet are gone, so that a verdict never meets a released
/// handle.
struct QueueCore : std::enable_shared_from_this<QueueCore> {
  QueueCore(std::uint16_t queue, std::uint32_t release, StopSignal wake, bool spins)
      : number(queue), release_verdict(release), interrupt(std::move(wake)), spin(spins) {}
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;
  QueueCore(QueueCore&&) = delete;
  QueueCore& operator=(QueueCore&&) = delete;
  /// Sends what is held, answers what still waits on the socket, then unbinds.
  ~QueueCore();

  /// Whether `decision` can be sent for packet `id` as it stands; a refusal sends nothing.
  [[nodiscard]] Status Sendable(std::uint32_t id, const Decision& decision) const;
  /// Gives `decision`, one that is Sendable, to packet `id`, which stops
  /// being owed: holds it back to go with the next verdicts where the rules
  /// in docs/library.md allow, else sends it with all that is held.
  Status Give(std::uint32_t id, const Decision& decision);
  /// Sends the release verdict for packet `id`, which nobody answered, and
  /// everything held with it.
  void Release(std::uint32_t id) noexcept;
  /// Sends every held verdict; gives the failure of this send or of an
  /// earlier one of held verdicts not reported yet.
  Status Flush();
  /// Gives `decision` to `packets`, all this queue's; see Queue::GiveBatch.
  Status GiveBatch(std::span<Packet> packets, const Decision& decision);

  /// Receives into `into` as Queue::ReceiveBatch says, waiting for the
  /// first packet as `patience` allows.
  Result<std::size_t> ReceiveInto(std::vector<Packet>& into, std::size_t most, Patience patience);
  /// The failure of a send of held verdicts that no call has reported yet, taken.
  std::optional<Error> TakeUnreported();
  /// ECANCELED once Interrupt has been called, after what the calling
  /// thread holds back has gone; else nothing.
  std::optional<Error> Interrupted();
  /// Why no receive may give a packet now, on the receiving thread, after
  /// what the calling thread holds back has gone: Interrupted, an overflow
  /// is to be reported, or an earlier send of held verdicts failed
  /// unreported (taken).
  std::optional<Error> Unready();
  /// Notes that the latest receive took `packets`: verdicts the receiving
  /// thread gives meanwhile wait until the last of them is answered.
  void TookLatest(std::span<const Packet> packets);
  /// Sends what is held now, or with `aged` only once the first of it has
  /// waited kHoldAtMost; a failure of verdicts whose Give returned success
  /// waits for the next receive or Flush, as SendLocked keeps it.
  void SendHeld(bool aged) noexcept;
  /// Makes the socket readable, on the receiving thread, while this queue
  /// holds something back that only a later receive gives out or sends
  /// (packets read ahead, verdicts held): an event loop that waits on fd()
  /// then comes back. One message to itself stands for any number of
  /// those, until a receive takes it.
  void Announce() noexcept;
  /// A reader of the queue's socket, into the receiving thread's buffer.
  [[nodiscard]] Receiver Reader();
  /// For packet `body` that `decision` rejects, sends the reply, where
  /// AllowRejects has opened the sockets and the packet is one to answer.
  void SendReply(const PacketBody& body, RejectWith with) const noexcept;
  /// Records packet `id` of queue `queue` as `body` holds it with
  /// `verdict`, where the queue records; after_close is noted here.
  void Record(const PacketBody& body, std::uint16_t queue, std::uint32_t id, RecordedVerdict verdict) const noexcept;

  Binding binding;
  const std::uint16_t number;
  /// NF_DROP or NF_ACCEPT.
  const std::uint32_t release_verdict;
  /// Bound with Options::conntrack: verdicts may set the connection's mark.
  bool conntrack = false;
  /// Raised by Queue::Interrupt; every wait watches it.
  StopSignal interrupt;
  /// Whether a receive spins a little before it sleeps (Options::spin).
  const bool spin;
  /// The capture a Queue::Replay gives instead of the kernel's packets;
  /// none for a queue of the kernel's. Its verdicts are sent nowhere.
  std::unique_ptr<ReplaySource> replay;
  /// What Queue::Record writes to, once it is called (set once, then read by every verdict).
  std::unique_ptr<Recorder> recording;
  std::atomic<Recorder*> recorder{nullptr};
  /// What sends a reject's reply, once Queue::AllowRejects has opened it (set once).
  std::unique_ptr<ReplySender> rejecting;
  std::atomic<ReplySender*> rejects{nullptr};
  /// The socket's own netlink port, for its messages to itself (Announce); 0 when unknown.
  std::uint32_t own_port = 0;
  /// A message to itself waits on the socket: a receive has not taken it yet.
  std::atomic<bool> announced{false};
  /// The Queue has gone: no receive will come to send what is held.
  std::atomic<bool> closed{false};
  /// Receives under way now, which the Queue's destruction waits out.
  std::atomic<int> receiving{0};
  /// The receiving thread's: the message buffer and its reader (once the
  /// socket is there), where a receive puts packets (nullptr outside one),
  /// and what Receive has received and not given yet, from `next` on.
  std::unique_ptr<char[]> buffer;
  Receiver reader;
  std::vector<Packet>* inbox = nullptr;
  std::vector<Packet> single;
  std::size_t next = 0;
  /// The kernel reported an overflow while a receive had packets in hand: the next receive reports it.
  bool overflowed = false;
  /// The receiving thread's, deciding how long it spins before it sleeps.
  Spinner spinner = Spinner::Adaptive();
  /// Packets handed out and not answered yet, those in `single` included.
  std::atomic<std::int64_t> unanswered{0};
  /// Packets in `single` not handed out yet: they came after every packet
  /// handed out, so no batch message for those can cover them.
  std::atomic<std::int64_t> ahead{0};
  /// The thread that received last: only its verdicts are held back.
  std::atomic<std::thread::id> receiver{};
  Counters<PullEvent> counts;
  /// What its receives pass over.
  PassedOver passed;
  /// Set while `unreported_` holds a failure.
  std::atomic<bool> send_failed{false};

 private:
  /// Sends what is held with `first` and `last`, under `lock_`; gives the
  /// send's failure. A failure of held verdicts whose Give has returned is
  /// kept for the next receive or Flush.
  int SendLocked(const VerdictMessage* first = nullptr, const VerdictMessage* last = nullptr);
  /// Notes that packet `id` got its verdict, under `lock_`.
  void AnsweredLocked(std::uint32_t id);
  /// Whether a batch message may cover packets up to any handed-out id, under `lock_`.
  [[nodiscard]] bool NoneOwedLocked() const;
  /// Whether the receiving thread's verdict, just held, may wait for more:
  /// it came soon after that thread's previous one, and the first verdict
  /// held has not waited too long (kHoldAtMost). Under `lock_`.
  bool PromptLocked();
  /// Whether a verdict without a payload, just held, may stay held: the
  /// Queue is there, it was given on the receiving thread while packets of
  /// the latest receive are owed, and PromptLocked. Under `lock_`.
  bool MayHoldLocked();

  std::mutex lock_;
  VerdictBatcher held_;
  /// Of the held verdicts, those whose Give has returned success.
  std::size_t promised_ = 0;
  /// The ids the latest receive took and how many of them are still owed:
  /// while some are, the receiving thread's verdicts wait for them.
  std::uint32_t latest_first_ = 0;
  std::uint32_t latest_last_ = 0;
  std::size_t latest_owed_ = 0;
  /// When the receiving thread last received or gave a verdict, and when
  /// the first of the verdicts held now was given.
  std::chrono::steady_clock::time_point paced_{};
  std::chrono::steady_clock::time_point held_since_{};
  std::optional<Error> unreported_;
};

/// Counts a receive of `core` under way for as long as it lives.
class ReceiveUnderWay {
 public:
  explicit ReceiveUnderWay(QueueCore& core) : core_(core) { core_.receiving.fetch_add(1, std::memory_order_acq_rel); }
  ReceiveUnderWay(const ReceiveUnderWay&) = delete;
  ReceiveUnderWay& operator=(const ReceiveUnderWay&) = delete;
  ReceiveUnderWay(ReceiveUnderWay&&) = delete;
  ReceiveUnderWay& operator=(ReceiveUnderWay&&) = delete;
  ~ReceiveUnderWay() { core_.receiving.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  QueueCore& core_;
};

/// Opens Packet's constructor to the library alone.
class PacketKey {
  friend struct PacketMaker;
  PacketKey() = default;
};

/// What a Packet says about its packet, kept apart from it so that moving a
/// Packet moves a pointer. The library reuses it for a later packet once
/// its Packet is gone.
struct PacketBody {
  Metadata metadata;
  IpPacket ip;
  /// When it was received, for a queue that records (Queue::Record); the epoch if it did not record then.
  std::chrono::system_clock::time_point received{};
  /// The verdict its recording gave it, for a replay's packet.
  std::optional<RecordedVerdict> recorded;
};
/// Gives a body back for reuse.
struct RecycleBody {
  void operator()(PacketBody* body) const noexcept;
};
/// A body the library holds until a Packet takes it.
using BodyPointer = std::unique_ptr<PacketBody, RecycleBody>;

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
  /// Makes a packet at the end of `into`, which takes `body`; throws
  /// std::bad_alloc, with `body` still held, when `into` cannot grow.
  static void Emplace(std::vector<Packet>& into, std::shared_ptr<QueueCore> core, std::uint32_t id, BodyPointer& body) {
    const std::uint16_t queue = core->number;
    Emplace(into, std::move(core), queue, id, body);
  }
  /// The same for a packet of queue `queue`, as a replay's recording names it.
  static void Emplace(std::vector<Packet>& into, std::shared_ptr<QueueCore> core, std::uint16_t queue, std::uint32_t id,
                      BodyPointer& body) {
    into.emplace_back(PacketKey{}, std::move(core), queue, id, body.get());
    (void)body.release();
  }
  /// Marks `packet` answered without sending anything: its queue counts it.
  static void Answered(Packet& packet) noexcept;
  static const std::shared_ptr<QueueCore>& CoreOf(const Packet& packet) { return packet.core_; }
  static const PacketBody& BodyOf(const Packet& packet) { return packet.Body(); }
};

}  // namespace netfilter::detail
