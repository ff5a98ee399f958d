#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netfilter/capture/record.h"

namespace netfilter::detail {

/// What a pcapng file says of one packet beside its bytes, which libpcap
/// does not give: its interface, direction and comment.
struct PacketNote {
  /// The block that holds the packet: 6 enhanced, 3 simple, 2 the obsolete packet block.
  std::uint32_t block_type = 0;
  /// The captured and the original length the block gives (captured: 0 for a simple packet block).
  std::uint32_t captured = 0;
  std::uint32_t original = 0;
  /// The section the block is in (counted from 1) and its interface there.
  std::uint64_t section = 0;
  std::uint32_t interface = 0;
  /// epb_flags' direction (the obsolete block's pack_flags); unknown without it.
  Direction direction = Direction::kUnknown;
  /// Its first comment that claims to be one of ours (LooksLikeVerdictComment); empty for none.
  /// One longer than kMostCommentLength, which cannot be ours, is kept as its first 8 bytes.
  std::string comment;
};

/// The notes of a pcapng file, read from its bytes as they stream past
/// libpcap, which reads the packets: every byte libpcap reads is fed here
/// first, in order, so that the notes of the packets libpcap gives are
/// ready, in the same order, when it gives them. It keeps the block
/// headers, options and interface descriptions it reads, never the packet
/// data. A file that is not pcapng is passed over.
///
/// A block it cannot read (a length that is too small, not a multiple of
/// 4, runs past what it holds, or differs at the block's end; a section
/// header of unknown byte order) ends the walk: the notes read before it
/// stay, and failure() says what it met, and where.
class PcapngNotes {
 public:
  /// The most bytes of one block's options or interface description kept;
  /// the rest is passed over (a comment of ours takes under a kilobyte).
  static constexpr std::size_t kMostKept = std::size_t{64} * 1024;
  /// The most bytes of an interface's name kept; a longer one is cut to them.
  static constexpr std::size_t kMostInterfaceName = 256;

  PcapngNotes();

  /// Reads the file's next `bytes`.
  void Feed(std::span<const std::uint8_t> bytes);

  /// Whether the file is pcapng; false until its first 8 bytes are fed.
  [[nodiscard]] bool pcapng() const { return pcapng_; }
  /// Takes the notes of the next packet in the file; nullptr when no more
  /// have been read. What it points to stays until the next Feed or Next.
  const PacketNote* Next();
  /// The name (if_name) of `note`'s interface; empty when it has none.
  /// Valid until the next Next.
  [[nodiscard]] std::string_view InterfaceName(const PacketNote& note) const;
  /// Why the walk ended early; empty while it goes on.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  enum class Stage : std::uint8_t {
    kHeader,
    kByteOrder,
    kPacketFields,
    kSimpleFields,
    kOptions,
    kInterface,
    kPassOver,
    kTrailer,
    kNotPcapng,
    kFailed,
  };

  /// Interface names of one section, by interface id.
  struct Section {
    std::uint64_t number = 0;
    std::vector<std::string> names;
  };

  /// Goes on from a stage whose bytes are all read.
  void Advance();
  /// Starts gathering `count` bytes for `stage`.
  void Gather(Stage stage, std::size_t count);
  /// Passes over `count` bytes, then gathers the block's trailer.
  void PassOver(std::size_t count);
  /// Reads the block's length and goes on to its body.
  void StartBody();
  void Fail(const std::string& why);
  /// Reads a block that lies whole in `block` where it lies; false, having
  /// read nothing, for one that is not a well-formed block of a type it
  /// knows, which the stages then read (and fail on) as they do any block.
  bool ReadWholeBlock(std::span<const std::uint8_t> block);
  /// The fields of a packet block after its header (`fields`, 20 bytes) into the pending note.
  void ReadPacketFields(std::span<const std::uint8_t> fields);
  /// Adds the pending note to the ring.
  void AddPendingNote();
  [[nodiscard]] std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) const;
  [[nodiscard]] std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) const;
  /// Reads a packet block's options list, `options`, into the pending note.
  void ReadPacketOptions(std::span<const std::uint8_t> options);
  /// The interface name in an interface description's body; empty for none.
  [[nodiscard]] std::string_view ReadInterfaceName(std::span<const std::uint8_t> body) const;
  /// Bytes left in the block after what has been read of it, less its trailer.
  [[nodiscard]] std::size_t BodyLeft() const { return length_ - consumed_ - 4; }

  Stage stage_ = Stage::kHeader;
  bool pcapng_ = false;
  bool big_endian_ = false;
  std::vector<std::uint8_t> held_;
  std::size_t want_ = 8;
  std::uint64_t skip_ = 0;
  /// Where the current block starts in the file, its type and length, and how much of it has been read.
  std::uint64_t block_start_ = 0;
  std::uint64_t offset_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t consumed_ = 0;
  std::uint32_t header_length_ = 0;
  /// The note of the packet block being read.
  PacketNote pending_;
  /// The interface name of the interface description being read.
  std::string pending_name_;
  /// Notes read and not yet taken, in a ring whose strings keep their capacity.
  std::vector<PacketNote> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::deque<Section> sections_;
  std::string failure_;
};

}  // namespace netfilter::detail
