/*
 * Runs libpcap over a stdio stream whose reads land in State::Pull, so that libpcap and
 * PcapngNotes see the same bytes in the same order. Open and FromBytes differ only in the source
 * they put in a State; both end in Start, which builds the stream, hands it to libpcap and checks
 * the link type. Next then pairs each frame with its note, strips it and has Fill write the one
 * record that State reuses. State lives on the heap because the stream holds its address, which
 * moving a CaptureReader leaves unchanged.
 */
#include "netfilter/capture/capture_reader.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "netfilter/capture/comment.h"
#include "netfilter/capture/link_layer.h"
#include "netfilter/capture/pcapng_notes.h"
#include "netfilter/core/descriptors.h"
#include "netfilter/core/failure.h"
#include "netfilter/core/owned_fd.h"

namespace netfilter::detail {
namespace {

/// The stream's buffer: each refill is one read of this much, so a read's
/// cost is spread over a thousand packets or more.
constexpr std::size_t kStreamBuffer = std::size_t{256} * 1024;

// Closing an offline capture also closes the stream libpcap was given, so no separate fclose is
// due once a State owns the pcap_t.
struct ClosePcap {
  void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};

/// libpcap's time stamp (seconds and, at nanosecond precision, nanoseconds)
/// in nanoseconds, held at the ends of the range for a file's wild values.
std::uint64_t Nanoseconds(const timeval& stamp) {
  if (stamp.tv_sec < 0 || stamp.tv_usec < 0) {
    return 0;
  }
  std::uint64_t nanoseconds = 0;
  // Start asks for nanosecond precision, so tv_usec counts nanoseconds here: 2 s and 5 give
  // 2,000,000,005. Seconds from 18,446,744,074 on overflow 64 bits and give the largest value
  // instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(stamp.tv_sec), std::uint64_t{1'000'000'000}, &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, static_cast<std::uint64_t>(stamp.tv_usec), &nanoseconds)) {
    return ~std::uint64_t{0};
  }
  return nanoseconds;
}

}  // namespace

struct CaptureReader::State {
  explicit State(const std::string& name)
      : open_step("open capture " + Quoted(name)), read_step("read capture " + Quoted(name)) {}

  /// Fills `buffer` with the file's next bytes, and shows them to the notes; as a cookie read does.
  ssize_t Pull(char* buffer, std::size_t size) {
    ssize_t got = 0;
    // An open descriptor selects the file; without one the bytes come from `memory`.
    if (file.fd() >= 0) {
      do {
        got = read(file.fd(), buffer, size);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        // Kept because the errno would be lost on the way through stdio and libpcap; Start and
        // Next report it in preference to libpcap's text.
        read_error = errno;
        return -1;
      }
    } else {
      // With everything consumed, `take` is 0 and so is the result, which stdio reads as the end
      // of the file.
      const std::size_t take = std::min(size, memory.size() - memory_at);
      if (take != 0) {
        std::memcpy(buffer, memory.data() + memory_at, take);
      }
      memory_at += take;
      got = static_cast<ssize_t>(take);
    }
    // The notes get the bytes before libpcap can parse them, so a packet's block has already been
    // fed when pcap_next_ex returns that packet.
    notes.Feed({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got)});
    return got;
  }

  /// The failure of reading frame stats.frames + 1, for `why`.
  [[nodiscard]] Error ReadFailure(const std::string& why) const {
    // Next counts a frame only after it has been read and matched, so after two good frames a
    // failure names frame 3.
    return {read_step, 0, read_step + ": frame " + std::to_string(stats.frames + 1) + ": " + why};
  }

  /// Makes `current` the record of the frame libpcap gave, its notes, and its IP layer.
  void Fill(const pcap_pkthdr& header, std::span<const std::uint8_t> frame, const PacketNote* note, const IpLayer& ip) {
    CaptureRecord& record = current.record;
    record.bytes = frame.subspan(ip.offset);
    // The link header is taken off the wire length too: 1514 with an offset of 14 gives 1500. The
    // result is never below the bytes held, even where the header's length is too small, which
    // also keeps the subtraction from wrapping.
    record.original_length = header.len > ip.offset ? std::max(static_cast<std::uint32_t>(header.len - ip.offset),
                                                               static_cast<std::uint32_t>(record.bytes.size()))
                                                    : static_cast<std::uint32_t>(record.bytes.size());
    record.timestamp_ns = Nanoseconds(header.ts);
    current.frame = stats.frames;
    // The note's direction wins; the link layer's is used when there is no note or it says
    // kUnknown.
    current.direction = note != nullptr && note->direction != Direction::kUnknown ? note->direction : ip.direction;
    current.ours = false;
    if (note != nullptr && !note->comment.empty()) {
      current.ours = ReadVerdictComment(note->comment, record, names);
      stats.unreadable_comments += current.ours ? 0 : 1;
    }
    if (!current.ours) {
      // `current` is reused from call to call, so each field a comment would have set must be
      // reset here, or the previous packet's values would show through.
      record.in_interface = record.out_interface = record.phys_in_interface = record.phys_out_interface = {};
      if (note != nullptr) {
        (current.direction == Direction::kOutbound ? record.out_interface : record.in_interface) =
            notes.InterfaceName(*note);
      }
      record.mark = 0;
      record.hook = Hook::kPreRouting;
      record.hw_protocol = ip.hw_protocol;
      record.queue = 0;
      // The id keeps the low 32 bits of the frame number; ReadRecord::frame holds it whole.
      record.id = static_cast<std::uint32_t>(stats.frames);
      record.verdict.reset();
    }
  }

  std::string open_step;
  std::string read_step;
  OwnedFd file;
  std::span<const std::uint8_t> memory;
  std::size_t memory_at = 0;
  int read_error = 0;
  PcapngNotes notes;
  int link_type = 0;
  ReadRecord current;
  InterfaceNames names;
  ReaderStats stats;
  // Once set, it is what every later Next returns, without touching libpcap again.
  std::optional<Error> failure;
  std::unique_ptr<char[]> stream_buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
  // Last, so that it goes first: closing it closes the stream, which uses the members above.
  std::unique_ptr<pcap_t, ClosePcap> pcap;
};

