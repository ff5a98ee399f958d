#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "netfilter/export.h"

namespace Tins {
class PDU;
class IP;
class IPv6;
class TCP;
class UDP;
class ICMP;
class ICMPv6;
}  // namespace Tins

namespace netfilter {

namespace detail {
struct BodyCache;
}  // namespace detail

/// One layer asked of an IpPacket: the decoded layer, or why there is none
/// (the bytes are malformed, or the packet has no such layer).
template <typename Layer>
class Decoded {
 public:
  /// A layer that is present.
  explicit Decoded(const Layer& layer) : layer_(&layer) {}
  /// A layer that is not: `why` is a static text.
  explicit Decoded(std::string_view why) : why_(why) {}

  explicit operator bool() const { return layer_ != nullptr; }
  /// The layer; only when present.
  const Layer& operator*() const { return *layer_; }
  const Layer* operator->() const { return layer_; }
  /// Why the layer is missing; empty when it is present.
  [[nodiscard]] std::string_view error() const { return why_; }

 private:
  const Layer* layer_ = nullptr;
  std::string_view why_;
};

/// A queued packet's bytes, starting at the network layer, decoded on the
/// first request and cached. Making one parses nothing and copies nothing:
/// it takes over the byte buffer it is given.
///
/// Hostile bytes are expected: bytes the decoder cannot parse make every
/// request give an error value; nothing throws out of this class (libtins'
/// own calls on the layers it gives may throw, as libtins documents). The
/// decoder is lenient where the copy range cuts packets short: the layers
/// the copied bytes hold are decoded, whatever the IPv4 total length or
/// IPv6 payload length says (IPv6's payload_length() then reads what was
/// copied), and length fields inside the packet are not cross-checked.
/// Not safe for use from several threads at once.
class NETFILTER_API IpPacket {
 public:
  /// The network layer the bytes start with. kOther: neither IPv4 nor IPv6
  /// (an ARP packet on a bridge queue, say); nothing is decoded then.
  enum class Network : std::uint8_t { kIPv4, kIPv6, kOther };

  /// The network layer a packet starting with `first_byte` is taken to have:
  /// IPv4 when the version nibble is 4, otherwise IPv6.
  static constexpr Network NetworkOf(std::uint8_t first_byte) {
    return (first_byte & 0xF0U) == 0x40U ? Network::kIPv4 : Network::kIPv6;
  }

  /// Takes over `bytes`; the first layer is fixed to `network`.
  IpPacket(std::vector<std::uint8_t> bytes, Network network) noexcept;
  /// An empty packet (a moved-from shell).
  IpPacket() noexcept;
  IpPacket(IpPacket&&) noexcept;
  IpPacket& operator=(IpPacket&&) noexcept;
  IpPacket(const IpPacket&) = delete;
  IpPacket& operator=(const IpPacket&) = delete;
  ~IpPacket();

  /// The bytes as the kernel gave them.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  /// The first layer chosen at creation.
  [[nodiscard]] Network network() const { return network_; }
  /// Whether the bytes have been decoded yet.
  [[nodiscard]] bool decoded() const { return decoding_ != nullptr; }

  /// The whole decoded packet, from its network layer down.
  [[nodiscard]] Decoded<Tins::PDU> Layers() const;
  [[nodiscard]] Decoded<Tins::IP> IPv4() const;
  [[nodiscard]] Decoded<Tins::IPv6> IPv6() const;
  [[nodiscard]] Decoded<Tins::TCP> TCP() const;
  [[nodiscard]] Decoded<Tins::UDP> UDP() const;
  [[nodiscard]] Decoded<Tins::ICMP> ICMP() const;
  [[nodiscard]] Decoded<Tins::ICMPv6> ICMPv6() const;

 private:
  /// Refills a recycled packet's bytes in place, keeping their buffer.
  friend struct detail::BodyCache;
  struct Decoding;
  NETFILTER_LOCAL const Decoding& Decode() const;
  template <typename Layer>
  NETFILTER_LOCAL Decoded<Layer> Find(std::string_view missing) const;

  std::vector<std::uint8_t> bytes_;
  Network network_ = Network::kIPv6;
  /// With kOther, the EtherType the kernel named, for the error; 0 if unknown.
  std::uint16_t ether_type_ = 0;
  mutable std::unique_ptr<Decoding> decoding_;
};

}  // namespace netfilter
