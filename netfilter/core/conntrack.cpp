/*
 * Turns a packet's raw conntrack attributes into a Conntrack. ParseConntrack has Sanitize copy
 * what the rule tables allow into a buffer, lets libnetfilter_conntrack parse that copy into a
 * temporary entry, and reads the fields out through Tuple, Address and Word. The order matters:
 * the library may be given only the filtered copy, since a value of the wrong size would end the
 * process. Attributes that cannot be used give an empty result, and the temporary entry is freed
 * on every way out.
 */
#include "netfilter/conntrack.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sys/socket.h>

#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "netfilter/core/attributes.h"

namespace netfilter {
namespace {

constexpr std::uint16_t kIpv6Ethertype = 0x86DD;

// unique_ptr skips its deleter for null, so a failed nfct_new never reaches nfct_destroy.
struct Destroy {
  void operator()(nf_conntrack* ct) const noexcept { nfct_destroy(ct); }
};
using Entry = std::unique_ptr<nf_conntrack, Destroy>;

/// A Rule's size for a bitmap of 32-bit words: the kernel's labels, 128 bits of them.
constexpr std::size_t kWords = SIZE_MAX;
// Bytes, not bits: 128 bytes are 32 words, so the 16 bytes that hold 128 labels fit well within
// it.
constexpr std::size_t kMostWordBytes = 128;

/// What the library keeps of an attribute: its type, and the exact size of
/// its value (or kWords), or the rules of the attributes nested in it.
struct Rule {
  std::uint16_t type;
  // Not looked at when `nested` has rules; the tables put 0 there.
  std::size_t size;
  std::span<const Rule> nested;
};

constexpr Rule kIpRules[] = {
    {CTA_IP_V4_SRC, 4, {}}, {CTA_IP_V4_DST, 4, {}}, {CTA_IP_V6_SRC, 16, {}}, {CTA_IP_V6_DST, 16, {}}};
// Types without a rule here, such as the ICMP ones, are dropped, so an ICMP tuple keeps its
// protocol number but no ports.
constexpr Rule kProtoRules[] = {{CTA_PROTO_NUM, 1, {}}, {CTA_PROTO_SRC_PORT, 2, {}}, {CTA_PROTO_DST_PORT, 2, {}}};
constexpr Rule kTupleRules[] = {{CTA_TUPLE_IP, 0, kIpRules}, {CTA_TUPLE_PROTO, 0, kProtoRules}};
// The outermost table, where Sanitize starts. A field newly read in ParseConntrack needs its rule
// here first, with the exact size the library expects, or it will always appear unset.
constexpr Rule kEntryRules[] = {{CTA_TUPLE_ORIG, 0, kTupleRules},
                                {CTA_TUPLE_REPLY, 0, kTupleRules},
                                {CTA_STATUS, 4, {}},
                                {CTA_TIMEOUT, 4, {}},
                                {CTA_MARK, 4, {}},
                                {CTA_ID, 4, {}},
                                {CTA_ZONE, 2, {}},
                                {CTA_LABELS, kWords, {}}};

// The header's length leaves out the padding, as netlink wants: a 2-byte port is written with
// length 6 and takes up 8 bytes. Each call leaves `out` a multiple of four long, so the next
// header starts aligned.
void Append(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> value) {
  const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
  out.insert(out.end(), bytes, bytes + sizeof header);
  out.insert(out.end(), value.begin(), value.end());
  out.resize(NLA_ALIGN(out.size()), 0);
}

/// Copies to `out` only those of `attributes` that `rules` name, each only
/// where its size is right: libnetfilter_conntrack ends the process (exit) on an
/// attribute of a known type with the wrong size, so hostile bytes must
/// never reach it as they are. What it reads is then what the kernel sends.
void Sanitize(std::span<const std::uint8_t> attributes, std::span<const Rule> rules, std::vector<std::uint8_t>& out) {
  // libnetfilter_conntrack reads a type as libmnl does: without its byte-order flag either.
  detail::ForEachAttribute(attributes, static_cast<std::uint16_t>(NLA_TYPE_MASK),
                           [&](std::uint16_t type, std::span<const std::uint8_t> value) {
                             for (const Rule& rule : rules) {
                               if (rule.type != type) {
                                 continue;
                               }
                               if (rule.size == kWords) {
                                 // 16 bytes pass; 0, 6 and 132 are dropped, being empty, not whole
                                 // words and too long.
                                 if (!value.empty() && value.size() % 4 == 0 && value.size() <= kMostWordBytes) {
                                   Append(out, type, value);
                                 }
                               } else if (!rule.nested.empty()) {
                                 std::vector<std::uint8_t> inner;
                                 // The tables set the depth, not the input: entry, tuple, then
                                 // address or protocol, whose rules nest nothing further.
                                 Sanitize(value, rule.nested, inner);
                                 // The walk masked the nested flag off the type, so it is put back
                                 // here. If nothing inside was kept, an empty nested attribute is
                                 // still written.
                                 Append(out, type | NLA_F_NESTED, inner);
                               } else if (value.size() == rule.size) {
                                 Append(out, type, value);
                               }
                             }
                           });
}

std::optional<ConntrackState> StateOf(std::optional<std::uint32_t> info) {
  if (!info) {
    return std::nullopt;
  }
  switch (*info) {
    // Only these six numbers are cast; 5, 6 and anything past 7 give no state rather than a value
    // the enum does not name.
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
      return static_cast<ConntrackState>(*info);
    default:
      return std::nullopt;
  }
}

/// The attributes that make one direction's tuple.
struct TupleAttributes {
  // kOriginal and kReply fill these by position, so a change of order here must be made in both.
  nf_conntrack_attr ipv4_source, ipv4_destination, ipv6_source, ipv6_destination, l4, source_port, destination_port;
};
constexpr TupleAttributes kOriginal = {ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_SRC, ATTR_ORIG_IPV6_DST,
                                       ATTR_ORIG_L4PROTO,  ATTR_ORIG_PORT_SRC, ATTR_ORIG_PORT_DST};
constexpr TupleAttributes kReply = {ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV4_DST, ATTR_REPL_IPV6_SRC, ATTR_REPL_IPV6_DST,
                                    ATTR_REPL_L4PROTO,  ATTR_REPL_PORT_SRC, ATTR_REPL_PORT_DST};

ConntrackAddress Address(const nf_conntrack* ct, nf_conntrack_attr ipv4, nf_conntrack_attr ipv6) {
  ConntrackAddress address;
  // IPv4 wins should both be set. The test is for more than 0 because the library reports an error
  // as a negative number.
  if (nfct_attr_is_set(ct, ipv4) > 0) {
    const std::uint32_t big = nfct_get_attr_u32(ct, ipv4);
    std::memcpy(address.bytes.data(), &big, sizeof big);
    address.version = 4;
  } else if (nfct_attr_is_set(ct, ipv6) > 0) {
    std::memcpy(address.bytes.data(), nfct_get_attr(ct, ipv6), address.bytes.size());
    address.version = 6;
  }
  return address;
}

ConntrackTuple Tuple(const nf_conntrack* ct, const TupleAttributes& a) {
  ConntrackTuple tuple;
  tuple.source = Address(ct, a.ipv4_source, a.ipv6_source);
  tuple.destination = Address(ct, a.ipv4_destination, a.ipv6_destination);
  if (nfct_attr_is_set(ct, a.l4) > 0) {
    tuple.protocol = nfct_get_attr_u8(ct, a.l4);
  }
  if (nfct_attr_is_set(ct, a.source_port) > 0) {
    // Ports are kept in network order by the library, unlike the words that Word reads, which it
    // has already converted.
    tuple.source_port = ntohs(nfct_get_attr_u16(ct, a.source_port));
  }
  if (nfct_attr_is_set(ct, a.destination_port) > 0) {
    tuple.destination_port = ntohs(nfct_get_attr_u16(ct, a.destination_port));
  }
  return tuple;
}

// Keeps an unset attribute apart from one that is 0; the caller decides whether the two may be
// merged.
std::optional<std::uint32_t> Word(const nf_conntrack* ct, nf_conntrack_attr attribute) {
  return nfct_attr_is_set(ct, attribute) > 0 ? std::optional(nfct_get_attr_u32(ct, attribute)) : std::nullopt;
}

}  // namespace

std::string ConntrackAddress::text() const {
  // An address that was never set has neither version and gives an empty string.
  if (version != 4 && version != 6) {
    return {};
  }
  char out[INET6_ADDRSTRLEN] = {};
  return inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes.data(), out, sizeof out) != nullptr ? out : "";
}

