// Fuzzes the reject's reply builder with arbitrary packet bytes: the first
// input byte chooses the reply (its low three bits: each RejectWith, and
// values outside it) and whether 10.0.0.255 is one of the namespace's
// directed broadcasts (bit 3); the rest is the packet from its network
// header on, as a queue hands it over, cut anywhere.
//
// Fails on a crash, a sanitizer report, or a reply that is not what a
// REJECT sends: one that does not go from the packet's destination to its
// source, with a wrong checksum, longer than the kernel's limits, quoting
// bytes the packet did not hold, a reset that libtins cannot read back, or
// a reply that would itself be answered (it is an ICMP error or a reset,
// which never are).

#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "netfilter/reject/reply.h"

namespace {

using netfilter::RejectWith;
using netfilter::detail::BuildReply;
using netfilter::detail::Reply;
using netfilter::detail::ReplyContext;
using Bytes = std::span<const std::uint8_t>;

void Require(bool condition, const char* what) {
  if (!condition) {
    (void)std::fprintf(stderr, "reject_fuzz: %s\n", what);
    std::abort();
  }
}

/// The ones'-complement sum of `bytes`, folded, over `sum` so far.
std::uint32_t Sum(Bytes bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += (std::uint32_t{bytes[i]} << 8U) | (i + 1 < bytes.size() ? bytes[i + 1] : 0U);
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return sum;
}

/// Whether the transport checksum of a reply's `body` is right; ICMP's covers no pseudo header.
bool ChecksumRight(Bytes source, Bytes destination, std::uint8_t protocol, Bytes body, bool ipv6) {
  std::uint32_t pseudo = 0;
  if (ipv6 || protocol != 1) {
    const auto length = static_cast<std::uint32_t>(body.size());
    pseudo = Sum(source, Sum(destination, protocol + (length >> 16U) + (length & 0xFFFFU)));
  }
  return Sum(body, pseudo) == 0xFFFF;
}

void CheckReply(Bytes packet, const Reply& reply) {
  const Bytes bytes(reply.bytes);
  const bool ipv6 = (packet[0] >> 4U) == 6;
  Require(reply.ipv6 == ipv6, "a reply of the other family");
  Require(reply.kind <= RejectWith::kAdminProhibited, "a reply of no known kind");
  const std::size_t header = ipv6 ? 40 : 20;
  const std::size_t address = ipv6 ? 16 : 4;
  const std::size_t source = ipv6 ? 8 : 12;
  Require(bytes.size() >= header + 8 && packet.size() >= source + 2 * address, "a reply shorter than its headers");
  // The packet's source and destination, the other way round.
  const Bytes from = packet.subspan(source, address);
  const Bytes to = packet.subspan(source + address, address);
  Require(std::ranges::equal(bytes.subspan(source, address), to) &&
              std::ranges::equal(bytes.subspan(source + address, address), from) &&
              std::ranges::equal(Bytes(reply.destination).first(address), from),
          "the reply's addresses are not the packet's, swapped");
  const std::uint8_t protocol = bytes[ipv6 ? 6 : 9];
  const Bytes body = bytes.subspan(header);
  Require(ChecksumRight(bytes.subspan(source, address), bytes.subspan(source + address, address), protocol, body, ipv6),
          "a wrong transport checksum");
  if (!ipv6) {
    Require(Sum(bytes.first(20)) == 0xFFFF, "a wrong IPv4 header checksum");
  }
  if (reply.kind == RejectWith::kTcpReset) {
    Require(protocol == 6 && body.size() == 20 && (body[13] & 0x04U) != 0, "a reset that is not one");
  } else {
    Require(protocol == (ipv6 ? 58 : 1) && body[0] == (ipv6 ? 1 : 3), "not a destination unreachable");
    Require(bytes.size() <= (ipv6 ? 1280U : 576U), "a reply past the kernel's length");
    const Bytes quote = body.subspan(8);
    Require(quote.size() <= packet.size() && std::ranges::equal(quote, packet.first(quote.size())),
            "a quote that is not the packet's first bytes");
  }
  // libtins reads a reset back whole (a quote it would parse as a packet of its own, which need not be one).
  if (reply.kind == RejectWith::kTcpReset) {
    try {
      const auto length = static_cast<std::uint32_t>(bytes.size());
      const std::unique_ptr<Tins::PDU> read(ipv6 ? static_cast<Tins::PDU*>(new Tins::IPv6(bytes.data(), length))
                                                 : new Tins::IP(bytes.data(), length));
      Require(read->size() == bytes.size(), "libtins reads the reset to another length");
    } catch (const Tins::exception_base&) {
      Require(false, "libtins cannot read the reset");
    }
  }
  for (const RejectWith with : {RejectWith::kTcpReset, RejectWith::kPortUnreachable}) {
    Require(!BuildReply(bytes, with, ReplyContext{}).has_value(), "a reply that would be answered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto with = static_cast<RejectWith>(data[0] & 0x07U);
  ReplyContext context{.ttl = 64, .hop_limit = 255};
  if ((data[0] & 0x08U) != 0) {
    std::uint32_t broadcast = 0;
    const std::uint8_t address[4] = {10, 0, 0, 255};
    std::memcpy(&broadcast, address, sizeof broadcast);
    context.broadcasts = std::make_shared<const std::vector<std::uint32_t>>(1, broadcast);
  }
  const Bytes packet(data + 1, size - 1);
  if (const auto reply = BuildReply(packet, with, context)) {
    CheckReply(packet, *reply);
  }
  return 0;
}
