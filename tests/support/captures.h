#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/capture/capture_reader.h"
#include "netfilter/capture/record.h"
#include "netfilter/result.h"

namespace testsupport {

using CaptureBytes = std::vector<std::uint8_t>;

/// A directory of the test's own under the temporary directory, removed with all it holds when it goes.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();

  /// `name` in it.
  [[nodiscard]] std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A record as a reader gave it, holding copies of what it viewed.
struct ReadBack {
  CaptureBytes bytes;
  std::uint32_t original_length = 0;
  std::uint64_t timestamp_ns = 0;
  std::string in_interface;
  std::string out_interface;
  std::string phys_in_interface;
  std::string phys_out_interface;
  std::uint32_t mark = 0;
  netfilter::Hook hook = netfilter::Hook::kPreRouting;
  std::uint16_t hw_protocol = 0;
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::optional<netfilter::detail::RecordedVerdict> verdict;
  bool ours = false;
  netfilter::detail::Direction direction = netfilter::detail::Direction::kUnknown;
  std::uint64_t frame = 0;
};

/// Everything a reader gives until its end or its first failure.
struct ReadOut {
  std::vector<ReadBack> records;
  std::optional<netfilter::Error> error;
  netfilter::detail::ReaderStats stats;
};

/// Reads `reader` to its end (at most `most` records).
ReadOut ReadAll(netfilter::detail::CaptureReader& reader, std::size_t most = 10'000'000);

/// Opens `path` with CaptureReader and reads it all; an open that fails is the outcome's error.
ReadOut ReadFile(const std::string& path);
/// The same for a capture held in memory.
ReadOut ReadBytes(const CaptureBytes& bytes);

/// Writes `bytes` to the file at `path`, replacing it.
void WriteBytes(const std::string& path, const CaptureBytes& bytes);

/// One frame for DumpWithLibpcap.
struct DumpFrame {
  std::uint64_t timestamp_ns = 0;
  CaptureBytes data;
};

/// Writes `frames` to a pcap file at `path` with libpcap's own pcap_dump,
/// of link type `link_type` (a DLT_ value), at nanosecond precision.
void DumpWithLibpcap(const std::string& path, int link_type, const std::vector<DumpFrame>& frames);

}  // namespace testsupport