std::optional<Conntrack> ParseConntrack(std::span<const std::uint8_t> attributes, std::optional<std::uint32_t> info,
                                        std::uint16_t hw_protocol) {
  std::vector<std::uint8_t> kept;
  try {
    Sanitize(attributes, kEntryRules, kept);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const Entry ct(nfct_new());
  // `kept` is empty when no attribute matched a rule, and `ct` is null when the library could not
  // allocate an entry.
  if (kept.empty() || !ct) {
    return std::nullopt;
  }
  // Every other protocol, 0 included, is parsed as IPv4.
  const std::uint16_t family = hw_protocol == kIpv6Ethertype ? AF_INET6 : AF_INET;
  if (nfct_payload_parse(kept.data(), kept.size(), family, ct.get()) < 0) {
    return std::nullopt;
  }
  // The kernel always sends the original tuple: without one, these were not its attributes.
  if (nfct_attr_is_set(ct.get(), ATTR_ORIG_IPV4_SRC) <= 0 && nfct_attr_is_set(ct.get(), ATTR_ORIG_IPV6_SRC) <= 0) {
    return std::nullopt;
  }
  Conntrack entry;
  // The state comes from the separate info value, not from the parsed entry, so it can be empty
  // while all else is filled.
  entry.state = StateOf(info);
  entry.id = Word(ct.get(), ATTR_ID);
  // A missing mark or status reads as 0, while a missing id or timeout stays empty.
  entry.mark = Word(ct.get(), ATTR_MARK).value_or(0);
  entry.status = Word(ct.get(), ATTR_STATUS).value_or(0);
  entry.timeout = Word(ct.get(), ATTR_TIMEOUT);
  if (nfct_attr_is_set(ct.get(), ATTR_ZONE) > 0) {
    entry.zone = nfct_get_attr_u16(ct.get(), ATTR_ZONE);
  }
  entry.original = Tuple(ct.get(), kOriginal);
  entry.reply = Tuple(ct.get(), kReply);
  if (nfct_attr_is_set(ct.get(), ATTR_CONNLABELS) > 0) {
    if (const auto* labels = static_cast<const nfct_bitmask*>(nfct_get_attr(ct.get(), ATTR_CONNLABELS))) {
      const unsigned most = nfct_bitmask_maxbit(labels);
      // `most` is the highest bit's index, not a count, hence the <=: 128 labels give 127. Label
      // numbers come out in ascending order.
      for (unsigned bit = 0; bit <= most; ++bit) {
        if (nfct_bitmask_test_bit(labels, bit) != 0) {
          entry.labels.push_back(bit);
        }
      }
    }
  }
  return entry;
}

}  // namespace netfilter
