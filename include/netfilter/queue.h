#pragma once

// Queue: a netfilter queue that the consumer reads itself and answers in its
// own time. For the daemon's fixed hand-off binding, see nfqueue.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netfilter/decision.h"
#include "netfilter/export.h"
#include "netfilter/options.h"
#include "netfilter/packet.h"
#include "netfilter/result.h"

namespace netfilter {

namespace detail {
struct QueueCore;
struct Patience;
}  // namespace detail

/// Whether ReceiveBatch waits for a packet.
enum class Wait : std::uint8_t {
  /// Wait until a packet comes, or Queue::Interrupt.
  kBlock,
  /// Give what is there now, possibly nothing.
  kDontWait,
};

/// How a Queue's messages have fared so far.
struct ReceiveStats {
  /// Packets handed to the consumer.
  std::uint64_t received = 0;
  /// Messages without a whole packet header or not sent by the kernel; no verdict was owed.
  std::uint64_t ignored = 0;
  /// Verdicts the kernel answered with an error after they were sent (for
  /// a packet it no longer held, for example).
  std::uint64_t refused = 0;
  /// Packets released without a verdict, which got Options::release_verdict.
  std::uint64_t released = 0;
  /// Overflows of the socket's receive buffer reported (Options::report_overflow).
  std::uint64_t overflows = 0;
  /// Verdicts whose send failed, held-back ones included.
  std::uint64_t unsent = 0;
};

/// One bound netfilter queue that the consumer reads itself, on its own
/// thread or event loop. The library starts no thread and drops nothing of
/// its own accord: a packet waits in the kernel queue until it is received,
/// and then until its Packet gets a verdict.
///
/// One thread at a time may receive; verdicts may come from any thread, and
/// so may Interrupt. Move-only; destroying it unbinds the queue once the
/// last Packet from it is gone too, and wakes a receive blocked in it on
/// another thread (ECANCELED), which must then leave the Queue alone. A
/// moved-from Queue is empty: number() is 0, fd() is -1, stats() are all 0,
/// and every receive and GiveBatch fails with EBADF.
class NETFILTER_API Queue {
 public:
  /// Binds queue `number` with `options`. Fails with an Error naming the
  /// queue and the step that failed, its errno and, where the cause is
  /// known, what to do about it: "bind queue 5 (AF_INET): operation not
  /// permitted (needs CAP_NET_ADMIN)". Options the kernel could not honour are
  /// refused first, with EINVAL and the option's name.
  static Result<Queue> Open(std::uint16_t number, const Options& options = {});
  /// Binds `count` queues from `first` on, for a rule with --queue-balance
  /// first:first+count-1. Fails whole if one fails.
  static Result<std::vector<Queue>> OpenRange(std::uint16_t first, std::uint16_t count, const Options& options = {});
  /// A queue that gives the packets of the capture file at `path` instead
  /// of the kernel's: pcapng or pcap, as Record, tcpdump or Wireshark write
  /// them, with Ethernet, Linux cooked (v1, v2), raw IP or loopback framing
  /// (each stripped to the IP layer; other frames are skipped and counted as
  /// ignored). It needs no privilege, binds nothing and takes the same calls
  /// as a queue, so that a filter runs on yesterday's traffic unchanged: its
  /// receives give the file's packets in order, never waiting, with the
  /// metadata the file holds (interfaces get indices of the replay's own,
  /// which InterfaceName names) and, from a recording, the verdict it gave
  /// each one (Packet::recorded); its verdicts, rejects and connection
  /// marks included, are taken as a queue opened with Options::conntrack
  /// takes them and recorded (Record) instead of sent.
  /// Once the file ends, every receive fails with ENODATA ("replay
  /// "in.pcap": no data available (the capture ends here)"). number() is 0;
  /// each Packet's queue() is the one the recording names; fd() is always
  /// readable. Fails with the open's errno, or for a file libpcap does not
  /// read or a link type that cannot be stripped, naming it.
  static Result<Queue> Replay(const std::string& path);

  Queue(Queue&&) noexcept;
  Queue& operator=(Queue&&) noexcept;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  /// The queue number.
  [[nodiscard]] std::uint16_t number() const;
  /// The netlink descriptor, for poll, epoll or an event loop: readable
  /// whenever a receive has something to give or to send, packets read
  /// ahead and verdicts held back included (for those the queue sends
  /// itself a message, which the next receive takes). Once it is readable,
  /// one TryReceive is enough; the loop is back on the next readiness.
  /// Belongs to the Queue; do not read or close it.
  [[nodiscard]] int fd() const;

