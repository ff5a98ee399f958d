// A capture file as a queue, with no kernel: a recording replays with every
// field it recorded and the verdict it gave each packet; a foreign capture
// with what it holds; a replay's verdicts, rejects and releases included,
// are recorded instead of sent; the end of the file, a broken file and a
// recording that cannot be written are errors the consumer sees.

#include <poll.h>

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netfilter/capture/pcapng_writer.h"
#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/support/captures.h"

namespace {

using netfilter::Decision;
using netfilter::Hook;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::RecordedVerdict;
using netfilter::RejectWith;
using netfilter::Wait;
using netfilter::detail::CaptureRecord;
using netfilter::detail::PcapngWriter;
using testsupport::CaptureBytes;
using testsupport::ScratchDir;

/// An IPv4 UDP packet from 10.0.0.1 to 10.0.0.2 with `data` bytes after its headers, each `fill`.
CaptureBytes Ipv4(std::uint8_t fill, std::size_t data = 8) {
  constexpr std::array<std::uint8_t, 28> kHeaders = {0x45, 0, 0,  0, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0,
                                                     0,    1, 10, 0, 0, 2, 0,    7, 0,  9,  0, 0, 0,  0};
  // Made whole first and written over: g++ -O3 takes a resize after the headers for a copy out of bounds.
  CaptureBytes bytes(28 + data, fill);
  std::copy(kHeaders.begin(), kHeaders.end(), bytes.begin());
  const auto put16 = [&bytes](std::size_t at, std::size_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8U);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
  };
  put16(2, bytes.size());
  put16(24, 8 + data);
  return bytes;
}

/// A verdict as a recording holds it.
RecordedVerdict Was(const Decision& decision) { return RecordedVerdict::Of(decision); }

/// One recorded packet, owning what its record views.
struct Recorded {
  CaptureBytes bytes;
  std::string in;
  std::string out;
  std::uint32_t mark = 0;
  Hook hook = Hook::kLocalIn;
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::uint64_t timestamp_ns = 0;
  std::optional<RecordedVerdict> verdict;
};

/// Writes `packets` as a recording at `path`, as Queue::Record would.
void WriteRecording(const std::string& path, const std::vector<Recorded>& packets) {
  auto writer = PcapngWriter::Create(path);
  ASSERT_TRUE(writer) << writer.error().text();
  for (const Recorded& packet : packets) {
    CaptureRecord record;
    record.bytes = packet.bytes;
    record.original_length = static_cast<std::uint32_t>(packet.bytes.size());
    record.timestamp_ns = packet.timestamp_ns;
    record.in_interface = packet.in;
    record.out_interface = packet.out;
    record.mark = packet.mark;
    record.hook = packet.hook;
    record.hw_protocol = 0x0800;
    record.queue = packet.queue;
    record.id = packet.id;
    record.verdict = packet.verdict;
    writer->Append(record);
  }
  ASSERT_TRUE(writer->Close());
}

Queue MustReplay(const std::string& path) {
  auto replay = Queue::Replay(path);
  if (!replay) {
    ADD_FAILURE() << replay.error().text();
    std::abort();
  }
  return std::move(replay).value();
}

Packet MustReceive(Queue& queue) {
  auto got = queue.TryReceive();
  if (!got || !*got) {
    ADD_FAILURE() << (got ? "nothing there" : got.error().text());
    std::abort();
  }
  return std::move(**got);
}

const std::vector<Recorded> kRecording = {
    {Ipv4(1), "eth0", "", 7, Hook::kLocalIn, 3, 41, 1'700'000'000'123'456'789, Was(Decision::Accept().WithMark(9))},
    {Ipv4(2), "", "wg\n0", 0, Hook::kLocalOut, 3, 42, 1'700'000'001'000'000'000,
     Was(Decision::Reject(RejectWith::kTcpReset))},
    {Ipv4(3), "eth0", "eth1", 0, Hook::kForward, 4, 43, 1'700'000'002'000'000'000, std::nullopt},
};

