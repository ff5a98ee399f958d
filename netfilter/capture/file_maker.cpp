/*
 * Builds pcap and pcapng files in memory from small byte vectors. U16 and U32 fix the byte order,
 * Option and the block makers assemble bodies from them, and Block frames a body with its type and
 * its two lengths. Callers join the results themselves, starting with SectionHeader in the same
 * order as the blocks after it.
 */
#include "netfilter/capture/file_maker.h"

namespace netfilter::detail::make {
namespace {

void Append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Rounds up to a multiple of four with zero bytes: 5 becomes 8, 8 stays. It counts from the start
// of `out`, so whatever precedes the padded part must itself be aligned.
void Pad(Bytes& out) { out.resize((out.size() + 3) & ~std::size_t{3}); }

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Bytes U16(std::uint16_t value, Order order) {
  const auto high = static_cast<std::uint8_t>(value >> 8U);
  const auto low = static_cast<std::uint8_t>(value);
  return order == Order::kBig ? Bytes{high, low} : Bytes{low, high};
}

// Orders the two halves as well as the bytes in them: 0x1A2B3C4D becomes 4D 3C 2B 1A in little
// order.
Bytes U32(std::uint32_t value, Order order) {
  Bytes high = U16(static_cast<std::uint16_t>(value >> 16U), order);
  Bytes low = U16(static_cast<std::uint16_t>(value), order);
  Bytes out = order == Order::kBig ? high : low;
  Append(out, order == Order::kBig ? low : high);
  return out;
}

Bytes Block(std::uint32_t type, std::span<const std::uint8_t> body, Order order, int length_delta) {
  Bytes padded(body.begin(), body.end());
  Pad(padded);
  // 12 covers the type and both lengths, so a five-byte body gives 8 + 12 = 20. The sum is signed
  // to let `length_delta` be negative.
  const auto length = static_cast<std::uint32_t>(static_cast<int>(12 + padded.size()) + length_delta);
  Bytes out = U32(type, order);
  Append(out, U32(length, order));
  Append(out, padded);
  Append(out, U32(length, order));
  return out;
}

Bytes Option(std::uint16_t code, std::span<const std::uint8_t> value, Order order) {
  Bytes out = U16(code, order);
  // States the size without padding; a reader rounds it up to find the next option.
  Append(out, U16(static_cast<std::uint16_t>(value.size()), order));
  Append(out, value);
  Pad(out);
  return out;
}

Bytes Option(std::uint16_t code, std::string_view value, Order order) { return Option(code, AsBytes(value), order); }

// Code 0 and length 0, the same bytes in either order.
Bytes EndOfOptions() { return Bytes(4); }

Bytes SectionHeader(Order order) {
  Bytes body = U32(0x1A2B3C4D, order);
  Append(body, U16(1, order));
  Append(body, U16(0, order));
  Append(body, Bytes(8, 0xFF));
  return Block(0x0A0D0D0A, body, order);
}

Bytes Interface(std::uint16_t link_type, std::string_view name, Order order) {
  Bytes body = U16(link_type, order);
  Append(body, U16(0, order));
  Append(body, U32(0, order));
  if (!name.empty()) {
    Append(body, Option(2, name, order));
  }
  // Resolution option: 9 stands for units of 10^-9 seconds.
  Append(body, Option(9, Bytes{9}, order));
  Append(body, EndOfOptions());
  return Block(1, body, order);
}

Bytes EnhancedPacket(std::uint32_t interface, std::uint64_t timestamp_ns, std::span<const std::uint8_t> data,
                     std::uint32_t original, std::span<const std::uint8_t> options, Order order) {
  Bytes body = U32(interface, order);
  // The upper half comes first in both byte orders; only the bytes within each half follow
  // `order`.
  Append(body, U32(static_cast<std::uint32_t>(timestamp_ns >> 32U), order));
  Append(body, U32(static_cast<std::uint32_t>(timestamp_ns), order));
  Append(body, U32(static_cast<std::uint32_t>(data.size()), order));
  Append(body, U32(original != 0 ? original : static_cast<std::uint32_t>(data.size()), order));
  Append(body, data);
  // The 20 bytes of fields before the data are aligned, so this pads the data alone and the
  // options start on a boundary.
  Pad(body);
  Append(body, options);
  return Block(6, body, order);
}

Bytes PacketOptions(std::string_view comment, std::uint32_t flags, Order order) {
  Bytes out = Option(1, comment, order);
  if (flags != 0) {
    Append(out, Option(2, U32(flags, order), order));
  }
  Append(out, EndOfOptions());
  return out;
}

Bytes SimplePacket(std::span<const std::uint8_t> data, Order order) {
  Bytes body = U32(static_cast<std::uint32_t>(data.size()), order);
  Append(body, data);
  return Block(3, body, order);
}

Bytes Pcap(std::uint32_t link_type, std::span<const Frame> frames, Order order, std::uint32_t snapshot) {
  Bytes out = U32(0xA1B23C4D, order);
  Append(out, U16(2, order));
  Append(out, U16(4, order));
  Append(out, Bytes(8));
  Append(out, U32(snapshot, order));
  Append(out, U32(link_type, order));
  for (const Frame& frame : frames) {
    // Whole seconds, then the rest in nanoseconds: 1'500'000'000 becomes 1 and 500'000'000.
    Append(out, U32(static_cast<std::uint32_t>(frame.timestamp_ns / 1'000'000'000), order));
    Append(out, U32(static_cast<std::uint32_t>(frame.timestamp_ns % 1'000'000'000), order));
    Append(out, U32(static_cast<std::uint32_t>(frame.data.size()), order));
    Append(out, U32(frame.original != 0 ? frame.original : static_cast<std::uint32_t>(frame.data.size()), order));
    // Not padded, unlike pcapng: the next record follows directly.
    Append(out, frame.data);
  }
  return out;
}

}  // namespace netfilter::detail::make
