/*
 * Reads captures back into owned values and writes the capture files that tests read. ReadFile and
 * ReadBytes differ only in where the CaptureReader comes from; both pass it to ReadAll, which
 * gathers records, the first error and the statistics in one ReadOut. WriteBytes puts down exact
 * bytes, while DumpWithLibpcap leaves the file's layout to libpcap. The ASSERT macros in these two
 * leave only the helper, so the calling test runs on after a failure.
 */
#include "tests/support/captures.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): mkdtemp is POSIX, not in <cstdlib>

#include <fstream>

namespace testsupport {

using netfilter::detail::CaptureReader;
using netfilter::detail::ReadRecord;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string and holds the
  // real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "nfqueue-capture.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ReadOut ReadAll(CaptureReader& reader, std::size_t most) {
  ReadOut out;
  // The loop ends at the limit, at an error or at a null record, which marks the end of the
  // capture.
  while (out.records.size() < most) {
    auto next = reader.Next();
    if (!next) {
      out.error = next.error();
      break;
    }
    if (*next == nullptr) {
      break;
    }
    const ReadRecord& read = **next;
    const auto& record = read.record;
    out.records.push_back({.bytes = {record.bytes.begin(), record.bytes.end()},
                           .original_length = record.original_length,
                           .timestamp_ns = record.timestamp_ns,
                           .in_interface = std::string(record.in_interface),
                           .out_interface = std::string(record.out_interface),
                           .phys_in_interface = std::string(record.phys_in_interface),
                           .phys_out_interface = std::string(record.phys_out_interface),
                           .mark = record.mark,
                           .hook = record.hook,
                           .hw_protocol = record.hw_protocol,
                           .queue = record.queue,
                           .id = record.id,
                           .verdict = record.verdict,
                           .ours = read.ours,
                           .direction = read.direction,
                           .frame = read.frame});
  }
  // Taken after the loop, so the statistics also cover a read that stopped at an error.
  out.stats = reader.stats();
  return out;
}

ReadOut ReadFile(const std::string& path) {
  auto reader = CaptureReader::Open(path);
  if (!reader) {
    return {.records = {}, .error = reader.error(), .stats = {}};
  }
  return ReadAll(*reader);
}

ReadOut ReadBytes(const CaptureBytes& bytes) {
  auto reader = CaptureReader::FromBytes(bytes, "test bytes");
  if (!reader) {
    return {.records = {}, .error = reader.error(), .stats = {}};
  }
  return ReadAll(*reader);
}

void WriteBytes(const std::string& path, const CaptureBytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one check catches those
  // too.
  ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

void DumpWithLibpcap(const std::string& path, int link_type, const std::vector<DumpFrame>& frames) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(link_type, 262144, PCAP_TSTAMP_PRECISION_NANO);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const DumpFrame& frame : frames) {
    pcap_pkthdr header{};
    // 1'500'000'000 ns becomes 1 second here and 500'000'000 in the field below.
    header.ts.tv_sec = static_cast<time_t>(frame.timestamp_ns / 1'000'000'000);
    // At nanosecond precision the microseconds field holds nanoseconds.
    header.ts.tv_usec = static_cast<suseconds_t>(frame.timestamp_ns % 1'000'000'000);
    header.caplen = static_cast<bpf_u_int32>(frame.data.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

}  // namespace testsupport
