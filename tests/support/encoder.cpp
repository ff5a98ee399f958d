/*
 * Builds netlink messages byte by byte in vectors. Attributes collects the attribute part, and
 * NetfilterMessage puts the two headers before it; PacketMessage is that with the queue packet
 * type filled in. Netlink headers go out in host order, while attribute values and the queue
 * number are in network order.
 */
#include "tests/support/encoder.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstring>

namespace testsupport::encode {
namespace {

/// Appends the bytes of `header`, a netlink struct, in host order.
template <typename Header>
void AppendStruct(Bytes& out, const Header& header) {
  // The old end is kept as an offset because resize may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + sizeof header);
  std::memcpy(out.data() + at, &header, sizeof header);
}

// Fills from the last byte backwards: 0x0102 in two bytes gives 01 02.
Bytes BigEndian(std::uint64_t value, int bytes) {
  Bytes out(static_cast<std::size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

}  // namespace

Bytes Big16(std::uint16_t value) { return BigEndian(value, 2); }
Bytes Big32(std::uint32_t value) { return BigEndian(value, 4); }
Bytes Big64(std::uint64_t value) { return BigEndian(value, 8); }

// Seven bytes without padding: id 1, protocol 0x0800 and hook 3 give 00 00 00 01 08 00 03.
Bytes PacketHeader(std::uint32_t id, std::uint16_t hw_protocol, std::uint8_t hook) {
  Bytes out = Big32(id);
  const Bytes protocol = Big16(hw_protocol);
  out.insert(out.end(), protocol.begin(), protocol.end());
  out.push_back(hook);
  return out;
}

Attributes& Attributes::Add(std::uint16_t type, std::span<const std::uint8_t> value) {
  // The length counts header and value but not the padding: a 7-byte value is stored with length
  // 11 and takes up 12 bytes.
  AppendStruct(bytes_, nlattr{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type});
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  // This rounds up the whole buffer, so it pads the attribute correctly only if the attribute
  // began on a multiple of four; Raw can upset that.
  bytes_.resize(NLA_ALIGN(bytes_.size()), 0);
  return *this;
}

Attributes& Attributes::Nest(std::uint16_t type, const Attributes& inner) {
  return Add(static_cast<std::uint16_t>(type | NLA_F_NESTED), inner.bytes());
}

Attributes& Attributes::Broken(std::uint16_t type, std::uint16_t length) {
  AppendStruct(bytes_, nlattr{length, type});
  return *this;
}

Attributes& Attributes::Raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes NetfilterMessage(std::uint16_t type, std::uint8_t family, std::uint16_t res_id,
                       std::span<const std::uint8_t> attributes, std::uint16_t flags) {
  Bytes out;
  // With 12 bytes of attributes this is 16 + 4 + 12 = 32.
  const auto length = static_cast<std::uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + attributes.size());
  AppendStruct(out, nlmsghdr{length, type, flags, 0, 0});
  AppendStruct(out, nfgenmsg{family, NFNETLINK_V0, htons(res_id)});
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

Bytes PacketMessage(std::uint16_t queue, std::uint8_t family, std::span<const std::uint8_t> attributes) {
  // The high byte of a type names the subsystem, the low byte the message.
  return NetfilterMessage(static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET), family, queue,
                          attributes);
}

Bytes ErrorMessage(int error) {
  Bytes out;
  AppendStruct(out, nlmsghdr{static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(nlmsgerr))), NLMSG_ERROR, 0, 0, 0});
  // The copy of the refused request's header inside stays zero.
  nlmsgerr answer{};
  answer.error = error;
  AppendStruct(out, answer);
  return out;
}

}  // namespace testsupport::encode
