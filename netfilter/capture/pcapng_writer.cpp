/*
 * Turns capture records into pcapng blocks in a memory buffer and writes that buffer to the file
 * in large pieces. Create opens the file and buffers the section header; Append then adds a packet
 * block for each record, preceded by an interface description when the interface is new. Each
 * block's length is worked out first, that much is reserved, and a BlockWriter fills it exactly.
 * The first write error is kept, after which Append drops records and Flush reports the error.
 */
#include "netfilter/capture/pcapng_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "netfilter/capture/comment.h"
#include "netfilter/core/descriptors.h"
#include "netfilter/core/failure.h"

namespace netfilter::detail {
namespace {

// Its bytes read the same in either order, so a reader can recognise a section before it knows the
// byte order.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// Raw IP as libpcap numbers it on Linux (DLT_RAW, 12), not the registered
// 101: libpcap 1.10 maps the first interface's 101 to 12 and then refuses
// each later interface of 101 as being of another link type, so a file of
// two interfaces would not open in it. Wireshark, tshark and tcpdump read
// 12 as raw IP.
constexpr std::uint16_t kLinkTypeRaw = 12;
// Codes 0 and 1 mean the same in every block; the others are numbered per block type, so kIfName
// and kEpbFlags can both be 2.
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionComment = 1;
constexpr std::uint16_t kShbUserApplication = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTsResolution = 9;
constexpr std::uint16_t kEpbFlags = 2;
/// if_tsresol: 10^-9 seconds.
constexpr std::uint8_t kNanoseconds = 9;
constexpr std::string_view kApplication = "nfqueue";
/// Room for a block of the largest packet the library receives, its comment included, without growing.
constexpr std::size_t kSlack = std::size_t{128} * 1024;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
constexpr std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

/// Writes the block's fields in host order, as the section header's byte-order magic tells readers.
class BlockWriter {
 public:
  // Checks no bounds: `at` must have room for all that is then put, and a later Reserve may move
  // the buffer from under it.
  explicit BlockWriter(std::uint8_t* at) : at_(at) {}
  void U16(std::uint16_t value) { Put(&value, sizeof value); }
  void U32(std::uint32_t value) { Put(&value, sizeof value); }
  void U64(std::uint64_t value) { Put(&value, sizeof value); }
  /// `bytes`, then zeros up to a multiple of 4.
  void PaddedBytes(const void* bytes, std::size_t length) {
    Put(bytes, length);
    const std::size_t padding = Padded(length) - length;
    std::memset(at_, 0, padding);
    at_ += padding;
  }
  // The length field gives the value's size without its padding. It has 16 bits, so callers cut
  // long values to kMostOption first.
  void Option(std::uint16_t code, std::string_view value) {
    U16(code);
    U16(static_cast<std::uint16_t>(value.size()));
    PaddedBytes(value.data(), value.size());
  }

 private:
  void Put(const void* bytes, std::size_t length) {
    // An empty view may hold a null pointer, which memcpy must not be given even for no bytes.
    if (length != 0) {
      std::memcpy(at_, bytes, length);
    }
    at_ += length;
  }
  std::uint8_t* at_;
};

/// An option's size on file: its header and its value, padded.
constexpr std::size_t OptionSize(std::size_t value_length) { return 4 + Padded(value_length); }

/// The most bytes an option value holds: a comment is cut to this (never a comment of ours).
constexpr std::size_t kMostOption = 0xFFFC;

}  // namespace

Result<PcapngWriter> PcapngWriter::Create(const std::string& path) {
  const std::string step = "create capture " + Quoted(path);
  const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (opened < 0) {
    return Failure(step, errno);
  }
  OwnedFd file(AboveStandard(opened));
  if (file.fd() < 0) {
    return Failure(step, errno);
  }
  PcapngWriter writer(std::move(file), path);
  // 24 bytes of fixed fields, then the option, the end of options and the repeated length: 24 + 12
  // + 4 + 4 = 44 for the 7-byte name.
  const std::size_t length = 24 + OptionSize(kApplication.size()) + 4 + 4;
  BlockWriter block(writer.Reserve(length));
  block.U32(kSectionHeader);
  block.U32(static_cast<std::uint32_t>(length));
  block.U32(kByteOrderMagic);
  block.U16(1);  // version 1.0
  block.U16(0);
  block.U64(~std::uint64_t{0});  // section length not given
  block.Option(kShbUserApplication, kApplication);
  // One zero word serves as both the end option's code and its length.
  block.U32(kOptionEnd);
  block.U32(static_cast<std::uint32_t>(length));
  return writer;
}

PcapngWriter::PcapngWriter(OwnedFd file, std::string path)
    : file_(std::move(file)),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kWriteOutSize + kSlack)),
      capacity_(kWriteOutSize + kSlack) {
  comment_.reserve(1024);
}

