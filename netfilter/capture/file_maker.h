#pragma once

// Capture files made byte by byte, well formed or broken on purpose: for the
// tests, fuzzers and benchmarks that read them. No part of the library, and
// never installed. The library's own writer is PcapngWriter.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace netfilter::detail::make {

using Bytes = std::vector<std::uint8_t>;

/// The byte order a file is written in.
enum class Order : std::uint8_t { kLittle, kBig };

/// `value` in `order`.
Bytes U16(std::uint16_t value, Order order = Order::kLittle);
Bytes U32(std::uint32_t value, Order order = Order::kLittle);

/// A pcapng block: type, total length, `body` padded to four bytes, total
/// length again. `length_delta` is added to both lengths (a broken block).
Bytes Block(std::uint32_t type, std::span<const std::uint8_t> body, Order order = Order::kLittle, int length_delta = 0);
/// An option: code, length, `value` padded to four bytes.
Bytes Option(std::uint16_t code, std::span<const std::uint8_t> value, Order order = Order::kLittle);
Bytes Option(std::uint16_t code, std::string_view value, Order order = Order::kLittle);
/// The end of an options list.
Bytes EndOfOptions();

/// A section header, version 1.0, its section length not given.
Bytes SectionHeader(Order order = Order::kLittle);
/// An interface description: `link_type`, no snapshot length, `name` as
/// if_name (none when empty) and nanosecond time stamps.
Bytes Interface(std::uint16_t link_type, std::string_view name, Order order = Order::kLittle);
/// An enhanced packet block on `interface`, stamped `timestamp_ns` (for
/// nanosecond interfaces), holding `data` of `original` bytes (data.size()
/// for 0), with `options` (their end included).
Bytes EnhancedPacket(std::uint32_t interface, std::uint64_t timestamp_ns, std::span<const std::uint8_t> data,
                     std::uint32_t original = 0, std::span<const std::uint8_t> options = {},
                     Order order = Order::kLittle);
/// An enhanced packet block's options: a comment and, unless 0, epb_flags.
Bytes PacketOptions(std::string_view comment, std::uint32_t flags = 0, Order order = Order::kLittle);
/// A simple packet block holding `data`.
Bytes SimplePacket(std::span<const std::uint8_t> data, Order order = Order::kLittle);

/// One packet of a pcap file.
struct Frame {
  std::uint64_t timestamp_ns = 0;
  Bytes data;
  /// Its original length; data.size() for 0.
  std::uint32_t original = 0;
};

/// A pcap file as libpcap writes it: the nanosecond magic, version 2.4,
/// `snapshot`, `link_type` (a LINKTYPE_ value), then each frame.
Bytes Pcap(std::uint32_t link_type, std::span<const Frame> frames, Order order = Order::kLittle,
           std::uint32_t snapshot = 262144);

}  // namespace netfilter::detail::make
