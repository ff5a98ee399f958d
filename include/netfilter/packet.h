#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "netfilter/conntrack.h"
#include "netfilter/decision.h"
#include "netfilter/export.h"
#include "netfilter/ip_packet.h"
#include "netfilter/metadata.h"
#include "netfilter/recorded.h"
#include "netfilter/result.h"

namespace netfilter {

namespace detail {
struct QueueCore;
struct PacketMaker;
class PacketKey;
struct PacketBody;
}  // namespace detail

/// One queued packet as a Queue gives it: its bytes, decoded on demand, its
/// metadata, and the one verdict the kernel waits for.
///
/// A packet gets exactly one verdict. The first Give, Accept or Drop gives
/// it; any later one is refused (EALREADY) and sends nothing. A packet
/// destroyed without a verdict (dropped on the floor, or its owner threw)
/// gets the queue's Options::release_verdict, so none stays in the kernel.
///
/// Move-only. One thread at a time may use a packet; different packets of
/// one queue may be answered from different threads at once. A packet keeps
/// its queue's binding alive, so it may outlive the Queue it came from.
class NETFILTER_API Packet {
 public:
  /// Made by the library only, right where it is kept; takes `body`.
  NETFILTER_LOCAL Packet(detail::PacketKey key, std::shared_ptr<detail::QueueCore> core, std::uint16_t queue,
                         std::uint32_t id, detail::PacketBody* body) noexcept;
  Packet(Packet&& other) noexcept;
  /// Releases the packet held here first (see the class comment), then takes `other`'s.
  Packet& operator=(Packet&& other) noexcept;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet();

  /// The kernel's id for this packet.
  [[nodiscard]] std::uint32_t id() const { return id_; }
  /// The queue number it came from.
  [[nodiscard]] std::uint16_t queue() const { return queue_; }
  /// What the kernel said about it; all empty once moved from.
  [[nodiscard]] const Metadata& metadata() const;
  /// The packet's payload, in netfilter's sense: its bytes from the network
  /// (IPv4 or IPv6) header on, as far as the copy range reached; empty
  /// without CopyMode::kPacket and once moved from.
  [[nodiscard]] std::span<const std::uint8_t> payload() const;
  /// The payload as layers, decoded on first use.
  [[nodiscard]] const IpPacket& ip() const;
  /// The packet's conntrack entry as data, read from Metadata::conntrack
  /// anew on each call; empty without Options::conntrack, for a packet
  /// the kernel tracks no connection of, and where the attributes cannot be read.
  [[nodiscard]] std::optional<Conntrack> conntrack() const;
  /// Whether nothing is owed any more: the verdict has been given (here or
  /// by a batch), or this object was moved from.
  [[nodiscard]] bool answered() const { return core_ == nullptr; }
  /// The verdict the recording gave this packet, for one a Queue::Replay of
  /// a recording (Queue::Record) gives; empty for the kernel's packets and
  /// for captures that hold none.
  [[nodiscard]] std::optional<RecordedVerdict> recorded() const;

  /// Gives `decision` to the kernel. Fails with the send's errno, or with
  /// EALREADY when the packet already has its verdict. A send that fails
  /// still counts as this packet's verdict: the kernel then applies its
  /// own rules when the queue goes away. A decision refused before it is
  /// sent (a payload over 65531 bytes: EMSGSIZE; one of no bytes, or a
  /// connection mark on a queue without Options::conntrack, or a reject on
  /// one without Queue::AllowRejects: EINVAL) is none: the packet is still
  /// owed. A reject sends its reply, built from the packet's headers, at
  /// once, and then drops the packet as Decision::Drop would.
  ///
  /// Given on the receiving thread while other packets of its latest
  /// receive are still owed, a verdict without a payload is held back to
  /// leave with theirs in one send: at the latest when the last of them is
  /// answered, a receive of the queue finds nothing more, that thread is
  /// about to wait in any queue's receive, Queue::Flush, or with the next
  /// verdict once the first held has waited 200 µs; none is held once the
  /// Queue has gone. One given more than 200 µs after that thread's
  /// previous verdict or receive goes at once. Give then returns success;
  /// should that send fail, the queue's next receive or Flush fails with its
  /// errno, and ReceiveStats::unsent counts it. A held verdict is lost if
  /// the process ends first (exit, a signal): the kernel then drops the
  /// packet. See docs/library.md, "Verdicts".
  Status Give(const Decision& decision);
  /// Give(Decision::Accept()).
  Status Accept();
  /// Give(Decision::Drop()).
  Status Drop();

 private:
  friend struct detail::PacketMaker;
  /// Gives the release verdict if none has been given.
  NETFILTER_LOCAL void Release() noexcept;
  [[nodiscard]] NETFILTER_LOCAL const detail::PacketBody& Body() const;

  std::shared_ptr<detail::QueueCore> core_;
  std::uint32_t id_ = 0;
  std::uint16_t queue_ = 0;
  /// Owned: what it says about its packet, kept apart so that moving a
  /// Packet moves a pointer; given back for reuse when it goes.
  detail::PacketBody* body_ = nullptr;
};

}  // namespace netfilter
