#pragma once

// The conntrack entry of a queued packet as data: what a queue opened with
// Options::conntrack receives beside each packet (Metadata::conntrack holds
// the same as the kernel's raw attributes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netfilter/export.h"

namespace netfilter {

/// How the packet stands to its connection: the kernel's enum
/// ip_conntrack_info, from Metadata::conntrack_info.
enum class ConntrackState : std::uint8_t {
  /// Part of a connection that has seen packets both ways.
  kEstablished = 0,
  /// Starts a connection related to another one (an FTP data connection, an ICMP error).
  kRelated = 1,
  /// Starts a connection, or is part of one that has seen packets one way only.
  kNew = 2,
  /// kEstablished, in the reply direction.
  kEstablishedReply = 3,
  /// kRelated, in the reply direction.
  kRelatedReply = 4,
  /// Exempt from tracking (a `notrack` rule).
  kUntracked = 7,
};

/// The kernel's status bits of a connection (IPS_* of <linux/netfilter/nf_conntrack_common.h>), some of them.
namespace conntrack_status {
inline constexpr std::uint32_t kExpected = 1U << 0;
inline constexpr std::uint32_t kSeenReply = 1U << 1;
inline constexpr std::uint32_t kAssured = 1U << 2;
inline constexpr std::uint32_t kConfirmed = 1U << 3;
inline constexpr std::uint32_t kSourceNat = 1U << 4;
inline constexpr std::uint32_t kDestinationNat = 1U << 5;
inline constexpr std::uint32_t kDying = 1U << 9;
inline constexpr std::uint32_t kFixedTimeout = 1U << 10;
inline constexpr std::uint32_t kTemplate = 1U << 11;
inline constexpr std::uint32_t kHelper = 1U << 13;
inline constexpr std::uint32_t kOffload = 1U << 14;
}  // namespace conntrack_status

/// An IPv4 or IPv6 address of a tuple.
struct NETFILTER_API ConntrackAddress {
  /// 4 or 6; 0 when the entry names none.
  std::uint8_t version = 0;
  /// The address in network order: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> bytes{};

  /// The address's bytes: 4, 16, or none.
  [[nodiscard]] std::span<const std::uint8_t> view() const {
    return {bytes.data(), version == 4 ? 4U : version == 6 ? 16U : 0U};
  }
  /// The address as text ("192.0.2.1", "2001:db8::1"); empty for none.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ConntrackAddress&, const ConntrackAddress&) = default;
};

/// One direction of a connection: who sends to whom, over what.
struct ConntrackTuple {
  ConntrackAddress source;
  ConntrackAddress destination;
  /// The transport protocol (IPPROTO_TCP, IPPROTO_UDP, ...); 0 when the entry names none.
  std::uint8_t protocol = 0;
  /// The ports, in host order, for TCP, UDP, SCTP and DCCP; else 0.
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;

  friend bool operator==(const ConntrackTuple&, const ConntrackTuple&) = default;
};

/// A packet's conntrack entry, read from what the kernel sent with it. A
/// field the kernel did not send is empty, or 0.
struct Conntrack {
  /// How the packet stands to the connection, from Metadata::conntrack_info;
  /// empty without it or for a value this library does not know.
  std::optional<ConntrackState> state;
  /// The entry's id, which conntrack tools show.
  std::optional<std::uint32_t> id;
  /// The connection's mark (`-m connmark`, `ct mark`).
  std::uint32_t mark = 0;
  /// The conntrack zone.
  std::uint16_t zone = 0;
  /// The status bits (conntrack_status::*).
  std::uint32_t status = 0;
  /// Seconds until the entry expires, if the kernel sent them.
  std::optional<std::uint32_t> timeout;
  /// The direction that started the connection, and the one of its replies.
  ConntrackTuple original;
  ConntrackTuple reply;
  /// The connection's labels (`-m connlabel`, `ct label`) that are set, by bit number, ascending.
  std::vector<unsigned> labels;
};

/// Reads a conntrack entry from `attributes`, the value of a packet
/// message's NFQA_CT attribute (Metadata::conntrack), with `info`
/// (Metadata::conntrack_info) and `hw_protocol` (Metadata::hw_protocol,
/// telling IPv4 from IPv6). Parsed by libnetfilter_conntrack; empty when it
/// cannot read them. Any bytes are safe to give.
NETFILTER_API std::optional<Conntrack> ParseConntrack(std::span<const std::uint8_t> attributes,
                                                      std::optional<std::uint32_t> info, std::uint16_t hw_protocol);

}  // namespace netfilter
