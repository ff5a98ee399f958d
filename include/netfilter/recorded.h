#pragma once

#include <cstdint>
#include <optional>

#include "netfilter/decision.h"

namespace netfilter {

/// A packet's verdict as a recording holds it: what Queue::Record writes
/// beside each packet, and what a replay of that recording gives back
/// (Packet::recorded), so that a new version of a filter can be checked
/// against what the old one decided.
struct RecordedVerdict {
  /// The kernel's verdict word, as Decision::verdict() gives it: NF_DROP 0,
  /// NF_ACCEPT 1, NF_REPEAT 4, NF_STOP 5, or NF_QUEUE 3 with the queue
  /// number in the top 16 bits and the bypass flag 0x8000.
  std::uint32_t verdict = 1;
  /// The reply a reject sent (its verdict word is NF_DROP).
  std::optional<RejectWith> reject;
  /// The mark the verdict set, if it set one.
  std::optional<std::uint32_t> mark;
  /// The connection mark the verdict set, if it set one.
  std::optional<std::uint32_t> conn_mark;
  /// Whether the verdict carried new bytes in place of the packet's.
  bool payload_replaced = false;
  /// Whether it was the release verdict: the packet was let go without one
  /// (Options::release_verdict).
  bool release = false;
  /// Whether it was given after the packet's Queue had gone.
  bool after_close = false;

  /// What `decision` is recorded as, given while its Queue is there.
  static RecordedVerdict Of(const Decision& decision) {
    RecordedVerdict recorded;
    recorded.verdict = decision.verdict();
    recorded.reject = decision.reject();
    recorded.mark = decision.mark();
    recorded.conn_mark = decision.conn_mark();
    recorded.payload_replaced = decision.payload().has_value();
    return recorded;
  }

  bool operator==(const RecordedVerdict&) const = default;
};

}  // namespace netfilter
