#pragma once

// Netlink messages as the kernel lays them out, the counterpart of the
// library's reader (netfilter/core/attributes.h): for the tests, the
// benchmarks and the fuzzers that make such messages, the fake library's
// among them. No part of the library, and never installed.

#include <cstdint>
#include <span>
#include <vector>

namespace testsupport::encode {

using Bytes = std::vector<std::uint8_t>;

/// `value` in network order, as netfilter's attribute values are.
Bytes Big16(std::uint16_t value);
Bytes Big32(std::uint32_t value);
Bytes Big64(std::uint64_t value);

/// A packet header attribute's value: id, hardware protocol, hook.
Bytes PacketHeader(std::uint32_t id, std::uint16_t hw_protocol, std::uint8_t hook);

/// Netlink attributes one after another: each a header in host order
/// (length, type), its value, and zeros up to the next four bytes.
class Attributes {
 public:
  /// `value` under `type`, which may carry the nested flag.
  Attributes& Add(std::uint16_t type, std::span<const std::uint8_t> value);
  /// `value` in network order under `type`.
  Attributes& Add32(std::uint16_t type, std::uint32_t value) { return Add(type, Big32(value)); }
  /// `inner` under `type`, with the nested flag set.
  Attributes& Nest(std::uint16_t type, const Attributes& inner);
  /// An attribute header that claims `length` bytes, and no value after it.
  Attributes& Broken(std::uint16_t type, std::uint16_t length);
  /// `bytes` as they are: what no well-formed attribute would be.
  Attributes& Raw(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

/// A netfilter message: nlmsghdr (`type`, `flags`, sequence and port 0),
/// nfgenmsg (`family`, version 0, `res_id` in network order), then
/// `attributes`. Its netlink length counts all of it.
Bytes NetfilterMessage(std::uint16_t type, std::uint8_t family, std::uint16_t res_id,
                       std::span<const std::uint8_t> attributes, std::uint16_t flags = 0);

/// A packet message of queue `queue`, as the kernel sends it.
Bytes PacketMessage(std::uint16_t queue, std::uint8_t family, std::span<const std::uint8_t> attributes);

/// The kernel's error answer (NLMSG_ERROR) carrying `error`, a negative errno.
Bytes ErrorMessage(int error);

}  // namespace testsupport::encode
