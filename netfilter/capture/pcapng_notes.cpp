/*
 * Reads a pcapng stream, handed over in pieces of any size, and queues one note for each packet
 * block without keeping the packet's bytes. Feed reads a block in place when all of it is at hand;
 * otherwise it skips or gathers bytes into held_ and lets Advance move through the stages, from
 * header to trailer. Both ways fill pending_ and queue it only once the block's two lengths agree.
 * Next hands the notes out in file order, and InterfaceName looks up a note's interface in the
 * section it came from.
 */
#include "netfilter/capture/pcapng_notes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "netfilter/capture/comment.h"

namespace netfilter::detail {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kOptionComment = 1;
constexpr std::uint16_t kOptionFlags = 2;
// Option codes are counted separately for each block type, so this does not clash with the flags
// option of packet blocks.
constexpr std::uint16_t kIfName = 2;
/// A block's header (type and length) and its trailer (the length again).
constexpr std::size_t kHeader = 8;
constexpr std::size_t kTrailer = 4;
/// The fields of a packet block after its header, and of a simple packet block.
constexpr std::size_t kPacketFields = 20;
constexpr std::size_t kSimpleFields = 4;

// Works in 64 bits because a length comes from the file: in 32 bits, 0xFFFFFFFF would wrap round
// to 0 and pass for an empty packet.
constexpr std::uint64_t Padded(std::uint64_t length) { return (length + 3) & ~std::uint64_t{3}; }

bool IsPacket(std::uint32_t type) {
  return type == kEnhancedPacket || type == kSimplePacket || type == kObsoletePacket;
}

/// The least length of a block of `type`: its header, fixed fields and trailer.
std::uint32_t LeastLength(std::uint32_t type) {
  // An enhanced packet, for example, takes 8 + 20 + 4 = 32 bytes, a simple one 8 + 4 + 4 = 16.
  // Later subtractions from a block's length count on this minimum.
  switch (type) {
    case kSectionHeader:
      return 28;
    case kInterfaceDescription:
      return 20;
    case kEnhancedPacket:
    case kObsoletePacket:
      return 32;
    case kSimplePacket:
      return 16;
    default:
      return 12;
  }
}

/// `text` without the NULs some writers end a string option with.
std::string_view WithoutNuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

PcapngNotes::PcapngNotes() { held_.reserve(kMostKept); }

void PcapngNotes::Feed(std::span<const std::uint8_t> bytes) {
  while (stage_ != Stage::kNotPcapng && stage_ != Stage::kFailed) {
    // Most blocks lie whole in what a read brings: those are read in place, without the stages' copies.
    if (stage_ == Stage::kHeader && held_.empty() && pcapng_ && bytes.size() >= kHeader) {
      const std::uint32_t length = U32(bytes, 4);
      // A section header goes through the stages, since it may change the byte order its own
      // length is read in. A block that ReadWholeBlock refuses goes there too, and the stages word
      // the failure.
      if (U32(bytes, 0) != kSectionHeader && length <= bytes.size() && ReadWholeBlock(bytes.first(length))) {
        offset_ += length;
        block_start_ = offset_;
        bytes = bytes.subspan(length);
        continue;
      }
    }
    // Skipping comes before gathering, so one stage can ask for both: the options stage passes
    // over the packet's data and then collects what follows.
    if (skip_ != 0) {
      if (bytes.empty()) {
        return;
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
      skip_ -= take;
      consumed_ += static_cast<std::uint32_t>(take);
      offset_ += take;
      bytes = bytes.subspan(take);
      if (skip_ != 0) {
        return;
      }
    }
    if (held_.size() < want_) {
      if (bytes.empty()) {
        return;
      }
      const std::size_t take = std::min(want_ - held_.size(), bytes.size());
      held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      consumed_ += static_cast<std::uint32_t>(take);
      offset_ += take;
      bytes = bytes.subspan(take);
      if (held_.size() < want_) {
        return;
      }
    }
    // Reached once nothing is left to skip and held_ has want_ bytes. A stage that wants nothing
    // gets here even when `bytes` is empty.
    Advance();
  }
}

// Gives false before any note or name is added, so Feed can run the same bytes through the stages.
// What is left in type_ and pending_ by then is overwritten there.
bool PcapngNotes::ReadWholeBlock(std::span<const std::uint8_t> block) {
  const std::uint32_t type = U32(block, 0);
  const auto length = static_cast<std::uint32_t>(block.size());
  if (length % 4 != 0 || length < LeastLength(type) || U32(block, length - kTrailer) != length) {
    return false;
  }
  const auto body = block.subspan(kHeader, length - kHeader - kTrailer);
  switch (type) {
    case kEnhancedPacket:
    case kObsoletePacket: {
      type_ = type;
      ReadPacketFields(body.first(kPacketFields));
      const std::uint64_t data = Padded(pending_.captured);
      // The minimum length checked above guarantees the packet fields, so this subtraction cannot
      // wrap.
      if (data > body.size() - kPacketFields) {
        return false;
      }
      const auto options = body.subspan(kPacketFields + static_cast<std::size_t>(data));
      ReadPacketOptions(options.first(std::min(options.size(), kMostKept)));
      AddPendingNote();
      return true;
    }
    case kSimplePacket:
      type_ = type;
      ReadPacketFields({});
      pending_.original = U32(body, 0);
      AddPendingNote();
      return true;
    case kInterfaceDescription:
      // Interfaces are numbered by their order in the section, so one without a name still takes
      // an entry.
      sections_.back().names.emplace_back(ReadInterfaceName(body.first(std::min(body.size(), kMostKept))));
      return true;
    default:
      return true;
  }
}

void PcapngNotes::Gather(Stage stage, std::size_t count) {
  // Leaves skip_ alone: a stage that also skips sets it after this call.
  stage_ = stage;
  held_.clear();
  want_ = count;
}

void PcapngNotes::PassOver(std::size_t count) {
  // Wanting no bytes makes Advance run as soon as the skip is done, and it then gathers the
  // trailer.
  Gather(Stage::kPassOver, 0);
  skip_ = count;
}

void PcapngNotes::Fail(const std::string& why) {
  // Names the start of the block, not the byte where reading stopped. The failed stage is final,
  // as Feed's loop does not run in it.
  failure_ = "pcapng block at byte " + std::to_string(block_start_) + ": " + why;
  stage_ = Stage::kFailed;
}

std::uint16_t PcapngNotes::U16(std::span<const std::uint8_t> bytes, std::size_t at) const {
  const auto first = bytes[at];
  const auto second = bytes[at + 1];
  return static_cast<std::uint16_t>(big_endian_ ? (first << 8U) | second : (second << 8U) | first);
}

std::uint32_t PcapngNotes::U32(std::span<const std::uint8_t> bytes, std::size_t at) const {
  const std::uint32_t high = U16(bytes, at);
  const std::uint32_t low = U16(bytes, at + 2);
  return big_endian_ ? (high << 16U) | low : (low << 16U) | high;
}

void PcapngNotes::ReadPacketFields(std::span<const std::uint8_t> fields) {
  pending_.block_type = type_;
  pending_.section = sections_.back().number;
  pending_.direction = Direction::kUnknown;
  // pending_ may be an old slot swapped out of the ring, with that note's comment still in it.
  pending_.comment.clear();
  if (fields.empty()) {
    // A simple packet block: on the first interface, its length read apart.
    pending_.interface = 0;
    pending_.captured = 0;
    return;
  }
  // The obsolete block has a 16-bit interface number with a drop count behind it; the fields from
  // byte 4 on lie the same in both types.
  pending_.interface = type_ == kEnhancedPacket ? U32(fields, 0) : U16(fields, 0);
  pending_.captured = U32(fields, 12);
  pending_.original = U32(fields, 16);
}

void PcapngNotes::AddPendingNote() {
  // Doubles a full ring and straightens it: with 16 slots and head_ at 5, slot 5 moves to 0 and
  // slot 4 to 15.
  if (count_ == ring_.size()) {
    std::vector<PacketNote> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) {
      grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_ = std::move(grown);
    head_ = 0;
  }
  // A swap, so that the strings' capacity goes round with the slots.
  std::swap(ring_[(head_ + count_) % ring_.size()], pending_);
  ++count_;
}

void PcapngNotes::Advance() {
  switch (stage_) {
    case Stage::kHeader: {
      type_ = U32(held_, 0);
      header_length_ = U32(held_, 4);
      // Only the very first block can end here. Another format is not a failure, so no message is
      // set.
      if (!pcapng_ && type_ != kSectionHeader) {
        stage_ = Stage::kNotPcapng;
        return;
      }
      // This type has the same bytes in either order, so it is recognised before the order is
      // known.
      if (type_ == kSectionHeader) {
        // The length's byte order is the section's, which the next word gives.
        std::array<std::uint8_t, 4> length{};
        // Gather empties held_, so the length is saved and put back. With want_ at 8, the four
        // bytes that arrive next are the magic.
        std::copy(held_.begin() + 4, held_.begin() + 8, length.begin());
        Gather(Stage::kByteOrder, 4);
        held_.assign(length.begin(), length.end());
        want_ = 8;
        return;
      }
      length_ = header_length_;
      StartBody();
      return;
    }
    case Stage::kByteOrder: {
      constexpr std::array<std::uint8_t, 4> kBig = {0x1A, 0x2B, 0x3C, 0x4D};
      constexpr std::array<std::uint8_t, 4> kLittle = {0x4D, 0x3C, 0x2B, 0x1A};
      if (std::equal(kBig.begin(), kBig.end(), held_.begin() + 4)) {
        big_endian_ = true;
      } else if (std::equal(kLittle.begin(), kLittle.end(), held_.begin() + 4)) {
        big_endian_ = false;
      } else {
        Fail("a section header whose byte-order magic is neither order's");
        return;
      }
      pcapng_ = true;
      // Must follow the choice of big_endian_, which U32 reads with.
      length_ = U32(held_, 0);
      // Interface numbers start again in each section, so each gets its own list. The section
      // numbers rise by one and let a note find its list later.
      sections_.push_back({.number = sections_.empty() ? 1 : sections_.back().number + 1, .names = {}});
      StartBody();
      return;
    }
    case Stage::kPacketFields: {
      ReadPacketFields(held_);
      const std::uint64_t data = Padded(pending_.captured);
      // Checked before the subtraction below, which would wrap if the data were longer than the
      // body.
      if (data > BodyLeft()) {
        Fail("its packet's " + std::to_string(pending_.captured) + " bytes run past its length of " +
             std::to_string(length_));
        return;
      }
      // With a length of 100, 68 bytes follow the fields; 61 captured bytes pad to 64, which
      // leaves 4 for options.
      const std::size_t options = BodyLeft() - static_cast<std::size_t>(data);
      Gather(Stage::kOptions, std::min(options, kMostKept));
      skip_ = data;
      return;
    }
    case Stage::kSimpleFields:
      ReadPacketFields({});
      pending_.original = U32(held_, 0);
      PassOver(BodyLeft());
      return;
    case Stage::kOptions:
      ReadPacketOptions(held_);
      // Passes over any options beyond the kMostKept bytes that were gathered.
      PassOver(BodyLeft());
      return;
    case Stage::kInterface:
      // Copied because held_ is reused for the trailer, and the name joins the section only after
      // that has been checked.
      pending_name_.assign(ReadInterfaceName(held_));
      PassOver(BodyLeft());
      return;
    case Stage::kPassOver:
      Gather(Stage::kTrailer, kTrailer);
      return;
    case Stage::kTrailer:
      if (U32(held_, 0) != length_) {
        Fail("its length at its end, " + std::to_string(U32(held_, 0)) + ", is not the " + std::to_string(length_) +
             " it starts with");
        return;
      }
      // The block is now known to be whole, so its note or name can be made visible.
      if (IsPacket(type_)) {
        AddPendingNote();
      } else if (type_ == kInterfaceDescription) {
        sections_.back().names.push_back(pending_name_);
      }
      block_start_ = offset_;
      consumed_ = 0;
      Gather(Stage::kHeader, kHeader);
      return;
    case Stage::kNotPcapng:
    case Stage::kFailed:
      return;
  }
}

void PcapngNotes::StartBody() {
  if (length_ % 4 != 0) {
    Fail("its length, " + std::to_string(length_) + ", is not a multiple of 4");
    return;
  }
  if (length_ < LeastLength(type_)) {
    Fail("its length, " + std::to_string(length_) + ", is less than a block of type " + std::to_string(type_) +
         " takes");
    return;
  }
  switch (type_) {
    case kEnhancedPacket:
    case kObsoletePacket:
      Gather(Stage::kPacketFields, kPacketFields);
      return;
    case kSimplePacket:
      Gather(Stage::kSimpleFields, kSimpleFields);
      return;
    case kInterfaceDescription:
      Gather(Stage::kInterface, std::min(BodyLeft(), kMostKept));
      return;
    default:
      PassOver(BodyLeft());
      return;
  }
}

void PcapngNotes::ReadPacketOptions(std::span<const std::uint8_t> options) {
  std::size_t at = 0;
  while (at + 4 <= options.size()) {
    const std::uint16_t code = U16(options, at);
    const std::uint16_t length = U16(options, at + 2);
    at += 4;
    // An option that runs past the span, be it malformed or cut at kMostKept, ends the reading
    // quietly; what was found before it stands.
    if (code == 0 || length > options.size() - at) {
      return;
    }
    // The first comment with our prefix is kept. Comments of other tools are passed over, wherever
    // they stand in the list.
    if (code == kOptionComment && pending_.comment.empty()) {
      const std::string_view text =
          WithoutNuls({reinterpret_cast<const char*>(options.data() + at), static_cast<std::size_t>(length)});
      if (LooksLikeVerdictComment(text)) {
        // One longer than any of ours is none of ours: kept as the bare claim, which reads as no comment of ours.
        pending_.comment.assign(text.size() <= kMostCommentLength ? text : text.substr(0, 8));
      }
    } else if (code == kOptionFlags && length >= 4) {
      // The two lowest bits of the flags give the direction; the others are not used here.
      switch (U32(options, at) & 3U) {
        case 1:
          pending_.direction = Direction::kInbound;
          break;
        case 2:
          pending_.direction = Direction::kOutbound;
          break;
        default:
          pending_.direction = Direction::kUnknown;
          break;
      }
    }
    // May step past the end when the last padding is missing; the loop condition then stops.
    at += static_cast<std::size_t>(Padded(length));
  }
}

std::string_view PcapngNotes::ReadInterfaceName(std::span<const std::uint8_t> body) const {
  // Link type, reserved, snapshot length; then the options.
  std::size_t at = 8;
  while (at + 4 <= body.size()) {
    const std::uint16_t code = U16(body, at);
    const std::uint16_t length = U16(body, at + 2);
    at += 4;
    if (code == 0 || length > body.size() - at) {
      break;
    }
    if (code == kIfName) {
      const std::string_view name =
          WithoutNuls({reinterpret_cast<const char*>(body.data() + at), static_cast<std::size_t>(length)});
      // A view into `body`: both callers copy it before those bytes go away.
      return name.substr(0, kMostInterfaceName);
    }
    at += static_cast<std::size_t>(Padded(length));
  }
  return {};
}

const PacketNote* PcapngNotes::Next() {
  if (count_ == 0) {
    return nullptr;
  }
  const PacketNote* note = &ring_[head_];
  // The slot is freed but not cleared, so the pointer holds only until more input is fed, which
  // may overwrite the slot or move the ring.
  head_ = (head_ + 1) % ring_.size();
  --count_;
  // Notes come out in order, so sections before this note's are no longer needed. The last one
  // always stays, because the reading still adds names to it.
  while (sections_.size() > 1 && sections_.front().number < note->section) {
    sections_.pop_front();
  }
  return note;
}

std::string_view PcapngNotes::InterfaceName(const PacketNote& note) const {
  for (const Section& section : sections_) {
    if (section.number == note.section) {
      // The interface number comes from the file and may name an interface never described; that
      // gives an empty name.
      return note.interface < section.names.size() ? std::string_view(section.names[note.interface])
                                                   : std::string_view();
    }
  }
  return {};
}

}  // namespace netfilter::detail