CaptureReader::CaptureReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureReader::CaptureReader(CaptureReader&& other) noexcept = default;
CaptureReader& CaptureReader::operator=(CaptureReader&& other) noexcept = default;
// Defaulted here, as the moves are, because deleting a State needs its full definition, which the
// header lacks.
CaptureReader::~CaptureReader() = default;

Result<CaptureReader> CaptureReader::Open(const std::string& path) {
  auto state = std::make_unique<State>(path);
  const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) {
    return Failure(state->open_step, errno);
  }
  state->file = OwnedFd(AboveStandard(opened));
  if (state->file.fd() < 0) {
    return Failure(state->open_step, errno);
  }
  return Start(std::move(state));
}

Result<CaptureReader> CaptureReader::FromBytes(std::span<const std::uint8_t> bytes, const std::string& name) {
  auto state = std::make_unique<State>(name);
  // Only the view is stored, and `file` stays unset, which is what sends Pull to the memory.
  state->memory = bytes;
  return Start(std::move(state));
}

Result<CaptureReader> CaptureReader::Start(std::unique_ptr<State> state) {
  // The seek function stays null, so the stream can only go forward and no byte is fed to the
  // notes twice.
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, std::size_t size) {
    return static_cast<State*>(cookie)->Pull(buffer, size);
  };
  // The file is the State's to close, after libpcap has closed the stream.
  functions.close = [](void* /*cookie*/) { return 0; };
  FILE* stream = fopencookie(state.get(), "r", functions);
  if (stream == nullptr) {
    return Failure(state->open_step, errno);
  }
  (void)setvbuf(stream, state->stream_buffer.get(), _IOFBF, kStreamBuffer);
  std::array<char, PCAP_ERRBUF_SIZE> why{};
  pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, why.data());
  // On failure libpcap leaves the stream with the caller, so it is closed here while the State it
  // reads from still exists.
  if (pcap == nullptr) {
    (void)std::fclose(stream);
    if (state->read_error != 0) {
      return Failure(state->open_step, state->read_error);
    }
    return Error(state->open_step, 0, state->open_step + ": " + why.data());
  }
  // Ownership passes before the link type is checked, so that a refusal below closes capture and
  // stream as well.
  state->pcap.reset(pcap);
  state->link_type = pcap_datalink(pcap);
  if (!CanStrip(state->link_type)) {
    const char* name = pcap_datalink_val_to_name(state->link_type);
    return Error(state->open_step, 0,
                 state->open_step + ": link type " + std::to_string(state->link_type) + " (" +
                     (name != nullptr ? name : "unknown to libpcap") + ") cannot be stripped to the IP layer");
  }
  return CaptureReader(std::move(state));
}

Result<const ReadRecord*> CaptureReader::Next() {
  State& state = *state_;
  if (state.failure) {
    return *state.failure;
  }
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(state.pcap.get(), &header, &data);
    // This is how libpcap reports the end of a capture file; it is not stored as a failure.
    if (got == PCAP_ERROR_BREAK) {
      return nullptr;
    }
    if (got != 1) {
      state.failure = state.read_error != 0 ? Failure(state.read_step, state.read_error)
                                            : state.ReadFailure(pcap_geterr(state.pcap.get()));
      return *state.failure;
    }
    const PacketNote* note = nullptr;
    if (state.notes.pcapng()) {
      // One note is taken for each frame, before any frame is skipped, or the later pairs would be
      // out of step.
      note = state.notes.Next();
      if (note == nullptr) {
        state.failure =
            state.ReadFailure(state.notes.failure().empty() ? "libpcap gave a packet where no packet block was found"
                                                            : state.notes.failure());
        return *state.failure;
      }
      // A pcapng Simple Packet Block has no captured length field, so only its original length is
      // compared.
      const bool simple = note->block_type == 3;
      if (note->original != header->len || (!simple && note->captured != header->caplen)) {
        state.failure = state.ReadFailure("its packet block holds " + std::to_string(note->captured) + " of " +
                                          std::to_string(note->original) + " bytes, libpcap gave " +
                                          std::to_string(header->caplen) + " of " + std::to_string(header->len));
        return *state.failure;
      }
    }
    // Counted before stripping, so skipped frames use up a number: after one ARP frame, the first
    // IP packet is frame 2 but record 1.
    ++state.stats.frames;
    const std::span<const std::uint8_t> frame(data, header->caplen);
    const IpLayer ip = StripToIp(state.link_type, frame);
    if (ip.kind != FrameKind::kIp) {
      ++(ip.kind == FrameKind::kNotIp ? state.stats.not_ip : state.stats.cut_short);
      continue;
    }
    // The record's bytes view libpcap's own buffer, which the next pcap_next_ex may overwrite.
    state.Fill(*header, frame, note, ip);
    ++state.stats.records;
    return &state.current;
  }
}

int CaptureReader::link_type() const { return state_->link_type; }

ReaderStats CaptureReader::stats() const { return state_->stats; }

}  // namespace netfilter::detail