// Moving empties the other's buffer_, which marks it as owning nothing; it is then fit only to be
// destroyed or assigned to.
PcapngWriter::PcapngWriter(PcapngWriter&& other) noexcept = default;
PcapngWriter& PcapngWriter::operator=(PcapngWriter&& other) noexcept {
  if (this != &other) {
    // Records still buffered here go out to the old file before its descriptor is replaced.
    if (buffer_) {
      (void)Close();
    }
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    buffered_ = std::exchange(other.buffered_, 0);
    interfaces_ = std::move(other.interfaces_);
    last_interface_ = std::move(other.last_interface_);
    last_interface_id_ = other.last_interface_id_;
    comment_ = std::move(other.comment_);
    failure_ = std::move(other.failure_);
    closed_ = other.closed_;
    stats_ = other.stats_;
  }
  return *this;
}

PcapngWriter::~PcapngWriter() {
  // A moved-from writer has no buffer and owns nothing.
  if (buffer_ && !closed_) {
    (void)Close();
  }
}

// size_ advances at once, so the caller must fill all `size` bytes. Growth at least doubles: with
// 262000 of 393216 bytes used, a request for 262200 makes the capacity 786432.
std::uint8_t* PcapngWriter::Reserve(std::size_t size) {
  if (capacity_ - size_ < size) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + size);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  std::uint8_t* at = buffer_.get() + size_;
  size_ += size;
  return at;
}

std::uint32_t PcapngWriter::InterfaceId(std::string_view name) {
  // last_interface_ starts out empty, so it counts as a match only once some interface is known.
  if (!interfaces_.empty() && name == last_interface_) {
    return last_interface_id_;
  }
  auto found = interfaces_.find(name);
  if (found == interfaces_.end()) {
    const std::string_view if_name = name.substr(0, kMostOption);
    const std::size_t length = 16 + OptionSize(if_name.size()) + OptionSize(1) + 4 + 4;
    BlockWriter block(Reserve(length));
    block.U32(kInterfaceDescription);
    block.U32(static_cast<std::uint32_t>(length));
    block.U16(kLinkTypeRaw);
    block.U16(0);
    block.U32(0);  // no snapshot length: every packet whole
    block.Option(kIfName, if_name);
    block.Option(kIfTsResolution, std::string_view(reinterpret_cast<const char*>(&kNanoseconds), 1));
    block.U32(kOptionEnd);
    block.U32(static_cast<std::uint32_t>(length));
    // The id is the map's size before insertion: 0, 1, 2 and so on, matching the order of the
    // description blocks, by which readers number interfaces.
    found = interfaces_.emplace(std::string(name), static_cast<std::uint32_t>(interfaces_.size())).first;
  }
  last_interface_.assign(name);
  last_interface_id_ = found->second;
  return found->second;
}

