// Capture file micro-benchmarks: records appended per second to the pcapng
// writer, and records read per second through the capture reader, from a
// recording of ours (pcapng, every packet with its comment) and from a plain
// pcap file, each beside libpcap's own pcap_next_ex over the same file: the
// yardstick the reader adds its work to. The files hold 1M (2^20) packets of
// 64 bytes and are made once, in the temporary directory, for the whole run.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netfilter/capture/capture_reader.h"
#include "netfilter/capture/file_maker.h"
#include "netfilter/capture/pcapng_writer.h"

namespace {

namespace make = netfilter::detail::make;
using netfilter::detail::CaptureReader;
using netfilter::detail::CaptureRecord;
using netfilter::detail::PcapngWriter;
using netfilter::detail::RecordedVerdict;

constexpr std::size_t kFilePackets = std::size_t{1} << 20U;

/// An IPv4 UDP packet of `size` bytes.
std::vector<std::uint8_t> Packet(std::size_t size) {
  const std::array<std::uint8_t, 20> header = {0x45,
                                               0,
                                               static_cast<std::uint8_t>(size >> 8U),
                                               static_cast<std::uint8_t>(size),
                                               0,
                                               1,
                                               0x40,
                                               0,
                                               64,
                                               17,
                                               0,
                                               0,
                                               10,
                                               0,
                                               0,
                                               1,
                                               10,
                                               0,
                                               0,
                                               2};
  std::vector<std::uint8_t> bytes(size, 0x5A);
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}

CaptureRecord Record(const std::vector<std::uint8_t>& bytes, std::uint32_t id) {
  RecordedVerdict verdict;
  verdict.mark = 7;
  return {.bytes = bytes,
          .original_length = static_cast<std::uint32_t>(bytes.size()),
          .timestamp_ns = 1'766'331'000'000'000'000U + id,
          .in_interface = "eth0",
          .out_interface = {},
          .phys_in_interface = {},
          .phys_out_interface = {},
          .mark = 0,
          .hook = netfilter::Hook::kLocalIn,
          .hw_protocol = 0x0800,
          .queue = 0,
          .id = id,
          .verdict = verdict};
}

// Appends to /dev/null: the cost of the record, its comment and the amortised write, not of a disk.
void BM_Append(benchmark::State& state) {
  const auto bytes = Packet(static_cast<std::size_t>(state.range(0)));
  auto writer = PcapngWriter::Create("/dev/null");
  if (!writer) {
    state.SkipWithError(writer.error().text().c_str());
    return;
  }
  std::uint32_t id = 0;
  for (auto _ : state) {
    writer->Append(Record(bytes, ++id));
  }
  if (!writer->Close()) {
    state.SkipWithError("the writer failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Append)->Arg(64)->Arg(1400);

/// The benchmark's files, made on first use and removed at exit.
struct Files {
  Files() {
    const auto dir = std::filesystem::temp_directory_path();
    recording = (dir / ("capture_bench-" + std::to_string(getpid()) + ".pcapng")).string();
    plain = (dir / ("capture_bench-" + std::to_string(getpid()) + ".pcap")).string();
    const auto bytes = Packet(64);
    auto writer = PcapngWriter::Create(recording);
    if (writer) {
      for (std::uint32_t i = 0; i < kFilePackets; ++i) {
        writer->Append(Record(bytes, i));
      }
      made = static_cast<bool>(writer->Close());
    }
    std::vector<make::Frame> frames(kFilePackets, make::Frame{.timestamp_ns = 1, .data = bytes, .original = 0});
    const auto pcap = make::Pcap(101, frames);
    std::ofstream out(plain, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pcap.data()), static_cast<std::streamsize>(pcap.size()));
    made = made && static_cast<bool>(out.flush());
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  Files(Files&&) = delete;
  Files& operator=(Files&&) = delete;
  ~Files() {
    std::filesystem::remove(recording);
    std::filesystem::remove(plain);
  }

  std::string recording;
  std::string plain;
  bool made = false;
};

const Files& TheFiles() {
  static const Files kFiles;
  return kFiles;
}

const std::string& PathOf(const benchmark::State& state) {
  return state.range(0) == 0 ? TheFiles().recording : TheFiles().plain;
}

// Arg 0: the recording of ours; 1: the plain pcap file.
void BM_ReadWithReader(benchmark::State& state) {
  if (!TheFiles().made) {
    state.SkipWithError("cannot make the files");
    return;
  }
  std::size_t records = 0;
  for (auto _ : state) {
    auto reader = CaptureReader::Open(PathOf(state));
    if (!reader) {
      state.SkipWithError(reader.error().text().c_str());
      return;
    }
    for (;;) {
      auto next = reader->Next();
      if (!next || *next == nullptr) {
        break;
      }
      benchmark::DoNotOptimize((*next)->record.bytes.data());
      ++records;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}
BENCHMARK(BM_ReadWithReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The yardstick: libpcap alone over the same file.
void BM_ReadWithLibpcapAlone(benchmark::State& state) {
  if (!TheFiles().made) {
    state.SkipWithError("cannot make the files");
    return;
  }
  std::size_t records = 0;
  for (auto _ : state) {
    std::array<char, PCAP_ERRBUF_SIZE> why{};
    pcap_t* pcap =
        pcap_open_offline_with_tstamp_precision(PathOf(state).c_str(), PCAP_TSTAMP_PRECISION_NANO, why.data());
    if (pcap == nullptr) {
      state.SkipWithError(why.data());
      return;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap, &header, &data) == 1) {
      benchmark::DoNotOptimize(data);
      ++records;
    }
    pcap_close(pcap);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}
BENCHMARK(BM_ReadWithLibpcapAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
