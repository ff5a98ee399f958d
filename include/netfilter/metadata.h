#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace netfilter {

/// The netfilter hook a packet was queued from.
enum class Hook : std::uint8_t {
  kPreRouting = 0,
  kLocalIn = 1,
  kForward = 2,
  kLocalOut = 3,
  kPostRouting = 4,
};

/// A link-layer source address as the kernel reports it (up to 8 bytes).
struct HardwareAddress {
  /// The address bytes; only the first `length` count.
  std::array<std::uint8_t, 8> bytes{};
  /// How many of `bytes` the address has.
  std::uint8_t length = 0;

  /// The address as a byte span.
  [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

/// A VLAN tag the kernel took off the packet and keeps beside it.
struct VlanTag {
  /// The tag's protocol (TPID, such as 0x8100 or 0x88A8), in host order.
  std::uint16_t protocol = 0;
  /// The tag control information: priority (3 bits), drop eligible (1), VLAN id (12).
  std::uint16_t tci = 0;

  /// The VLAN id, 0 to 4095.
  [[nodiscard]] std::uint16_t id() const { return tci & 0x0FFFU; }
  /// The priority code point, 0 to 7.
  [[nodiscard]] std::uint8_t priority() const { return static_cast<std::uint8_t>(tci >> 13U); }
};

/// Everything the kernel says about a queued packet besides its bytes. A
/// field is empty (or 0 for interfaces) when the kernel did not send it.
struct Metadata {
  /// The hook the packet was queued from.
  Hook hook = Hook::kPreRouting;
  /// The link-layer protocol (an EtherType such as 0x0800), in host order.
  std::uint16_t hw_protocol = 0;
  /// The packet's firewall mark.
  std::uint32_t mark = 0;
  /// The interface index the packet came in on; 0 for none.
  std::uint32_t in_interface = 0;
  /// The interface index the packet goes out on; 0 for none.
  std::uint32_t out_interface = 0;
  /// The bridge port the packet came in on; 0 for none.
  std::uint32_t phys_in_interface = 0;
  /// The bridge port the packet goes out on; 0 for none.
  std::uint32_t phys_out_interface = 0;
  /// The link-layer source address, where the kernel knows it.
  std::optional<HardwareAddress> hw_address;
  /// When the packet was received, where the kernel stamped it.
  std::optional<std::chrono::system_clock::time_point> timestamp;
  /// The owning socket's user, with Options::uid_gid and a local socket.
  std::optional<std::uint32_t> uid;
  /// The owning socket's group, with Options::uid_gid and a local socket.
  std::optional<std::uint32_t> gid;
  /// The packet's whole length when the copy range cut the bytes short.
  std::optional<std::uint32_t> original_length;
  /// The packet is a GSO aggregate larger than the MTU (Options::gso).
  bool gso = false;
  /// The checksum is not computed yet; the device will fill it in.
  bool checksum_not_ready = false;
  /// The checksum has not been verified.
  bool checksum_not_verified = false;
  /// The conntrack state (enum ip_conntrack_info), with Options::conntrack.
  std::optional<std::uint32_t> conntrack_info;
  /// The conntrack entry as the kernel's nested netlink attributes, with Options::conntrack.
  std::vector<std::uint8_t> conntrack;
  /// The security context, with Options::security_context.
  std::string security_context;
  /// The VLAN tag held apart from the packet's bytes (bridge queues).
  std::optional<VlanTag> vlan;
  /// The link-layer header, up to the network header (bridge queues).
  std::vector<std::uint8_t> l2_header;
  /// The packet's priority (SO_PRIORITY, tc), when it is not 0.
  std::optional<std::uint32_t> priority;
};

}  // namespace netfilter
