// Fuzzes the library's own reading of packet messages:
// netfilter::detail::ParsePacketAttributes (the pull queue's) and
// ParsePacketPayload (the hand-off binding's) on hostile attribute bytes,
// and AttributesOf on a message around them whose netlink length is
// whatever the input says, within what was received (as the library checks it).
//
// The bytes lie in a heap block of exactly their size, so a read past them
// is caught by ASan. Beyond that the fuzzer aborts unless
//   - AttributesOf gives bytes inside the message, right after its nfgenmsg;
//   - a parsed payload lies inside the attribute bytes;
//   - a parsed message's last packet header attribute is whole, and its id,
//     hw_protocol and hook are that header's; else nothing is parsed;
//   - the payload is the last payload attribute's value;
//   - ParsePacketPayload parses exactly when ParsePacketAttributes does, to
//     the same id and payload;
//   - a layer-2 header or VLAN tag fits the bytes it came from.
// Those are found by a walk of the attributes written here, apart from the
// parser's.
//
// Input: one mode byte, then the attribute bytes.
//   mode bit 0: wrap the bytes in a netlink message (nlmsghdr and nfgenmsg)
//               and take them through AttributesOf;
//   mode bit 1: with bit 0, the message's netlink length is cut to the next
//               two bytes (little-endian) when that is shorter.

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "netfilter/conntrack.h"
#include "netfilter/core/attributes.h"

namespace {

constexpr std::uint16_t kPacketHeader = 1;  // NFQA_PACKET_HDR
constexpr std::uint16_t kPayload = 10;      // NFQA_PAYLOAD

[[noreturn]] void Fail(const char* what) {
  (void)std::fprintf(stderr, "attributes_fuzz: %s\n", what);
  std::abort();
}

/// What a plain walk of the attributes finds: the last packet header, if whole, and the last payload.
struct Walked {
  std::optional<std::span<const std::uint8_t>> header;
  std::optional<std::span<const std::uint8_t>> payload;
};

Walked Walk(std::span<const std::uint8_t> bytes) {
  Walked found;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::size_t length = bytes[at] | (std::size_t{bytes[at + 1]} << 8);
    const unsigned type = (bytes[at + 2] | (unsigned{bytes[at + 3]} << 8)) & 0x7FFFU;
    if (length < 4 || length > bytes.size() - at) {
      break;
    }
    const auto value = bytes.subspan(at + 4, length - 4);
    if (type == kPacketHeader) {
      found.header = value.size() >= 7 ? std::optional(value) : std::nullopt;
    }
    if (type == kPayload) {
      found.payload = value;
    }
    at += (length + 3) & ~std::size_t{3};
    at = std::min(at, bytes.size());
  }
  return found;
}

void Check(std::span<const std::uint8_t> attributes) {
  const auto parsed = netfilter::detail::ParsePacketAttributes(attributes);
  const auto alone = netfilter::detail::ParsePacketPayload(attributes);
  const Walked walked = Walk(attributes);
  if (parsed.has_value() != walked.header.has_value()) {
    Fail(parsed ? "parsed without a whole packet header" : "a whole packet header, yet nothing parsed");
  }
  if (alone.has_value() != parsed.has_value()) {
    Fail("the id and payload alone parsed where the whole message did not, or the other way");
  }
  if (!parsed) {
    return;
  }
  if (alone->id != parsed->id || alone->payload.data() != parsed->payload.data() ||
      alone->payload.size() != parsed->payload.size()) {
    Fail("the id and payload alone are not those of the whole message");
  }
  const auto& h = *walked.header;
  const std::uint32_t id =
      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  if (parsed->id != id) {
    Fail("the id is not the packet header's");
  }
  if (parsed->metadata.hw_protocol != ((h[4] << 8) | h[5])) {
    Fail("the hw_protocol is not the packet header's");
  }
  if (static_cast<std::uint8_t>(parsed->metadata.hook) != h[6]) {
    Fail("the hook is not the packet header's");
  }
  const auto payload = parsed->payload;
  if (!payload.empty()) {
    const auto* begin = attributes.data();
    const auto* end = begin + attributes.size();
    if (payload.data() < begin || payload.data() + payload.size() > end) {
      Fail("the payload lies outside the attribute bytes");
    }
  }
  const auto want = walked.payload.value_or(std::span<const std::uint8_t>());
  if (payload.data() != want.data() && !(payload.empty() && want.empty())) {
    Fail("the payload is not the last payload attribute's");
  }
  if (payload.size() != want.size()) {
    Fail("the payload's length is not the last payload attribute's");
  }
  // Touch every byte the metadata points at, so that a stale or wild span shows.
  std::size_t sum = 0;
  for (const std::uint8_t byte : payload) {
    sum += byte;
  }
  for (const std::uint8_t byte : parsed->metadata.conntrack) {
    sum += byte;
  }
  for (const std::uint8_t byte : parsed->metadata.l2_header) {
    sum += byte;
  }
  if (parsed->metadata.l2_header.size() + 4 > attributes.size() && !parsed->metadata.l2_header.empty()) {
    Fail("a layer-2 header longer than its attribute could be");
  }
  if (parsed->metadata.vlan && attributes.size() < 4 + 2 * 6) {
    Fail("a VLAN tag without room for its protocol and TCI");
  }
  // The conntrack view reads those bytes again, as a packet's conntrack() does.
  if (const auto entry = netfilter::ParseConntrack(parsed->metadata.conntrack, parsed->metadata.conntrack_info,
                                                   parsed->metadata.hw_protocol)) {
    sum += entry->labels.size();
  }
  sum += parsed->metadata.security_context.size();
  if (parsed->metadata.hw_address && parsed->metadata.hw_address->length > 8) {
    Fail("a hardware address longer than its 8 bytes");
  }
  (void)sum;
}

void CheckMessage(std::span<const std::uint8_t> attributes, std::optional<std::uint16_t> cut) {
  constexpr std::size_t kBefore = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  const std::size_t total = kBefore + attributes.size();
  // Exactly the message's size, so that a read past its end leaves the block.
  const std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[total]);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(cut ? std::min<std::size_t>(*cut, total) : total);
  header.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | 0;
  std::memcpy(message.get(), &header, sizeof header);
  std::memset(message.get() + NLMSG_HDRLEN, 0, kBefore - NLMSG_HDRLEN);
  std::copy(attributes.begin(), attributes.end(), message.get() + kBefore);
  const auto* generic = reinterpret_cast<const nfgenmsg*>(message.get() + NLMSG_HDRLEN);
  const auto got = netfilter::detail::AttributesOf(generic);
  const std::size_t want = header.nlmsg_len < kBefore ? 0 : header.nlmsg_len - kBefore;
  if (got.size() != want || (want != 0 && got.data() != message.get() + kBefore)) {
    Fail("AttributesOf did not give the bytes after the nfgenmsg, up to the netlink length");
  }
  Check(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((mode & 1U) == 0) {
    // A copy of exactly their size: the fuzzer's own buffer may have room after them.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[rest.size()]);
    std::copy(rest.begin(), rest.end(), copy.get());
    Check({copy.get(), rest.size()});
    return 0;
  }
  std::optional<std::uint16_t> cut;
  if ((mode & 2U) != 0 && rest.size() >= 2) {
    cut = static_cast<std::uint16_t>(rest[0] | (rest[1] << 8));
    rest = rest.subspan(2);
  }
  CheckMessage(rest, cut);
  return 0;
}
