#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "netfilter/decision.h"
#include "netfilter/metadata.h"
#include "netfilter/recorded.h"

namespace netfilter::detail {

using netfilter::RecordedVerdict;

/// One packet as a capture holds it, with its verdict: what the pcapng
/// writer writes and what the capture reader reads back, field for field.
/// Plain data that views the bytes and names it holds; they must outlive it.
struct CaptureRecord {
  /// The packet's bytes from the IP layer on, as far as they were captured.
  std::span<const std::uint8_t> bytes;
  /// The packet's whole length; more than bytes.size() when it was cut short.
  /// The writer writes at least bytes.size().
  std::uint32_t original_length = 0;
  /// Nanoseconds since the epoch: the kernel's time stamp when it stamped
  /// the packet, else when it was received.
  std::uint64_t timestamp_ns = 0;
  /// The interface the packet came in on, by name; empty for none.
  std::string_view in_interface;
  /// The interface it goes out on; empty for none.
  std::string_view out_interface;
  /// The bridge port it came in on; empty for none.
  std::string_view phys_in_interface;
  /// The bridge port it goes out on; empty for none.
  std::string_view phys_out_interface;
  /// The packet's firewall mark when it was queued.
  std::uint32_t mark = 0;
  /// The hook it was queued from.
  Hook hook = Hook::kPreRouting;
  /// The link-layer protocol (an EtherType such as 0x0800), in host order.
  std::uint16_t hw_protocol = 0;
  /// The queue it came from.
  std::uint16_t queue = 0;
  /// The kernel's id for it in that queue.
  std::uint32_t id = 0;
  /// Its verdict; empty when none was recorded.
  std::optional<RecordedVerdict> verdict;
};

/// Which way a packet went, as a capture file says it.
enum class Direction : std::uint8_t {
  kUnknown,
  kInbound,
  kOutbound,
};

/// The direction of a packet queued from `hook`: inbound before routing and
/// on input, outbound on output and after routing, unknown when forwarded.
Direction DirectionOf(Hook hook);

}  // namespace netfilter::detail
