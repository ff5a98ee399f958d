// Captures made on this machine, read back: tcpdump's own framings of real
// loopback traffic (Ethernet on lo, Linux cooked v1 and v2 on any), and the
// framings tcpdump cannot make here, which libpcap's pcap_dump makes of the
// same packets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "netfilter/capture/record.h"
#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/support/captures.h"
#include "tests/support/subprocess.h"

namespace {

using netfilter::detail::Direction;
using testsupport::CaptureBytes;
using testsupport::NetnsTest;
using testsupport::ReadBack;

const char* const kTcpdump = "/usr/bin/tcpdump";
constexpr std::uint16_t kPort = 5000;
/// Datagrams sent of each family.
constexpr int kEach = 3;

std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string Payload(int family, int n) {
  return (family == AF_INET ? "capture v4 " : "capture v6 ") + std::to_string(n);
}

/// Sends kEach datagrams of each family to kPort on loopback, IPv4 and IPv6 in turn.
void SendDatagrams() {
  for (int n = 0; n < kEach; ++n) {
    for (const int family : {AF_INET, AF_INET6}) {
      const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      const std::string payload = Payload(family, n);
      sockaddr_storage to{};
      socklen_t length = 0;
      if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(to);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(kPort);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
      } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(kPort);
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
      }
      EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
                static_cast<ssize_t>(payload.size()));
      close(fd);
    }
  }
}

/// Checks that `got` holds the datagrams SendDatagrams sent, in order, from their IP header on.
void ExpectTheDatagrams(const std::vector<ReadBack>& got, std::uint64_t from, std::uint64_t to) {
  ASSERT_EQ(got.size(), 2U * kEach);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const ReadBack& record = got[i];
    const int family = i % 2 == 0 ? AF_INET : AF_INET6;
    const std::size_t header = family == AF_INET ? 20 : 40;
    ASSERT_GT(record.bytes.size(), header + 8);
    EXPECT_EQ(record.bytes[0] >> 4U, family == AF_INET ? 4 : 6);
    EXPECT_EQ(record.hw_protocol, family == AF_INET ? 0x0800 : 0x86DD);
    EXPECT_EQ((record.bytes[header + 2] << 8U) | record.bytes[header + 3], kPort);
    EXPECT_EQ(std::string(record.bytes.begin() + static_cast<std::ptrdiff_t>(header + 8), record.bytes.end()),
              Payload(family, static_cast<int>(i / 2)));
    EXPECT_EQ(record.original_length, record.bytes.size());
    // tcpdump writes microseconds.
    EXPECT_GE(record.timestamp_ns + 1000, from);
    EXPECT_LE(record.timestamp_ns, to);
    EXPECT_FALSE(record.ours);
  }
}

/// tcpdump's capture, with `options`, of the datagrams SendDatagrams sends.
std::string Capture(const testsupport::ScratchDir& dir, const std::vector<std::string>& options) {
  const std::string path = dir.path("tcpdump.pcap");
  std::vector<std::string> argv = {kTcpdump, "-n", "-U", "-Z", "root", "-w", path, "-c", std::to_string(2 * kEach)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"udp", "port", std::to_string(kPort)});
  testsupport::Child tcpdump(argv);
  EXPECT_TRUE(tcpdump.WaitForError("listening on", std::chrono::seconds(10)));
  SendDatagrams();
  const testsupport::Outcome outcome = tcpdump.Wait(std::chrono::seconds(10));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  return path;
}

/// What a filter sees of the capture at `path` through Queue::Replay: each packet's bytes, answered as it comes.
std::vector<CaptureBytes> Replayed(const std::string& path) {
  std::vector<CaptureBytes> seen;
  auto replay = netfilter::Queue::Replay(path);
  EXPECT_TRUE(replay) << replay.error().text();
  while (replay) {
    auto next = replay->TryReceive();
    if (!next) {
      EXPECT_EQ(next.error().code(), ENODATA) << next.error().text();
      break;
    }
    seen.emplace_back((*next)->payload().begin(), (*next)->payload().end());
    EXPECT_TRUE((*next)->Drop());
  }
  return seen;
}

/// The bytes of each of `records`.
std::vector<CaptureBytes> BytesOf(const std::vector<ReadBack>& records) {
  std::vector<CaptureBytes> bytes;
  for (const ReadBack& record : records) {
    bytes.push_back(record.bytes);
  }
  return bytes;
}

