// Fuzzes IpPacket with arbitrary bytes, as a queued packet's payload reaches
// it: the first layer is chosen from the first byte the way dispatch does,
// then every layer accessor is asked and the decoded fields are read, so that
// libtins parses, walks and re-serializes whatever it accepted.
//
// Fails on a crash, a leak, a sanitizer report, an exception out of IpPacket,
// or an IpPacket that contradicts itself (bytes changed, layers that are
// there by one accessor and missing by another, an error without a text).

#include <tins/exceptions.h>
#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/pdu.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "netfilter/ip_packet.h"

namespace {

using netfilter::IpPacket;

/// Aborts with `what` when `condition` does not hold.
void Require(bool condition, const char* what) {
  if (!condition) {
    (void)std::fprintf(stderr, "ip_packet_fuzz: %s\n", what);
    std::abort();
  }
}

/// Folds values into a sink the optimizer cannot drop, so every read happens.
volatile std::uint64_t sink;
template <typename... Values>
void Use(const Values&... values) {
  std::uint64_t folded = sink;
  ((folded += static_cast<std::uint64_t>(values)), ...);
  sink = folded;
}

/// Runs `read`, which calls an option getter: libtins reports a missing or
/// malformed option by throwing its own exceptions, which is the documented
/// way and not a fault. Anything else thrown is.
template <typename Read>
void OptionGetter(Read read) {
  try {
    read();
  } catch (const Tins::option_not_found&) {
  } catch (const Tins::malformed_option&) {
  } catch (const Tins::malformed_packet&) {
  }
}

/// Reads the bytes of every option (or extension header) as parsed.
template <typename Options>
void TouchOptions(const Options& options) {
  for (const auto& option : options) {
    Use(option.data_size(), option.length_field());
    const auto* data = option.data_ptr();
    if (option.data_size() > 0) {
      Use(data[0], data[option.data_size() - 1]);
    }
  }
}

// The Touch functions read every field of one decoded layer and call each of its option getters.

void TouchIPv4(const Tins::IP& ip) {
  Use(ip.version(), ip.head_len(), ip.tos(), ip.tot_len(), ip.id(), ip.ttl(), ip.protocol(), ip.checksum(),
      ip.fragment_offset(), ip.flags(), ip.is_fragmented());
  Use(static_cast<std::uint32_t>(ip.src_addr()), static_cast<std::uint32_t>(ip.dst_addr()));
  TouchOptions(ip.options());
  if (ip.options().empty()) {
    return;  // every getter would throw; exceptions are slow, and this saves fuzzing time
  }
  OptionGetter([&] { Use(ip.security().security, ip.security().compartments); });
  OptionGetter([&] { Use(ip.lsrr().routes.size()); });
  OptionGetter([&] { Use(ip.ssrr().routes.size()); });
  OptionGetter([&] { Use(ip.record_route().pointer); });
  OptionGetter([&] { Use(ip.stream_identifier()); });
}

void TouchIPv6(const Tins::IPv6& ip) {
  Use(ip.version(), ip.traffic_class(), ip.flow_label(), ip.payload_length(), ip.next_header(), ip.hop_limit());
  Use(*ip.src_addr().begin(), *(ip.dst_addr().end() - 1));
  TouchOptions(ip.headers());
}

void TouchTCP(const Tins::TCP& tcp) {
  Use(tcp.sport(), tcp.dport(), tcp.seq(), tcp.ack_seq(), tcp.window(), tcp.checksum(), tcp.urg_ptr(),
      tcp.data_offset(), tcp.flags(), tcp.get_flag(Tins::TCP::SYN));
  TouchOptions(tcp.options());
  if (tcp.options().empty()) {
    return;
  }
  OptionGetter([&] { Use(tcp.mss()); });
  OptionGetter([&] { Use(tcp.winscale()); });
  OptionGetter([&] { Use(tcp.has_sack_permitted()); });
  OptionGetter([&] { Use(tcp.sack().size()); });
  OptionGetter([&] { Use(tcp.timestamp().first); });
  // Not tcp.altchecksum(): it gives the option's byte as an enum that ends at 2, out of range from 4 on.
}

void TouchUDP(const Tins::UDP& udp) { Use(udp.sport(), udp.dport(), udp.length(), udp.checksum()); }

void TouchICMP(const Tins::ICMP& icmp) {
  // Not icmp.type(): libtins casts the type byte to an enum whose values end
  // at 18, and a type of 32 or more gives a value outside the enum's range.
  Use(icmp.code(), icmp.checksum(), icmp.id(), icmp.sequence(), icmp.pointer(), icmp.mtu(), icmp.original_timestamp(),
      icmp.address_mask(), icmp.has_extensions());
  for (const auto& extension : icmp.extensions().extensions()) {
    Use(extension.extension_class(), extension.extension_type(), extension.payload().size(), extension.size());
  }
}

void TouchICMPv6(const Tins::ICMPv6& icmp) {
  Use(icmp.type(), icmp.code(), icmp.checksum(), icmp.identifier(), icmp.sequence(), icmp.has_extensions());
  for (const auto& extension : icmp.extensions().extensions()) {
    Use(extension.extension_class(), extension.payload().size());
  }
  TouchOptions(icmp.options());
  if (icmp.options().empty()) {
    return;
  }
  OptionGetter([&] { Use(*icmp.source_link_layer_addr().begin()); });
  OptionGetter([&] { Use(icmp.prefix_info().prefix_len); });
  OptionGetter([&] { Use(icmp.redirect_header().size()); });
  OptionGetter([&] { Use(icmp.mtu().first); });
  OptionGetter([&] { Use(icmp.source_addr_list().addresses.size()); });
  OptionGetter([&] { Use(icmp.rsa_signature().signature.size()); });
  OptionGetter([&] { Use(icmp.nonce().size()); });
  OptionGetter([&] { Use(icmp.naack().status); });
  OptionGetter([&] { Use(icmp.route_info().prefix.size()); });
  OptionGetter([&] { Use(icmp.recursive_dns_servers().servers.size()); });
  OptionGetter([&] { Use(icmp.handover_key_request().key.size()); });
  OptionGetter([&] { Use(icmp.mobile_node_identifier().mn.size()); });
  OptionGetter([&] { Use(icmp.dns_search_list().domains.size()); });
}

/// Walks the decoded chain; the switch gives the fuzzer one edge per layer
/// kind reached, so inputs that reach a new layer are kept.
void TouchChain(const Tins::PDU& layers) {
  for (const Tins::PDU* pdu = &layers; pdu != nullptr; pdu = pdu->inner_pdu()) {
    Use(pdu->header_size(), pdu->trailer_size(), pdu->size());
    switch (pdu->pdu_type()) {
      case Tins::PDU::IP:
        TouchIPv4(static_cast<const Tins::IP&>(*pdu));
        break;
      case Tins::PDU::IPv6:
        TouchIPv6(static_cast<const Tins::IPv6&>(*pdu));
        break;
      case Tins::PDU::TCP:
        TouchTCP(static_cast<const Tins::TCP&>(*pdu));
        break;
      case Tins::PDU::UDP:
        TouchUDP(static_cast<const Tins::UDP&>(*pdu));
        break;
      case Tins::PDU::ICMP:
        TouchICMP(static_cast<const Tins::ICMP&>(*pdu));
        break;
      case Tins::PDU::ICMPv6:
        TouchICMPv6(static_cast<const Tins::ICMPv6&>(*pdu));
        break;
      case Tins::PDU::RAW:
        Use(static_cast<const Tins::RawPDU&>(*pdu).payload_size());
        break;
      default:
        Use(pdu->pdu_type());
        break;
    }
  }
}

/// Serializes a copy of the decoded packet (serializing recomputes lengths
/// and checksums, so it is not compared with the input) and decodes that
/// again, as a consumer that rewrites a packet would.
void Reserialize(const Tins::PDU& layers, IpPacket::Network network) {
  const std::unique_ptr<Tins::PDU> copy(layers.clone());
  Require(copy != nullptr, "clone of a decoded packet failed");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = copy->serialize();
  } catch (const Tins::exception_base&) {
    // Some decoded packets cannot be written back (libtins refuses them); the daemon never writes one.
    return;
  }
  Require(bytes.size() == copy->size(), "serialized size differs from the decoded size");
  const IpPacket again(std::move(bytes), network);
  if (auto decoded = again.Layers()) {
    TouchChain(*decoded);
  }
}

