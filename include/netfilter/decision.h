#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/export.h"

namespace Tins {
class PDU;
}  // namespace Tins

namespace netfilter {

/// The answer a rejected packet's sender gets, as the kernel's REJECT target
/// sends it. A reply goes back to the packet's source from its destination,
/// and none goes to an ICMP or ICMPv6 error, a TCP reset, a packet to or
/// from a broadcast or multicast address or from an unspecified one, or a
/// fragment other than the first.
enum class RejectWith : std::uint8_t {
  /// A TCP reset, as if no socket listened on the port. A packet that is
  /// not TCP gets the port unreachable instead, as a plain reject does.
  kTcpReset,
  /// Port unreachable: ICMP destination unreachable code 3 for IPv4,
  /// ICMPv6 destination unreachable code 4 for IPv6.
  kPortUnreachable,
  /// Host unreachable: ICMP destination unreachable code 1 for IPv4,
  /// ICMPv6 destination unreachable code 3 (address unreachable) for IPv6.
  kHostUnreachable,
  /// Administratively prohibited: ICMP destination unreachable code 13
  /// (communication administratively prohibited) for IPv4, ICMPv6
  /// destination unreachable code 1 for IPv6.
  kAdminProhibited,
};

/// A verdict for one packet: what the kernel does with it, and optionally a
/// new mark and new bytes to carry on with. Built from one of the named
/// verdicts, then refined, in one expression or step by step:
///
///     packet.Give(Decision::Accept().WithMark(7));
///
///     auto decision = Decision::Accept();
///     if (suspicious) decision = decision.WithMark(1);
class NETFILTER_API Decision {
 public:
  /// Let the packet continue on its way.
  static Decision Accept() { return Decision(kAccept); }
  /// Discard the packet.
  static Decision Drop() { return Decision(kDrop); }
  /// Send the packet through the same hook again, from its first rule.
  static Decision Repeat() { return Decision(kRepeat); }
  /// Accept the packet and skip the rest of the hook's tables.
  static Decision Stop() { return Decision(kStop); }
  /// Queue the packet to queue `queue`. With `bypass`, it is accepted
  /// instead when no program has that queue bound; else it is dropped then.
  static Decision ToQueue(std::uint16_t queue, bool bypass = false);
  /// Discard the packet and answer its sender `with` a TCP reset or an
  /// ICMP / ICMPv6 destination unreachable, so that it fails at once
  /// instead of waiting for a timeout. The kernel is told NF_DROP (see
  /// verdict()). A value outside RejectWith is taken as kPortUnreachable.
  static Decision Reject(RejectWith with = RejectWith::kPortUnreachable) {
    const bool known = with <= RejectWith::kAdminProhibited;
    const auto kind = static_cast<std::uint32_t>(known ? with : RejectWith::kPortUnreachable);
    return Decision(kDrop | ((kind + 1) << kRejectShift));
  }

  /// This verdict, setting the packet's mark to `mark`.
  [[nodiscard]] Decision WithMark(std::uint32_t mark) const&;
  [[nodiscard]] Decision WithMark(std::uint32_t mark) &&;
  /// This verdict, setting the mark of the packet's connection (its
  /// conntrack entry) to `mark`, so that a `-m connmark --mark` rule ahead
  /// of the queue can pass the connection's later packets by. Needs a queue
  /// opened with Options::conntrack (else the verdict is refused with
  /// EINVAL) and a kernel whose queues carry conntrack (see Options::conntrack).
  [[nodiscard]] Decision WithConnMark(std::uint32_t mark) const&;
  [[nodiscard]] Decision WithConnMark(std::uint32_t mark) &&;
  /// This verdict, carrying on with `bytes` in place of the packet's own
  /// payload (its bytes from the network header on). The kernel fixes
  /// nothing in them: lengths and checksums must be right (see the PDU form).
  [[nodiscard]] Decision WithPayload(std::vector<std::uint8_t> bytes) const&;
  [[nodiscard]] Decision WithPayload(std::vector<std::uint8_t> bytes) &&;
  /// This verdict, carrying on with `layers` serialized by libtins, which
  /// fills in the lengths and checksums first.
  [[nodiscard]] Decision WithPayload(Tins::PDU& layers) const&;
  [[nodiscard]] Decision WithPayload(Tins::PDU& layers) &&;

  /// The kernel's verdict word, as <linux/netfilter.h> numbers it: NF_DROP
  /// 0, NF_ACCEPT 1, NF_QUEUE 3 with its queue number in the top 16 bits,
  /// NF_REPEAT 4, NF_STOP 5. A reject is NF_DROP.
  [[nodiscard]] std::uint32_t verdict() const { return (verdict_ & kRejectBits) != 0 ? kDrop : verdict_; }
  /// The reply a reject sends; none for every other verdict.
  [[nodiscard]] std::optional<RejectWith> reject() const {
    if ((verdict_ & kRejectBits) == 0) {
      return std::nullopt;
    }
    return static_cast<RejectWith>(((verdict_ & kRejectBits) >> kRejectShift) - 1);
  }
  /// The mark to set, if any.
  [[nodiscard]] std::optional<std::uint32_t> mark() const { return mark_; }
  /// The connection mark to set, if any.
  [[nodiscard]] std::optional<std::uint32_t> conn_mark() const { return conn_mark_; }
  /// The bytes to carry on with, if any.
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& payload() const { return payload_; }

 private:
  static constexpr std::uint32_t kDrop = 0;
  static constexpr std::uint32_t kAccept = 1;
  static constexpr std::uint32_t kRepeat = 4;
  static constexpr std::uint32_t kStop = 5;
  // A reject is NF_DROP with its reply's kind, plus one, in bits 8-14: no
  // kernel verdict word uses them (its flags start at bit 15, the queue
  // number at 16), and Decision keeps its layout for programs built against 1.0.
  static constexpr std::uint32_t kRejectShift = 8;
  static constexpr std::uint32_t kRejectBits = 0x7FU << kRejectShift;

  explicit Decision(std::uint32_t verdict) : verdict_(verdict) {}

  std::uint32_t verdict_;
  std::optional<std::uint32_t> mark_;
  std::optional<std::vector<std::uint8_t>> payload_;
  std::optional<std::uint32_t> conn_mark_;
};

}  // namespace netfilter
