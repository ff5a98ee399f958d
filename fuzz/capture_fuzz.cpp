// Fuzzes the capture reader: the input is a capture file's bytes, pcap or
// pcapng, read with CaptureReader (libpcap's pcap_fopen_offline on a stream
// of them and, for pcapng, the library's own walk of what libpcap does not
// give) to its end or its first failure. Every record's bytes and names are
// read to their last byte, so that a view past what it points into is a
// sanitizer's finding. The fuzzer aborts when
//
//   - a record's bytes are more than its original length, or a record of
//     ours does not read back from the comment its fields make, field for
//     field (the comment's writer and reader disagree);
//   - the walk's notes differ when the same bytes come in pieces (1, 2, 3,
//     ... 17 bytes, each a heap copy of exactly its size) from when they
//     come at once: the walk must not depend on where a read ends.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "netfilter/capture/capture_reader.h"
#include "netfilter/capture/comment.h"
#include "netfilter/capture/pcapng_notes.h"

namespace {

using netfilter::detail::AppendVerdictComment;
using netfilter::detail::CaptureReader;
using netfilter::detail::CaptureRecord;
using netfilter::detail::InterfaceNames;
using netfilter::detail::PacketNote;
using netfilter::detail::PcapngNotes;
using netfilter::detail::ReadVerdictComment;

/// Records read from one input at most: every frame takes 16 bytes or more of it anyway.
constexpr int kMostRecords = 100000;

[[noreturn]] void Fail(const char* what) {
  (void)std::fprintf(stderr, "capture_fuzz: %s\n", what);
  std::abort();
}

unsigned Touch(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const std::uint8_t byte : bytes) {
    sum += byte;
  }
  return sum;
}

unsigned Touch(std::string_view text) {
  return Touch({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

bool SameFields(const CaptureRecord& a, const CaptureRecord& b) {
  return a.in_interface == b.in_interface && a.out_interface == b.out_interface &&
         a.phys_in_interface == b.phys_in_interface && a.phys_out_interface == b.phys_out_interface &&
         a.mark == b.mark && a.hook == b.hook && a.hw_protocol == b.hw_protocol && a.queue == b.queue && a.id == b.id &&
         a.verdict == b.verdict;
}

void ReadAll(std::span<const std::uint8_t> input) {
  auto reader = CaptureReader::FromBytes(input, "fuzz input");
  if (!reader) {
    return;
  }
  volatile unsigned sink = 0;
  std::string comment;
  InterfaceNames names;
  for (int i = 0; i < kMostRecords; ++i) {
    auto next = reader->Next();
    if (!next || *next == nullptr) {
      break;
    }
    const CaptureRecord& record = (*next)->record;
    if (record.bytes.size() > record.original_length) {
      Fail("a record's bytes are more than its original length");
    }
    sink = sink + Touch(record.bytes) + Touch(record.in_interface) + Touch(record.out_interface) +
           Touch(record.phys_in_interface) + Touch(record.phys_out_interface);
    if ((*next)->ours) {
      comment.clear();
      AppendVerdictComment(record, comment);
      CaptureRecord again;
      if (!ReadVerdictComment(comment, again, names) || !SameFields(again, record)) {
        Fail("a record of ours does not read back from its own comment");
      }
    }
  }
  (void)reader->stats();
}

/// Every note `notes` gives, with its interface name, and how the walk ended.
std::string Notes(PcapngNotes& notes) {
  std::string all = notes.pcapng() ? "pcapng\n" : "not pcapng\n";
  while (const PacketNote* note = notes.Next()) {
    all += std::to_string(note->block_type) + " " + std::to_string(note->captured) + " " +
           std::to_string(note->original) + " " + std::to_string(note->section) + " " +
           std::to_string(note->interface) + " " + std::to_string(static_cast<int>(note->direction)) + " [" +
           note->comment + "] [" + std::string(notes.InterfaceName(*note)) + "]\n";
  }
  return all + notes.failure();
}

void WalkInPieces(std::span<const std::uint8_t> input) {
  PcapngNotes whole;
  whole.Feed(input);
  PcapngNotes pieces;
  std::size_t size = 1;
  for (std::size_t at = 0; at < input.size(); at += size, size = size % 17 + 1) {
    const std::size_t take = std::min(size, input.size() - at);
    const auto piece = std::make_unique<std::uint8_t[]>(take);
    std::memcpy(piece.get(), input.data() + at, take);
    pieces.Feed({piece.get(), take});
  }
  if (Notes(whole) != Notes(pieces)) {
    Fail("the walk's notes depend on where its reads end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  ReadAll(input);
  WalkInPieces(input);
  return 0;
}