/// What every accessor gave: the layers found (null when missing) and the
/// reason for the first layer's absence.
struct Answers {
  const Tins::PDU* layers = nullptr;
  std::string_view error;
  std::array<const void*, 6> found{};

  bool operator==(const Answers&) const = default;
};

/// Asks every accessor once and checks that the answers agree with each other.
Answers Ask(const IpPacket& packet) {
  const auto layers = packet.Layers();
  Require(packet.decoded(), "asking for the layers did not decode");
  Require(static_cast<bool>(layers) == layers.error().empty(), "an error value must have a text, a layer none");
  const auto ipv4 = packet.IPv4();
  const auto ipv6 = packet.IPv6();
  const auto tcp = packet.TCP();
  const auto udp = packet.UDP();
  const auto icmp = packet.ICMP();
  const auto icmpv6 = packet.ICMPv6();
  Answers answers{layers ? &*layers : nullptr,
                  layers.error(),
                  {ipv4 ? &*ipv4 : nullptr, ipv6 ? &*ipv6 : nullptr, tcp ? &*tcp : nullptr, udp ? &*udp : nullptr,
                   icmp ? &*icmp : nullptr, icmpv6 ? &*icmpv6 : nullptr}};
  if (!layers) {
    for (const auto& error : {ipv4.error(), ipv6.error(), tcp.error(), udp.error(), icmp.error(), icmpv6.error()}) {
      Require(error == layers.error(), "a packet that did not decode has a layer, or another reason");
    }
    return answers;
  }
  // The first layer is the one chosen at creation.
  if (packet.network() == IpPacket::Network::kIPv4) {
    Require(ipv4 && &*ipv4 == &*layers, "an IPv4 packet's first layer is not its IPv4 layer");
  } else {
    Require(ipv6 && &*ipv6 == &*layers, "an IPv6 packet's first layer is not its IPv6 layer");
  }
  if (tcp) TouchTCP(*tcp);
  if (udp) TouchUDP(*udp);
  if (icmp) TouchICMP(*icmp);
  if (icmpv6) TouchICMPv6(*icmpv6);
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  // As dispatch does it; an empty input has no first byte and is taken as IPv6.
  const IpPacket::Network network = size > 0 ? IpPacket::NetworkOf(data[0]) : IpPacket::Network::kIPv6;
  IpPacket packet(std::move(bytes), network);
  Require(!packet.decoded(), "making a packet decoded it");
  Require(packet.network() == network, "the first layer is not the one given");
  Require(packet.bytes().size() == size && std::equal(packet.bytes().begin(), packet.bytes().end(), data),
          "the packet's bytes are not the ones given");

  const Answers first = Ask(packet);
  if (first.layers != nullptr) {
    TouchChain(*first.layers);
    Reserialize(*first.layers, network);
  }
  // Asked again, the cached decoding gives the same layers, and the bytes are left alone.
  Require(Ask(packet) == first, "a second request disagrees with the first");
  Require(std::equal(packet.bytes().begin(), packet.bytes().end(), data), "decoding changed the bytes");

  // A moved packet keeps its decoding; the shell left behind decodes nothing.
  IpPacket moved(std::move(packet));
  Require(Ask(moved) == first, "a moved packet lost its decoding");
  Require(Ask(packet).layers == nullptr, "a moved-from packet still decodes");  // NOLINT(bugprone-use-after-move)
  return 0;
}
