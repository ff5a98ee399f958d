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
};

}  // namespace netfilter