struct TcpdumpCase {
  std::string name;
  std::vector<std::string> options;
  int link_type;
  /// Whether the framing says which way a packet went (Linux cooked's packet type).
  bool direction;
};

TEST_F(NetnsTest, CaptureReaderReadsWhatTcpdumpWrites) {
  if (!std::filesystem::exists(kTcpdump)) {
    GTEST_SKIP() << kTcpdump << " is not installed (scripts/install-deps.sh test installs it)";
  }
  const std::vector<TcpdumpCase> cases = {
      {"Ethernet, on lo", {"-i", "lo"}, DLT_EN10MB, false},
      // tcpdump's default on any is v2 here.
      {"Linux cooked v1, on any", {"-i", "any", "-y", "LINUX_SLL"}, DLT_LINUX_SLL, true},
      {"Linux cooked v2, on any", {"-i", "any", "-y", "LINUX_SLL2"}, DLT_LINUX_SLL2, true},
  };
  const testsupport::ScratchDir dir;
  for (const TcpdumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t from = Now();
    const std::string path = Capture(dir, c.options);
    auto reader = netfilter::detail::CaptureReader::Open(path);
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->link_type(), c.link_type);
    const auto read = testsupport::ReadAll(*reader);
    ASSERT_FALSE(read.error) << read.error->text();
    ExpectTheDatagrams(read.records, from, Now());
    for (const ReadBack& record : read.records) {
      EXPECT_EQ(record.direction != Direction::kUnknown, c.direction);
    }
    EXPECT_EQ(Replayed(path), BytesOf(read.records));
  }
}

struct FramingCase {
  std::string name;
  int link_type;
  /// The link-layer header before an IPv4 packet, and before an IPv6 one.
  CaptureBytes v4;
  CaptureBytes v6;
  /// Which families the link type holds.
  bool ipv4 = true;
  bool ipv6 = true;
};

// The framings tcpdump makes nowhere on this machine, made by libpcap's pcap_dump of real packets.
TEST_F(NetnsTest, CaptureReaderReadsTheOtherFramingsOfRealPackets) {
  if (!std::filesystem::exists(kTcpdump)) {
    GTEST_SKIP() << kTcpdump << " is not installed (scripts/install-deps.sh test installs it)";
  }
  const testsupport::ScratchDir dir;
  const std::uint64_t from = Now();
  const auto captured = testsupport::ReadFile(Capture(dir, {"-i", "lo"}));
  ASSERT_FALSE(captured.error) << captured.error->text();
  ExpectTheDatagrams(captured.records, from, Now());

  const std::vector<FramingCase> cases = {
      {"raw ip", DLT_RAW, {}, {}},
      {"ipv4", DLT_IPV4, {}, {}, true, false},
      {"ipv6", DLT_IPV6, {}, {}, false, true},
      {"bsd loopback, little-endian (Linux's AF_INET6 is no BSD's)", DLT_NULL, {2, 0, 0, 0}, {28, 0, 0, 0}},
      {"bsd loopback, big-endian", DLT_NULL, {0, 0, 0, 2}, {0, 0, 0, 30}},
      {"openbsd loopback", DLT_LOOP, {0, 0, 0, 2}, {0, 0, 0, 24}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testsupport::DumpFrame> frames;
    std::vector<ReadBack> want;
    for (const ReadBack& record : captured.records) {
      const bool v4 = record.hw_protocol == 0x0800;
      if (v4 ? !c.ipv4 : !c.ipv6) {
        continue;
      }
      CaptureBytes frame = v4 ? c.v4 : c.v6;
      frame.insert(frame.end(), record.bytes.begin(), record.bytes.end());
      frames.push_back({.timestamp_ns = record.timestamp_ns, .data = frame});
      want.push_back(record);
    }
    const std::string path = dir.path("framed.pcap");
    testsupport::DumpWithLibpcap(path, c.link_type, frames);
    const auto read = testsupport::ReadFile(path);
    ASSERT_FALSE(read.error) << read.error->text();
    ASSERT_EQ(read.records.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(read.records[i].bytes, want[i].bytes);
      EXPECT_EQ(read.records[i].hw_protocol, want[i].hw_protocol);
      EXPECT_EQ(read.records[i].timestamp_ns, want[i].timestamp_ns);
    }
    EXPECT_EQ(Replayed(path), BytesOf(want));
  }
}

}  // namespace
