#include "netfilter/ip_packet.h"

#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <utility>

namespace netfilter {
namespace {

// The fixed IPv6 header, and where in it the payload length sits.
constexpr std::size_t kIPv6Header = 40;
constexpr std::size_t kIPv6PayloadLength = 4;

/// `bytes` with the IPv6 payload length cut to what follows the header, or
/// empty when it already fits (or is 0, a jumbogram's). libtins refuses a
/// payload length beyond the bytes, which every copy the copy range cut
/// short has; the header's own bytes are never changed.
std::vector<std::uint8_t> FitIPv6Length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIPv6Header) {
    return {};
  }
  const std::size_t claimed = std::size_t{bytes[kIPv6PayloadLength]} << 8U | std::size_t{bytes[kIPv6PayloadLength + 1]};
  const std::size_t held = std::min<std::size_t>(bytes.size() - kIPv6Header, 0xFFFF);
  if (claimed == 0 || claimed <= held) {
    return {};
  }
  std::vector<std::uint8_t> fitted(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kIPv6Header + held));
  fitted[kIPv6PayloadLength] = static_cast<std::uint8_t>(held >> 8U);
  fitted[kIPv6PayloadLength + 1] = static_cast<std::uint8_t>(held & 0xFFU);
  return fitted;
}

}  // namespace

struct IpPacket::Decoding {
  std::unique_ptr<Tins::PDU> layers;
  std::string_view error;
  /// Where `error` points when it is made for this packet.
  std::string text;
};

IpPacket::IpPacket(std::vector<std::uint8_t> bytes, Network network) noexcept
    : bytes_(std::move(bytes)), network_(network) {}
IpPacket::IpPacket() noexcept = default;
IpPacket::IpPacket(IpPacket&&) noexcept = default;
IpPacket& IpPacket::operator=(IpPacket&&) noexcept = default;
IpPacket::~IpPacket() = default;

const IpPacket::Decoding& IpPacket::Decode() const {
  if (decoding_) {
    return *decoding_;
  }
  static const Decoding kOutOfMemory{nullptr, "out of memory while decoding", {}};
  std::unique_ptr<Decoding> decoding(new (std::nothrow) Decoding);
  if (!decoding) {
    return kOutOfMemory;
  }
  try {
    if (network_ == Network::kOther) {
      decoding->text = "not an IP packet";
      if (ether_type_ != 0) {
        std::array<char, sizeof " (EtherType 0xFFFF)"> type{};
        (void)std::snprintf(type.data(), type.size(), " (EtherType 0x%04X)", unsigned{ether_type_});
        decoding->text += type.data();
      }
      decoding->error = decoding->text;
    } else if (bytes_.empty()) {
      decoding->error = "no packet bytes were copied";
    } else if (network_ == Network::kIPv4) {
      decoding->layers = std::make_unique<Tins::IP>(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
    } else {
      const std::vector<std::uint8_t> fitted = FitIPv6Length(bytes_);
      const std::vector<std::uint8_t>& parsed = fitted.empty() ? bytes_ : fitted;
      decoding->layers = std::make_unique<Tins::IPv6>(parsed.data(), static_cast<std::uint32_t>(parsed.size()));
    }
  } catch (const std::bad_alloc&) {
    decoding->error = kOutOfMemory.error;
  } catch (...) {
    // libtins reports every parse failure by throwing; its texts say no more than this.
    decoding->error = network_ == Network::kIPv4 ? "malformed IPv4 packet" : "malformed IPv6 packet";
  }
  // Kept even when it failed, so a bad packet is parsed once however often it is asked.
  decoding_ = std::move(decoding);
  return *decoding_;
}

template <typename Layer>
Decoded<Layer> IpPacket::Find(std::string_view missing) const {
  const Decoding& decoding = Decode();
  if (!decoding.layers) {
    return Decoded<Layer>(decoding.error);
  }
  const auto* layer = decoding.layers->find_pdu<Layer>();
  return layer != nullptr ? Decoded<Layer>(*layer) : Decoded<Layer>(missing);
}

Decoded<Tins::PDU> IpPacket::Layers() const {
  const Decoding& decoding = Decode();
  return decoding.layers ? Decoded<Tins::PDU>(*decoding.layers) : Decoded<Tins::PDU>(decoding.error);
}

Decoded<Tins::IP> IpPacket::IPv4() const { return Find<Tins::IP>("no IPv4 layer"); }
Decoded<Tins::IPv6> IpPacket::IPv6() const { return Find<Tins::IPv6>("no IPv6 layer"); }
Decoded<Tins::TCP> IpPacket::TCP() const { return Find<Tins::TCP>("no TCP layer"); }
Decoded<Tins::UDP> IpPacket::UDP() const { return Find<Tins::UDP>("no UDP layer"); }
Decoded<Tins::ICMP> IpPacket::ICMP() const { return Find<Tins::ICMP>("no ICMP layer"); }
Decoded<Tins::ICMPv6> IpPacket::ICMPv6() const { return Find<Tins::ICMPv6>("no ICMPv6 layer"); }

}  // namespace netfilter