// Every field of a recording comes back on its packet: the bytes, time stamp,
// mark, hook, queue, id, interfaces (by the replay's own indices, which it
// names), and the verdict it was given.
TEST(ReplayTest, ARecordingReplaysWithEveryFieldItRecorded) {
  const ScratchDir dir;
  const std::string path = dir.path("in.pcapng");
  WriteRecording(path, kRecording);
  Queue replay = MustReplay(path);
  EXPECT_EQ(replay.number(), 0);
  for (const Recorded& want : kRecording) {
    Packet packet = MustReceive(replay);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.payload().begin(), packet.payload().end()), want.bytes);
    EXPECT_EQ(packet.id(), want.id);
    EXPECT_EQ(packet.queue(), want.queue);
    const auto& meta = packet.metadata();
    EXPECT_EQ(meta.mark, want.mark);
    EXPECT_EQ(meta.hook, want.hook);
    EXPECT_EQ(meta.hw_protocol, 0x0800);
    ASSERT_TRUE(meta.timestamp);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(meta.timestamp->time_since_epoch()).count(),
              static_cast<std::int64_t>(want.timestamp_ns));
    const auto name = [&replay](std::uint32_t index) {
      return index == 0 ? std::string() : replay.InterfaceName(index).value_or("?");
    };
    EXPECT_EQ(name(meta.in_interface), want.in);
    EXPECT_EQ(name(meta.out_interface), want.out);
    EXPECT_EQ(packet.recorded(), want.verdict);
    EXPECT_TRUE(packet.Accept());
  }
  EXPECT_EQ(replay.InterfaceName(99).error().code(), ENODEV);
  // The end is there at once, and stays: an event loop on fd() is woken to learn it.
  pollfd watched{replay.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&watched, 1, 0), 1);
  for (int i = 0; i < 2; ++i) {
    const auto end = replay.Receive();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code(), ENODATA);
    EXPECT_EQ(end.error().text(),
              "replay \"" + path + "\": " + netfilter::ErrnoText(ENODATA) + " (the capture ends here)");
  }
  EXPECT_EQ(replay.stats().received, kRecording.size());
}

