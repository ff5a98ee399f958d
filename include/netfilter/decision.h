#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/nfpacket.h"

namespace Tins {
class PDU;
}  // namespace Tins

// The rest of the kernel's verdicts, spelled as <linux/netfilter.h> spells them.
#ifndef NF_QUEUE
#define NF_QUEUE 3
#endif
#ifndef NF_REPEAT
#define NF_REPEAT 4
#endif
#ifndef NF_STOP
#define NF_STOP 5
#endif

namespace netfilter {

/// A verdict for one packet: what the kernel does with it, and optionally a
/// new mark and new bytes to carry on with. Built from one of the named
/// verdicts, then refined:
///
///     packet.Give(Decision::Accept().WithMark(7));
class Decision {
 public:
  /// Let the packet continue on its way.
  static Decision Accept() { return Decision(NF_ACCEPT); }
  /// Discard the packet.
  static Decision Drop() { return Decision(NF_DROP); }
  /// Send the packet through the same hook again, from its first rule.
  static Decision Repeat() { return Decision(NF_REPEAT); }
  /// Accept the packet and skip the rest of the hook's tables.
  static Decision Stop() { return Decision(NF_STOP); }
  /// Queue the packet to queue `queue`. With `bypass`, it is accepted
  /// instead when no program has that queue bound; else it is dropped then.
  static Decision ToQueue(std::uint16_t queue, bool bypass = false);

  /// This verdict, setting the packet's mark to `mark`.
  [[nodiscard]] Decision WithMark(std::uint32_t mark) &&;
  /// This verdict, carrying on with `bytes` in place of the packet's own,
  /// from the network header on. The kernel fixes nothing in them: lengths
  /// and checksums must be right (see the PDU form).
  [[nodiscard]] Decision WithPayload(std::vector<std::uint8_t> bytes) &&;
  /// This verdict, carrying on with `layers` serialized by libtins, which
  /// fills in the lengths and checksums first.
  [[nodiscard]] Decision WithPayload(Tins::PDU& layers) &&;

  /// The kernel's verdict word (NF_ACCEPT, NF_QUEUE with its queue number, ...).
  [[nodiscard]] std::uint32_t verdict() const { return verdict_; }
  /// The mark to set, if any.
  [[nodiscard]] std::optional<std::uint32_t> mark() const { return mark_; }
  /// The bytes to carry on with, if any.
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& payload() const { return payload_; }

 private:
  explicit Decision(std::uint32_t verdict) : verdict_(verdict) {}

  std::uint32_t verdict_;
  std::optional<std::uint32_t> mark_;
  std::optional<std::vector<std::uint8_t>> payload_;
};

}  // namespace netfilter