  /// Waits for the next packet. Fails with the receive's errno (the queue
  /// stays usable; EINTR when a signal interrupts the wait), with ENOBUFS
  /// once for each overflow of the socket's buffer (Options::report_overflow),
  /// with ECANCELED once Interrupt has been called, or with the errno of a
  /// failed send of held-back verdicts not reported yet (see Packet::Give).
  /// Takes what has already arrived (up to 32 packets) in one go and hands
  /// it out one by one, so that their verdicts can leave together. Before
  /// it waits, it sends every verdict this thread holds back, for every
  /// queue it receives from, and it may spin briefly first (Options::spin).
  Result<Packet> Receive();
  /// The next packet if one is there now, else std::nullopt; never waits.
  /// Giving nothing, it sends what is held back for this queue, and what
  /// this thread has held for 200 µs for its other queues. Fails as Receive does.
  Result<std::optional<Packet>> TryReceive();
  /// Waits at most `timeout` for the next packet; std::nullopt when none
  /// came in that time. A timeout of 0 or less does not wait (TryReceive);
  /// one longer than the clock can count waits as Receive does. Fails as
  /// Receive does.
  Result<std::optional<Packet>> ReceiveFor(std::chrono::milliseconds timeout);
  /// Appends up to `most` packets to `into`: with Wait::kBlock it waits for
  /// the first, then takes what is already there. Gives how many it added.
  Result<std::size_t> ReceiveBatch(std::vector<Packet>& into, std::size_t most, Wait wait = Wait::kBlock);

  /// Wakes every receive of this queue that waits now, and makes it and
  /// every later one fail at once with ECANCELED ("receive from queue N:
  /// operation canceled (the queue was interrupted)"), so that threads
  /// blocked in Receive can be told to finish; fd() becomes readable, so
  /// that an event loop waiting on it wakes too. Packets handed out keep
  /// their verdicts owed; those read ahead and not handed out yet, and
  /// what still waits in the kernel, get the release verdict when the
  /// queue goes. Safe from any thread, and from a signal handler (an atomic
  /// store and a write); lasting.
  void Interrupt();

  /// Gives `decision` to every packet in `packets` that has no verdict yet,
  /// in one send with the verdicts held back. When they are all of this
  /// queue's unanswered packets, one batch message covers them; else, and
  /// for a connection mark, which the kernel's batch message cannot carry,
  /// each gets its own. A batch carries no payload (EINVAL). Packets of
  /// another queue are refused (EXDEV) untouched.
  Status GiveBatch(std::span<Packet> packets, const Decision& decision);

  /// Sends every verdict held back to go with the next (see Packet::Give)
  /// now, and writes out what Record holds. Fails with the send's errno, or
  /// with that of an earlier failed send of held-back verdicts (or write of
  /// records) that no call has reported yet. Safe from any thread.
  Status Flush();

  /// The name of interface `index` (from a packet's metadata) in the
  /// queue's network namespace, as it is now: "lo". Fails with ENODEV when
  /// no interface has that index there (any more). For a Replay, the name
  /// the file gives the interface.
  [[nodiscard]] Result<std::string> InterfaceName(std::uint32_t index) const;

  /// Records every packet this queue receives from now on, with its
  /// verdict, to a new pcapng file at `path` (replaced if it is there), for
  /// Wireshark, tshark, tcpdump and Replay: its bytes from the IP layer on,
  /// time stamp, interfaces by name, mark and hook, and the verdict with
  /// its mark, connection mark and whether the payload was replaced in the
  /// packet's comment ("nfqueue/1 verdict=drop ...": `tshark -Y
  /// 'frame.comment contains "verdict=drop"'` lists the drops). The release
  /// verdict and verdicts given after the Queue went are recorded as what
  /// they were. Records are buffered and written out in large pieces, on
  /// Flush and when the Queue and its last Packet are gone; a write that
  /// fails (a full disk) loses the records from there on, never a verdict:
  /// the next receive fails with its errno, once, and so does every Flush
  /// from then on. Fails with the file's errno, or with EBUSY when the
  /// queue records already.
  Status Record(const std::string& path);

  /// Lets this queue's verdicts reject (Decision::Reject): opens a raw IPv4
  /// and a raw IPv6 socket in the queue's network namespace, whose replies
  /// carry the mark `mark` (SO_MARK; 0 leaves them unmarked), so that a
  /// rule ahead of the queue's can let them pass (`-m mark --mark M -j
  /// ACCEPT`). Needs CAP_NET_RAW (the error says so). Without it a reject
  /// is refused (EINVAL) and the packet stays owed. A Replay takes rejects
  /// without it and sends no reply.
  Status AllowRejects(std::uint32_t mark = 0);

  /// The counts so far.
  [[nodiscard]] ReceiveStats stats() const;

 private:
  NETFILTER_LOCAL explicit Queue(std::shared_ptr<detail::QueueCore> core);
  /// The next packet, waiting for it as `patience` allows.
  NETFILTER_LOCAL Result<std::optional<Packet>> Next(detail::Patience patience);

  std::shared_ptr<detail::QueueCore> core_;
};

}  // namespace netfilter