// A capture that tcpdump or Wireshark made gives its IP packets with what the
// file holds: no verdict, the EtherType of the frame, and the frames that are
// not IP skipped and counted as ignored.
TEST(ReplayTest, AForeignCaptureGivesWhatItHolds) {
  const ScratchDir dir;
  const std::string path = dir.path("foreign.pcap");
  const CaptureBytes macs(12, 0x02);
  const auto ethernet = [&macs](std::uint16_t type, const CaptureBytes& rest) {
    CaptureBytes frame = macs;
    frame.push_back(static_cast<std::uint8_t>(type >> 8U));
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
  };
  testsupport::DumpWithLibpcap(path, DLT_EN10MB,
                               {{1'000'000'000, ethernet(0x0800, Ipv4(5))},
                                {2'000'000'000, ethernet(0x0806, CaptureBytes(28, 0))},
                                {3'000'000'000, ethernet(0x0800, Ipv4(6))}});
  Queue replay = MustReplay(path);
  std::vector<Packet> packets;
  ASSERT_TRUE(replay.ReceiveBatch(packets, 8, Wait::kDontWait));
  ASSERT_EQ(packets.size(), 2U);
  EXPECT_EQ(std::vector<std::uint8_t>(packets[1].payload().begin(), packets[1].payload().end()), Ipv4(6));
  EXPECT_EQ(packets[1].id(), 3U) << "the frame's number";
  EXPECT_EQ(packets[1].metadata().hw_protocol, 0x0800);
  EXPECT_EQ(packets[1].recorded(), std::nullopt);
  EXPECT_EQ(replay.stats().ignored, 1U);
  EXPECT_TRUE(replay.GiveBatch(packets, Decision::Accept()));
}

// A replay's verdicts go into its recording, not to a kernel: each as it was
// given, the release verdict of a packet let go without one, a reject
// without sockets of its own, a batch.
TEST(ReplayTest, ItsVerdictsAreRecordedInsteadOfSent) {
  const ScratchDir dir;
  const std::string in = dir.path("in.pcapng");
  std::vector<Recorded> five;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    five.push_back({Ipv4(n), "eth0", "", 0, Hook::kLocalIn, 2, n, 1'000'000'000ULL * n, std::nullopt});
  }
  WriteRecording(in, five);
  const std::string out = dir.path("out.pcapng");
  {
    Queue replay = MustReplay(in);
    ASSERT_TRUE(replay.Record(out));
    EXPECT_EQ(replay.Record(dir.path("again.pcapng")).error().code(), EBUSY);
    ASSERT_TRUE(MustReceive(replay).Give(Decision::Drop().WithMark(3)));
    ASSERT_TRUE(MustReceive(replay).Give(Decision::Reject(RejectWith::kPortUnreachable)));
    { const Packet let_go = MustReceive(replay); }
    std::vector<Packet> rest;
    ASSERT_TRUE(replay.ReceiveBatch(rest, 8, Wait::kDontWait));
    ASSERT_TRUE(replay.GiveBatch(rest, Decision::ToQueue(7, true)));
  }
  const testsupport::ReadOut read = testsupport::ReadFile(out);
  ASSERT_FALSE(read.error) << read.error->text();
  ASSERT_EQ(read.records.size(), 5U);
  RecordedVerdict released;
  released.verdict = NF_DROP;
  released.release = true;
  const std::vector<std::optional<RecordedVerdict>> want = {
      Was(Decision::Drop().WithMark(3)), Was(Decision::Reject(RejectWith::kPortUnreachable)), released,
      Was(Decision::ToQueue(7, true)), Was(Decision::ToQueue(7, true))};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(read.records[i].verdict, want[i]) << i;
    EXPECT_EQ(read.records[i].bytes, five[i].bytes) << i;
    EXPECT_EQ(read.records[i].in_interface, "eth0") << i;
    EXPECT_EQ(read.records[i].queue, 2) << i;
    EXPECT_EQ(read.records[i].id, five[i].id) << i;
    EXPECT_EQ(read.records[i].timestamp_ns, five[i].timestamp_ns) << i;
  }
}

// What cannot be read, and where a recording cannot go, is an error naming the file.
TEST(ReplayTest, WhatCannotBeReadOrWrittenIsNamed) {
  const ScratchDir dir;
  const std::string missing = dir.path("missing.pcap");
  const auto none = Queue::Replay(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "open capture \"" + missing + "\": " + netfilter::ErrnoText(ENOENT));

  const std::string path = dir.path("in.pcapng");
  WriteRecording(path, kRecording);
  Queue replay = MustReplay(path);
  const std::string nowhere = dir.path("no/such/dir.pcapng");
  const auto refused = replay.Record(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ENOENT);

  // A disk that is full: the verdict is taken, and Flush says what became of the recording.
  ASSERT_TRUE(replay.Record("/dev/full"));
  ASSERT_TRUE(MustReceive(replay).Accept());
  const auto flushed = replay.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().code(), ENOSPC);
}

// Records that fill the buffer are written out as they come; one that finds the
// disk full is reported by the next receive, once, and the replay goes on.
TEST(ReplayTest, AFullDiskIsToldByTheNextReceiveOnce) {
  const ScratchDir dir;
  const std::string path = dir.path("big.pcapng");
  std::vector<Recorded> many;
  // Enough for more than one write-out of the recording's buffer (PcapngWriter::kWriteOutSize).
  const std::size_t count = 2 * PcapngWriter::kWriteOutSize / 1000 + 10;
  for (std::size_t n = 0; n < count; ++n) {
    many.push_back({Ipv4(static_cast<std::uint8_t>(n), 900), "eth0", "", 0, Hook::kLocalIn, 0,
                    static_cast<std::uint32_t>(n + 1), 0, std::nullopt});
  }
  WriteRecording(path, many);
  Queue replay = MustReplay(path);
  ASSERT_TRUE(replay.Record("/dev/full"));
  std::size_t failures = 0;
  std::size_t answered = 0;
  for (;;) {
    auto got = replay.TryReceive();
    if (!got) {
      if (got.error().code() == ENODATA) {
        break;
      }
      EXPECT_EQ(got.error().code(), ENOSPC) << got.error().text();
      ++failures;
      continue;
    }
    ASSERT_TRUE(*got);
    ASSERT_TRUE((*got)->Accept());
    ++answered;
  }
  EXPECT_EQ(failures, 1U);
  EXPECT_EQ(answered, count);
}

}  // namespace
