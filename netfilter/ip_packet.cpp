/*
 * Parses a packet's bytes with libtins on the first request and finds single protocol layers in
 * the result. Every layer accessor goes through Decode, which keeps its outcome in decoding_, so
 * later calls reuse the same layer tree. Failures leave as text inside a Decoded, not as
 * exceptions.
 */
#include "netfilter/ip_packet.h"

#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <new>
#include <utility>

namespace netfilter {

// Holds either the parsed layers or, when layers is null, the reason in error; that view points at
// string literals, so it needs no owner.
struct IpPacket::Decoding {
  std::unique_ptr<Tins::PDU> layers;
  std::string_view error;
};

IpPacket::IpPacket(std::vector<std::uint8_t> bytes, Network network) noexcept
    : bytes_(std::move(bytes)), network_(network) {}
// Defaulted here because destroying decoding_ needs the complete Decoding type.
IpPacket::IpPacket() noexcept = default;
IpPacket::IpPacket(IpPacket&&) noexcept = default;
IpPacket& IpPacket::operator=(IpPacket&&) noexcept = default;
IpPacket::~IpPacket() = default;

const IpPacket::Decoding& IpPacket::Decode() const {
  if (decoding_) {
    return *decoding_;
  }
  static const Decoding kOutOfMemory{nullptr, "out of memory while decoding"};
  std::unique_ptr<Decoding> decoding(new (std::nothrow) Decoding);
  // Nothing is stored on this path, so the next call tries again; a bad_alloc thrown by the parse
  // below is kept instead.
  if (!decoding) {
    return kOutOfMemory;
  }
  const auto* data = bytes_.data();
  const auto size = static_cast<std::uint32_t>(bytes_.size());
  try {
    if (network_ == Network::kIPv4) {
      decoding->layers = std::make_unique<Tins::IP>(data, size);
    } else {
      decoding->layers = std::make_unique<Tins::IPv6>(data, size);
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
  // find_pdu walks inward from the outermost layer and stops at the first match: for IPv4 carried
  // in IPv4, IPv4() gives the outer header.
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
