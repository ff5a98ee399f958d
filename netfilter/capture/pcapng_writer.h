#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "netfilter/capture/record.h"
#include "netfilter/core/owned_fd.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// What a PcapngWriter has done so far.
struct WriterStats {
  /// Records appended, whether or not they reached the file.
  std::uint64_t appended = 0;
  /// Records appended that may not be in the file whole: those in a
  /// write-out that failed, and every record appended after it.
  std::uint64_t lost = 0;
  /// Bytes written to the file.
  std::uint64_t bytes_written = 0;
};

/// Writes records to a pcapng file that Wireshark, tshark, tcpdump and
/// libpcap read: a section header, an interface description block the
/// first time each interface name is met (link type raw IP as libpcap
/// numbers it on Linux, 12: libpcap 1.10 opens no file with two interfaces
/// of the registered 101; nanosecond time stamps; the name as if_name), and an enhanced packet
/// block per record, on the packet's in interface, else its out interface,
/// else one named for its queue ("nfqueue0"). Each packet block's
/// epb_flags give its direction from the hook, and its comment
/// (opt_comment) the record's other fields and verdict, as
/// AppendVerdictComment writes them; CaptureReader reads them back.
///
/// Buffered: Append copies the record into the buffer and makes no system
/// call; the buffer is written out once it holds kWriteOutSize bytes, on
/// Flush and on Close. A write-out that fails (a full disk: ENOSPC) is kept
/// and given by every later Flush and Close; the file then ends where the
/// write stopped, possibly inside a block, which readers take for a cut
/// file, and records appended after the failure are dropped, not kept for
/// later, so that nothing is ever written after a broken block. stats()
/// counts them.
///
/// Move-only: one owner of the file. Not locked: its owner serialises the
/// calls. In steady state Append allocates nothing.
class PcapngWriter {
 public:
  /// How full the buffer gets before it is written out. A write costs a
  /// few microseconds whatever its size, and a record of a small packet
  /// takes some 200 bytes with its comment, so this spreads the cost of
  /// one write over a thousand records or more; the buffer still fits in
  /// a core's L2 cache while it fills, and a crash loses no more than this.
  static constexpr std::size_t kWriteOutSize = std::size_t{256} * 1024;
  /// The most bytes of a packet a block holds; the rest is left out, as the
  /// copy range would cut it (libpcap refuses longer packets of raw IP).
  static constexpr std::size_t kMostCaptured = 262144;

  /// Creates (or truncates) the file at `path`, mode 0666 less the umask,
  /// and puts the section header in the buffer. Fails with the open's errno,
  /// in the step `create capture "<path>"`.
  static Result<PcapngWriter> Create(const std::string& path);

  PcapngWriter(PcapngWriter&& other) noexcept;
  PcapngWriter& operator=(PcapngWriter&& other) noexcept;
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;
  /// Closes as Close does, dropping its outcome.
  ~PcapngWriter();

  /// Adds `record` to the buffer, writing the buffer out when it is full.
  /// Its bytes are copied: they need not outlive the call. Dropped (and
  /// counted as lost) after a failed write-out, and after Close.
  void Append(const CaptureRecord& record);
  /// Writes out what the buffer holds. Fails, in the step
  /// `write capture "<path>"`, with the errno of this write-out or of any
  /// earlier one that failed.
  Status Flush();
  /// Flushes and closes the file; gives the flush's failure, else the
  /// close's. Later calls of Flush and Close fail with EBADF.
  Status Close();

  /// The counts so far.
  [[nodiscard]] WriterStats stats() const { return stats_; }

 private:
  PcapngWriter(OwnedFd file, std::string path);

  /// The interface id of `name`, writing its description block first the first time.
  std::uint32_t InterfaceId(std::string_view name);
  /// Room for `size` more bytes in the buffer, growing it if need be; gives where they go.
  std::uint8_t* Reserve(std::size_t size);
  /// Writes the buffer out, keeping the first failure.
  void WriteOut();

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  OwnedFd file_;
  std::string path_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  /// Records in the buffer, lost with it if its write-out fails.
  std::uint64_t buffered_ = 0;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> interfaces_;
  /// The interface of the latest record, which the next one usually shares.
  std::string last_interface_;
  std::uint32_t last_interface_id_ = 0;
  /// The comment being written, its capacity kept from record to record.
  std::string comment_;
  std::optional<Error> failure_;
  bool closed_ = false;
  WriterStats stats_;
};

}  // namespace netfilter::detail