void PcapngWriter::Append(const CaptureRecord& record) {
  ++stats_.appended;
  if (failure_ || closed_) {
    ++stats_.lost;
    return;
  }
  std::string_view interface = !record.in_interface.empty() ? record.in_interface : record.out_interface;
  std::array<char, 16> queue_name{};
  if (interface.empty()) {
    std::memcpy(queue_name.data(), "nfqueue", 7);
    auto* const end = std::to_chars(queue_name.data() + 7, queue_name.data() + queue_name.size(), record.queue).ptr;
    interface = std::string_view(queue_name.data(), end);
  }
  // Must come before this packet's Reserve: it may add a block of its own, which has to precede
  // the packet and may move the buffer.
  const std::uint32_t interface_id = InterfaceId(interface);

  comment_.clear();
  AppendVerdictComment(record, comment_);
  const std::string_view comment = std::string_view(comment_).substr(0, kMostOption);
  const std::size_t captured = std::min(record.bytes.size(), kMostCaptured);
  // Never below the bytes at hand: 60 bytes with an original length of 0 give 60, with 1500 give
  // 1500.
  const auto original = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(record.original_length, record.bytes.size()), 0xFFFFFFFFU));
  const Direction direction = DirectionOf(record.hook);
  // 60 bytes, a 101-byte comment and a known direction take 28 + 60 + 108 + 8 + 8 = 212.
  const std::size_t length =
      28 + Padded(captured) + OptionSize(comment.size()) + (direction != Direction::kUnknown ? 8 : 0) + 4 + 4;

  BlockWriter block(Reserve(length));
  block.U32(kEnhancedPacket);
  block.U32(static_cast<std::uint32_t>(length));
  block.U32(interface_id);
  // The 64-bit time goes high half first, whatever the byte order: 5000000000 ns is written as 1,
  // then 705032704.
  block.U32(static_cast<std::uint32_t>(record.timestamp_ns >> 32U));
  block.U32(static_cast<std::uint32_t>(record.timestamp_ns));
  block.U32(static_cast<std::uint32_t>(captured));
  block.U32(original);
  block.PaddedBytes(record.bytes.data(), captured);
  block.Option(kOptionComment, comment);
  if (direction != Direction::kUnknown) {
    block.U16(kEpbFlags);
    block.U16(4);
    block.U32(direction == Direction::kInbound ? 1 : 2);
  }
  block.U32(kOptionEnd);
  block.U32(static_cast<std::uint32_t>(length));
  // Counted before the write-out, so that a failure there includes this record among the lost.
  ++buffered_;
  if (size_ >= kWriteOutSize) {
    WriteOut();
  }
}

// Goes on after short writes until the buffer is out or a write fails. Either way the buffer ends
// up empty, so a broken block is never continued.
void PcapngWriter::WriteOut() {
  std::size_t done = 0;
  while (done < size_ && !failure_) {
    const ssize_t written = write(file_.fd(), buffer_.get() + done, size_ - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      stats_.bytes_written += static_cast<std::uint64_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of no bytes for some is no progress either; it is taken for the device's error.
      failure_ = Failure("write capture " + Quoted(path_), written < 0 ? errno : EIO);
      // Counts every buffered record, even those whose blocks got out before the error.
      stats_.lost += buffered_;
    }
  }
  size_ = 0;
  buffered_ = 0;
}

// Hands the bytes to the kernel without syncing them to disk.
Status PcapngWriter::Flush() {
  if (closed_) {
    return Failure("write capture " + Quoted(path_), EBADF, "it is closed");
  }
  if (size_ != 0) {
    WriteOut();
  }
  if (failure_) {
    return *failure_;
  }
  return {};
}

Status PcapngWriter::Close() {
  if (closed_) {
    return Failure("close capture " + Quoted(path_), EBADF, "it is closed");
  }
  // Flush has to run before closed_ is set, since it refuses a closed writer. The descriptor is
  // closed even if the flush failed, and the flush's error takes precedence.
  Status flushed = Flush();
  closed_ = true;
  const int error = file_.Close();
  if (!flushed) {
    return flushed;
  }
  if (error != 0) {
    return Failure("close capture " + Quoted(path_), error);
  }
  return {};
}

}  // namespace netfilter::detail
