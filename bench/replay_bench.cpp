// nfq-replay: how fast a filter runs over a capture file, through
// Queue::Replay, on one thread.
//
//   nfq-replay make pcap|recording FILE COUNT   writes COUNT 64-byte UDP packets: as tcpdump
//                                               writes them on Ethernet (pcap), or as
//                                               Queue::Record does (pcapng, a verdict each)
//   nfq-replay run FILE                         replays FILE through an accept-all filter and
//                                               prints "packets=N seconds=S pps=P"
//
// Exit status 0, 1 when the file cannot be made or read, 2 for a bad command line.

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "netfilter/capture/pcapng_writer.h"
#include "netfilter/queue.h"

namespace {

/// An IPv4 UDP packet of 64 bytes from 10.0.0.1 to 10.0.0.2, its data and source port telling packet `n` apart.
std::vector<std::uint8_t> Packet64(std::uint32_t n) {
  constexpr std::array<std::uint8_t, 28> kHeaders = {0x45, 0, 0,  64, 0, 0, 0x40, 0, 64,   17,   0, 0,  10, 0,
                                                     0,    1, 10, 0,  0, 2, 0,    0, 0x23, 0x28, 0, 44, 0,  0};
  // Made whole first and written over: g++ -O3 takes a resize after the headers for a copy out of bounds.
  std::vector<std::uint8_t> bytes(64, static_cast<std::uint8_t>(n));
  std::copy(kHeaders.begin(), kHeaders.end(), bytes.begin());
  bytes[20] = static_cast<std::uint8_t>(n >> 8U);
  bytes[21] = static_cast<std::uint8_t>(n);
  return bytes;
}

int MakePcap(const std::string& path, std::uint32_t count) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_open(dead, path.c_str()) : nullptr;
  if (dumper == nullptr) {
    (void)std::fprintf(stderr, "nfq-replay: cannot write %s: %s\n", path.c_str(),
                       dead != nullptr ? pcap_geterr(dead) : "no pcap handle");
    return 1;
  }
  std::vector<std::uint8_t> frame(14, 0x02);
  frame[12] = 0x08;
  frame[13] = 0x00;
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto ip = Packet64(n);
    frame.resize(14);
    frame.insert(frame.end(), ip.begin(), ip.end());
    pcap_pkthdr header{};
    header.ts.tv_sec = 1'700'000'000 + n / 1'000'000;
    header.ts.tv_usec = static_cast<long>(n % 1'000'000);
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return 0;
}

int MakeRecording(const std::string& path, std::uint32_t count) {
  auto writer = netfilter::detail::PcapngWriter::Create(path);
  if (!writer) {
    (void)std::fprintf(stderr, "nfq-replay: %s\n", writer.error().text().c_str());
    return 1;
  }
  const netfilter::RecordedVerdict accepted = netfilter::RecordedVerdict::Of(netfilter::Decision::Accept());
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto ip = Packet64(n);
    netfilter::detail::CaptureRecord record;
    record.bytes = ip;
    record.original_length = static_cast<std::uint32_t>(ip.size());
    record.timestamp_ns = 1'700'000'000'000'000'000ULL + std::uint64_t{n} * 1000;
    record.in_interface = "eth0";
    record.hook = netfilter::Hook::kLocalIn;
    record.hw_protocol = 0x0800;
    record.id = n + 1;
    record.verdict = accepted;
    writer->Append(record);
  }
  if (auto closed = writer->Close(); !closed) {
    (void)std::fprintf(stderr, "nfq-replay: %s\n", closed.error().text().c_str());
    return 1;
  }
  return 0;
}

/// The filter a user writes first, over the replay: every packet accepted as it comes.
int Run(const std::string& path) {
  auto replay = netfilter::Queue::Replay(path);
  if (!replay) {
    (void)std::fprintf(stderr, "nfq-replay: %s\n", replay.error().text().c_str());
    return 1;
  }
  std::uint64_t packets = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto packet = replay->Receive();
    if (!packet) {
      if (packet.error().code() == ENODATA) {
        break;
      }
      (void)std::fprintf(stderr, "nfq-replay: %s\n", packet.error().text().c_str());
      return 1;
    }
    (void)packet->Accept();
    ++packets;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)std::printf("packets=%llu seconds=%.6f pps=%.0f\n", static_cast<unsigned long long>(packets), seconds,
                    seconds > 0 ? static_cast<double>(packets) / seconds : 0.0);
  return 0;
}

int Usage() {
  (void)std::fputs("usage: nfq-replay make pcap|recording FILE COUNT\n       nfq-replay run FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make" && (args[1] == "pcap" || args[1] == "recording")) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(std::string(args[3]).c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || count == 0 || count > 100'000'000) {
      return Usage();
    }
    const std::string path(args[2]);
    return args[1] == "pcap" ? MakePcap(path, static_cast<std::uint32_t>(count))
                             : MakeRecording(path, static_cast<std::uint32_t>(count));
  }
  if (args.size() == 2 && args[0] == "run") {
    return Run(std::string(args[1]));
  }
  return Usage();
}
