#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "netfilter/capture/record.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// One packet as CaptureReader gives it: its record, and what the file
/// says of it besides.
struct ReadRecord {
  /// The packet. A recording of ours gives back every field it was written
  /// with. Any other capture gives the bytes, lengths and time stamp; the
  /// interface its pcapng interface block names (as the in interface, or the
  /// out interface of an outbound packet); the hw_protocol of its link-layer
  /// header; the packet's number in the file as its id; and no verdict.
  CaptureRecord record;
  /// Whether the packet's comment is one of ours, so that mark, hook,
  /// queue, id, interfaces and verdict are what was recorded.
  bool ours = false;
  /// The direction the file gives (epb_flags, a Linux cooked header's packet type).
  Direction direction = Direction::kUnknown;
  /// The packet's number in the file, counted from 1 as Wireshark counts
  /// frames, skipped frames included.
  std::uint64_t frame = 0;
};

/// What a CaptureReader has read so far.
struct ReaderStats {
  /// Frames libpcap gave.
  std::uint64_t frames = 0;
  /// Frames given as records.
  std::uint64_t records = 0;
  /// Frames skipped for holding something else than IP (ARP, say).
  std::uint64_t not_ip = 0;
  /// Frames skipped for being cut short before their IP layer.
  std::uint64_t cut_short = 0;
  /// Packets with a comment that starts as ours do but cannot be read (its
  /// other fields then read as a foreign capture's).
  std::uint64_t unreadable_comments = 0;
};

/// Reads a capture file, pcap or pcapng, through libpcap, and gives its IP
/// packets one by one as records, each stripped to its IP layer (see
/// StripToIp for the link types it knows). A packet cut short by the
/// capture's snapshot length keeps the bytes the file holds, and its
/// original length.
///
/// libpcap gives no pcapng comments, interface names or flags: for pcapng
/// the bytes libpcap reads pass through PcapngNotes first, which reads
/// those, and each packet libpcap gives is matched with the next packet
/// block the notes found, so that a recording of ours reads back with all
/// it holds. The file is read once, as it streams, so a pipe does as well
/// as a file.
///
/// Move-only: one owner of the file. Not locked.
class CaptureReader {
 public:
  /// Opens the capture at `path`. Fails in the step `open capture "<path>"`:
  /// with the open's errno; with libpcap's reason (code 0) for a file it
  /// does not read; or, naming its number and libpcap's name for it, for
  /// a link type that cannot be stripped to the IP layer.
  static Result<CaptureReader> Open(const std::string& path);
  /// Reads a capture held in `bytes`, which must outlive the reader;
  /// `name` is the name messages give it. Fails as Open does.
  static Result<CaptureReader> FromBytes(std::span<const std::uint8_t> bytes, const std::string& name);

  CaptureReader(CaptureReader&& other) noexcept;
  CaptureReader& operator=(CaptureReader&& other) noexcept;
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;
  ~CaptureReader();

  /// The next IP packet, nullptr at the end of the file. What it points
  /// to, and the bytes and names it views, stay until the next call. Fails,
  /// in the step `read capture "<path>"`, with libpcap's reason and the
  /// number of the frame it could not read (a cut or broken file), with
  /// the read's errno, or where the pcapng notes cannot be matched with what
  /// libpcap read; reading after a failure fails again.
  Result<const ReadRecord*> Next();

  /// The file's link type, a DLT_ value as pcap_datalink gives it.
  [[nodiscard]] int link_type() const;
  /// The counts so far.
  [[nodiscard]] ReaderStats stats() const;

 private:
  struct State;
  explicit CaptureReader(std::unique_ptr<State> state);
  static Result<CaptureReader> Start(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace netfilter::detail
