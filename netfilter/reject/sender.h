#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "netfilter/core/owned_fd.h"
#include "netfilter/options.h"
#include "netfilter/reject/broadcasts.h"
#include "netfilter/reject/reply.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// How a sender's replies fared.
struct ReplyCounts {
  std::uint64_t sent = 0;
  /// Lost to a full socket buffer.
  std::uint64_t lost = 0;
  /// Refused otherwise: no route, an OUTPUT rule that dropped it, no IPv6.
  std::uint64_t failed = 0;
};

/// What sends rejects' replies: a raw IPv4 and a raw IPv6 socket
/// (IPPROTO_RAW: each reply carries its own IP header) in one network
/// namespace, marking what they send, and what a reply takes from that
/// namespace. A reject is answered in two steps:
///
///     if (auto reply = BuildReply(packet.bytes(), with, sender.Context())) {
///       (void)sender.Send(*reply, interface);
///     }
///
/// Safe for use from several threads.
class ReplySender {
 public:
  /// Opens the sockets in the network namespace `where`, with SO_MARK `mark` on both, so that a rule
  /// ahead of the queue's can let the replies pass (`-m mark --mark M -j
  /// ACCEPT`); 0 leaves them unmarked. Needs CAP_NET_RAW, and the error
  /// says so; a mark needs CAP_NET_ADMIN on kernels before 5.17. Where the
  /// namespace has no IPv6, IPv6 replies fail to send.
  static Result<ReplySender> Open(const NetworkNamespace& where, std::uint32_t mark);

  /// The namespace's TTL and hop limit (as at the open) and its directed
  /// broadcast addresses (as now), for BuildReply.
  [[nodiscard]] ReplyContext Context() const;

  /// Sends `reply` to its destination at once or not at all: a full socket
  /// buffer loses it (counted as lost), and nothing here waits. `interface`
  /// is the index of the interface a link-local IPv6 destination is
  /// reached through (the packet's input interface); 0 for none.
  Status Send(const Reply& reply, std::uint32_t interface = 0);

  /// How the replies sent so far fared.
  [[nodiscard]] ReplyCounts counts() const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> failed{0};
  };

  ReplySender(OwnedFd ipv4, OwnedFd ipv6, std::uint8_t ttl, std::uint8_t hop_limit, LocalBroadcasts broadcasts)
      : ipv4_(std::move(ipv4)),
        ipv6_(std::move(ipv6)),
        ttl_(ttl),
        hop_limit_(hop_limit),
        broadcasts_(std::move(broadcasts)),
        counters_(std::make_unique<Counters>()) {}

  OwnedFd ipv4_;
  /// None where the namespace has no IPv6.
  OwnedFd ipv6_;
  std::uint8_t ttl_;
  std::uint8_t hop_limit_;
  LocalBroadcasts broadcasts_;
  std::unique_ptr<Counters> counters_;
};

}  // namespace netfilter::detail
