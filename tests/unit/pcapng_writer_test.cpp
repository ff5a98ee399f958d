/*
 * Checks the pcapng writer by writing records into a scratch file and reading it back by three
 * routes: libpcap, the project's own reader, and the parser of per-packet notes. A table of owned
 * records feeds the first three tests through one helper, which appends them all, closes the
 * writer and checks its counters against the file. The later tests drive the writer directly to
 * pin down when its buffer reaches the file, how a full disk or a failed create is reported, and
 * what a move does. Errors of a write show up at a flush or a close, so the tests look for them
 * there and in the count of lost records.
 */
#include "netfilter/capture/pcapng_writer.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "netfilter/capture/pcapng_notes.h"
#include "tests/support/captures.h"

namespace {

using netfilter::Hook;
using netfilter::RejectWith;
using netfilter::detail::CaptureRecord;
using netfilter::detail::Direction;
using netfilter::detail::DirectionOf;
using netfilter::detail::PcapngNotes;
using netfilter::detail::PcapngWriter;
using netfilter::detail::RecordedVerdict;
using testsupport::CaptureBytes;
using testsupport::ReadBack;
using testsupport::ScratchDir;

/// A record that owns what it views, so that a table of them can be kept.
struct Owned {
  // Every field has a default so that a table row can name just those it is about. Designated
  // initializers must follow declaration order, so reordering these fields breaks the rows below.
  CaptureBytes bytes{};
  // Zero stands for a packet that was not cut: the tests then expect the length of `bytes` to be
  // read back.
  std::uint32_t original_length = 0;
  std::uint64_t timestamp_ns = 0;
  std::string in{};
  std::string out{};
  std::string phys_in{};
  std::string phys_out{};
  std::uint32_t mark = 0;
  Hook hook = Hook::kLocalIn;
  std::uint16_t hw_protocol = 0x0800;
  std::uint16_t queue = 0;
  std::uint32_t id = 1;
  std::optional<RecordedVerdict> verdict{};

  // The result refers to this object's data, so the object must outlive its use; the tests pass it
  // straight to Append.
  [[nodiscard]] CaptureRecord View() const {
    return {.bytes = bytes,
            .original_length = original_length,
            .timestamp_ns = timestamp_ns,
            .in_interface = in,
            .out_interface = out,
            .phys_in_interface = phys_in,
            .phys_out_interface = phys_out,
            .mark = mark,
            .hook = hook,
            .hw_protocol = hw_protocol,
            .queue = queue,
            .id = id,
            .verdict = verdict};
  }
};

/// An IPv4 UDP packet of `size` bytes (at least 28), its bytes after the headers counting up from `seed`.
CaptureBytes Ipv4(std::size_t size, std::uint8_t seed = 0) {
  // Bytes 2 and 3 hold the total length, high byte first: a size of 1400 gives 0x05, 0x78. The
  // checksums and the UDP length stay zero, as the tests compare bytes and need no valid packet.
  CaptureBytes bytes = {0x45,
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
                        2,
                        0x9c,
                        0x40,
                        0,
                        53,
                        0,
                        0,
                        0,
                        0};
  // `i` starts at 28, so with seed 9 the first byte after the headers is 37; the cast wraps the
  // count at 256. A size under 28 would add nothing and still return 28 bytes.
  for (std::size_t i = bytes.size(); i < size; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(seed + i));
  }
  return bytes;
}

CaptureBytes Ipv6(std::size_t size) {
  // Just the first 8 bytes are a real header, with a payload length of 0 whatever the size; the
  // rest keeps the filler 0xAB. `size` must be at least 8 or the copy runs past the end.
  const std::array<std::uint8_t, 8> header = {0x60, 0, 0, 0, 0, 0, 17, 64};
  CaptureBytes bytes(size, 0xAB);
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}

RecordedVerdict Verdict(std::uint32_t word) {
  RecordedVerdict verdict;
  verdict.verdict = word;
  return verdict;
}

/// Records of every kind the queue makes, with every field set somewhere.
std::vector<Owned> Records() {
  RecordedVerdict rejected = Verdict(0);
  rejected.reject = RejectWith::kHostUnreachable;
  // The word is 0x28003, with bits set in both 16-bit halves, so keeping just the low half would
  // show up when the verdict is compared.
  RecordedVerdict full = Verdict(3 | (2U << 16U) | 0x8000U);
  full.mark = 7;
  full.conn_mark = 0x10;
  full.payload_replaced = true;
  full.after_close = true;
  RecordedVerdict released = Verdict(0);
  released.release = true;
  std::vector<Owned> records;
  // This time stamp and the next differ by a single nanosecond, so rounding to microseconds
  // anywhere on the way would be noticed.
  records.push_back(
      {.bytes = Ipv4(28), .timestamp_ns = 1'766'331'000'123'456'789, .in = "eth0", .verdict = Verdict(1)});
  records.push_back({.bytes = Ipv6(60),
                     .timestamp_ns = 1'766'331'000'123'456'790,
                     .out = "eth1",
                     .hook = Hook::kLocalOut,
                     .hw_protocol = 0x86DD,
                     .id = 2,
                     .verdict = Verdict(0)});
  // Cut by the copy range: 40 of 1500 bytes.
  records.push_back({.bytes = Ipv4(40, 3),
                     .original_length = 1500,
                     .timestamp_ns = 1'766'331'001'000'000'000,
                     .in = "eth0",
                     .out = "eth1",
                     .mark = 0xFFFFFFFF,
                     .hook = Hook::kForward,
                     .queue = 65535,
                     .id = 0xFFFFFFFF,
                     .verdict = rejected});
  // No interface: on the queue's own.
  records.push_back({.bytes = Ipv4(1400, 9), .hook = Hook::kPostRouting, .queue = 3, .id = 4, .verdict = full});
  // The explicit length, 14, must match the characters of the literal, counting each escape as
  // one. The name mixes a quote, a newline, a control byte and a byte that is not ASCII.
  records.push_back({.bytes = Ipv4(29),
                     .timestamp_ns = 1,
                     .in = std::string("we\"ird\n\x01\xff name", 14),
                     .phys_in = "swp1",
                     .phys_out = "swp2",
                     .hook = Hook::kPreRouting,
                     .id = 5,
                     .verdict = released});
  // No verdict; the largest time stamp.
  records.push_back({.bytes = Ipv4(33), .timestamp_ns = ~std::uint64_t{0}, .in = "eth0", .id = 6});
  return records;
}

// Counts just what has reached the file, not what a writer still buffers. If stat fails the test
// is marked failed and the zeroed struct gives 0.
std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_size);
}

CaptureBytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses EXPECT and not ASSERT because a fatal assertion needs a function that returns void.
std::string WriteAll(const ScratchDir& dir, const std::vector<Owned>& records) {
  const std::string path = dir.path("recording.pcapng");
  auto writer = PcapngWriter::Create(path);
  EXPECT_TRUE(writer) << writer.error().text();
  for (const Owned& record : records) {
    writer->Append(record.View());
  }
  const auto closed = writer->Close();
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(writer->stats().appended, records.size());
  EXPECT_EQ(writer->stats().lost, 0U);
  // Compared after Close, since before it part of the output may still be in the buffer.
  EXPECT_EQ(writer->stats().bytes_written, FileSize(path));
  return path;
}

// The file is what libpcap reads: raw IP, each packet's bytes, lengths and time stamp as written.
TEST(PcapngWriterTest, LibpcapReadsWhatItWrites) {
  const ScratchDir dir;
  const std::vector<Owned> records = Records();
  const std::string path = WriteAll(dir, records);
  std::array<char, PCAP_ERRBUF_SIZE> why{};
  // Nanosecond precision has to be asked for: by default libpcap scales time stamps to
  // microseconds and the checks below would fail.
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, why.data());
  ASSERT_NE(pcap, nullptr) << why.data();
  EXPECT_EQ(pcap_datalink(pcap), DLT_RAW);
  for (const Owned& want : records) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    ASSERT_EQ(pcap_next_ex(pcap, &header, &data), 1) << pcap_geterr(pcap);
    // libpcap owns `header` and `data`, and the next read may overwrite them, so they are compared
    // at once.
    EXPECT_EQ(CaptureBytes(data, data + header->caplen), want.bytes);
    // For the cut record the captured length is 40 and this one 1500.
    EXPECT_EQ(header->len, std::max<std::size_t>(want.original_length, want.bytes.size()));
    EXPECT_EQ(static_cast<std::uint64_t>(header->ts.tv_sec), want.timestamp_ns / 1'000'000'000);
    // With the precision asked for above, `tv_usec` holds nanoseconds: the first record splits
    // into 1766331000 s and 123456789 ns.
    EXPECT_EQ(static_cast<std::uint64_t>(header->ts.tv_usec), want.timestamp_ns % 1'000'000'000);
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // This is libpcap's answer at the end of a savefile, so it also proves that no extra packet was
  // written.
  EXPECT_EQ(pcap_next_ex(pcap, &header, &data), PCAP_ERROR_BREAK);
  pcap_close(pcap);
}

// And our reader gives every field back, interface names with odd bytes included.
TEST(PcapngWriterTest, TheReaderGivesBackEveryField) {
  const ScratchDir dir;
  const std::vector<Owned> records = Records();
  const auto read = testsupport::ReadFile(WriteAll(dir, records));
  ASSERT_FALSE(read.error) << read.error->text();
  // Fatal, because the loop indexes both vectors with the same `i`.
  ASSERT_EQ(read.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Owned& want = records[i];
    const ReadBack& got = read.records[i];
    EXPECT_TRUE(got.ours);
    // Frames are numbered from 1.
    EXPECT_EQ(got.frame, i + 1);
    EXPECT_EQ(got.direction, DirectionOf(want.hook));
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.original_length, std::max<std::size_t>(want.original_length, want.bytes.size()));
    EXPECT_EQ(got.timestamp_ns, want.timestamp_ns);
    EXPECT_EQ(got.in_interface, want.in);
    EXPECT_EQ(got.out_interface, want.out);
    EXPECT_EQ(got.phys_in_interface, want.phys_in);
    EXPECT_EQ(got.phys_out_interface, want.phys_out);
    EXPECT_EQ(got.mark, want.mark);
    EXPECT_EQ(got.hook, want.hook);
    EXPECT_EQ(got.hw_protocol, want.hw_protocol);
    EXPECT_EQ(got.queue, want.queue);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.verdict, want.verdict);
  }
  EXPECT_EQ(read.stats.unreadable_comments, 0U);
}

// One interface block per name, the first time it is met; each packet on its
// in interface, else its out interface, else its queue's; its direction from its hook.
TEST(PcapngWriterTest, PutsEachPacketOnItsInterface) {
  const ScratchDir dir;
  const std::vector<Owned> records = Records();
  const CaptureBytes file = FileBytes(WriteAll(dir, records));
  PcapngNotes notes;
  notes.Feed(file);
  ASSERT_TRUE(notes.pcapng());
  ASSERT_EQ(notes.failure(), "");
  // One row per entry of Records(), in its order. Numbers are given at first sight: eth0 gets 0,
  // eth1 gets 1, and the sixth record goes back to 0. The third has both interfaces and lands on
  // its in interface.
  const std::vector<std::pair<std::uint32_t, std::string>> want = {{0, "eth0"},     {1, "eth1"},        {0, "eth0"},
                                                                   {2, "nfqueue3"}, {3, records[4].in}, {0, "eth0"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto* note = notes.Next();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->interface, want[i].first);
    EXPECT_EQ(notes.InterfaceName(*note), want[i].second);
    EXPECT_EQ(note->direction, DirectionOf(records[i].hook));
    // Type 6 is pcapng's Enhanced Packet Block.
    EXPECT_EQ(note->block_type, 6U);
  }
  EXPECT_EQ(notes.Next(), nullptr);
}

// Nothing reaches the file until Flush, Close or a full buffer.
TEST(PcapngWriterTest, WritesOnlyWhenFlushedClosedOrFull) {
  const ScratchDir dir;
  const std::string path = dir.path("buffered.pcapng");
  auto writer = PcapngWriter::Create(path);
  ASSERT_TRUE(writer) << writer.error().text();
  const Owned small{.bytes = Ipv4(64), .in = "lo", .verdict = Verdict(1)};
  for (int i = 0; i < 100; ++i) {
    writer->Append(small.View());
  }
  // Not even the file's opening blocks are written by Create.
  EXPECT_EQ(FileSize(path), 0U);
  ASSERT_TRUE(writer->Flush());
  const std::uint64_t flushed = FileSize(path);
  EXPECT_GT(flushed, 100U * 64U);
  // A flush with nothing new must succeed and add no bytes.
  ASSERT_TRUE(writer->Flush());
  EXPECT_EQ(FileSize(path), flushed);

  const Owned large{.bytes = Ipv4(1500), .in = "lo", .verdict = Verdict(1)};
  std::size_t appended = 0;
  while (FileSize(path) == flushed) {
    // Bounds the loop at two buffers' worth of packet bytes, so a writer that never writes out
    // fails here and does not hang.
    ASSERT_LT(appended * 1500, 2 * PcapngWriter::kWriteOutSize) << "the buffer is never written out";
    writer->Append(large.View());
    ++appended;
  }
  // Only packet bytes are counted, while block headers and notes fill the buffer too; the tenth
  // left over allows for them.
  EXPECT_GE(appended * 1500, PcapngWriter::kWriteOutSize * 9 / 10);
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(testsupport::ReadFile(path).records.size(), 100 + appended);
}

// A full disk is an error at the next flush and at close, never a crash; what comes after is dropped.
TEST(PcapngWriterTest, AFullDiskIsAnErrorTheCallerSees) {
  // /dev/full opens normally but refuses each write with ENOSPC, so Create succeeds and the error
  // comes later.
  auto writer = PcapngWriter::Create("/dev/full");
  ASSERT_TRUE(writer) << writer.error().text();
  const Owned record{.bytes = Ipv4(1500), .in = "eth0", .verdict = Verdict(0)};
  writer->Append(record.View());
  const auto flushed = writer->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().code(), ENOSPC);
  EXPECT_EQ(flushed.error().step(), "write capture \"/dev/full\"");
  EXPECT_EQ(flushed.error().text(), "write capture \"/dev/full\": no space left on device");
  EXPECT_EQ(writer->stats().lost, 1U);

  // Enough to fill the buffer many times over: each is dropped, none written.
  for (std::size_t i = 0; i < 4 * PcapngWriter::kWriteOutSize / 1500; ++i) {
    writer->Append(record.View());
  }
  EXPECT_EQ(writer->stats().lost, writer->stats().appended);
  EXPECT_EQ(writer->stats().bytes_written, 0U);
  // The first error sticks: later flushes and the first Close report it again.
  EXPECT_EQ(writer->Flush().error().code(), ENOSPC);
  const auto closed = writer->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), ENOSPC);
  // Once closed, the writer answers EBADF and no longer the old disk error.
  EXPECT_EQ(writer->Close().error().code(), EBADF);
  EXPECT_EQ(writer->Flush().error().code(), EBADF);
}

// The buffer filling up on a full disk fails inside Append, and the next Flush says so.
TEST(PcapngWriterTest, AFullDiskMetByAFullBufferIsSeenAtTheNextFlush) {
  auto writer = PcapngWriter::Create("/dev/full");
  ASSERT_TRUE(writer) << writer.error().text();
  const Owned record{.bytes = Ipv4(1500), .in = "eth0", .verdict = Verdict(1)};
  for (std::size_t i = 0; i < 2 * PcapngWriter::kWriteOutSize / 1500; ++i) {
    writer->Append(record.View());
  }
  // Checked before any Flush, so the loss can only have happened inside Append.
  EXPECT_GT(writer->stats().lost, 0U);
  EXPECT_EQ(writer->Flush().error().code(), ENOSPC);
}

TEST(PcapngWriterTest, ACreateThatFailsNamesTheFileQuoted) {
  const ScratchDir dir;
  // The directory `missing` is never made, which is what causes ENOENT.
  const std::string path = dir.path("missing/a\"b\nc\xff.pcapng");
  const auto writer = PcapngWriter::Create(path);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code(), ENOENT);
  std::string want = "create capture \"";
  // The quote, the newline and the 0xff byte are expected as \x22, \x0a and \xff, so the name
  // cannot end its own quotes or break the line.
  want += dir.path("missing/a\\x22b\\x0ac\\xff.pcapng");
  want += "\": no such file or directory";
  EXPECT_EQ(writer.error().text(), want);
}

// A writer moved keeps its file and buffer; the one moved from writes nothing when it goes.
TEST(PcapngWriterTest, AMovedWriterKeepsItsRecords) {
  const ScratchDir dir;
  const std::string path = dir.path("moved.pcapng");
  auto created = PcapngWriter::Create(path);
  ASSERT_TRUE(created);
  const Owned record{.bytes = Ipv4(64), .in = "eth0", .verdict = Verdict(1)};
  created->Append(record.View());
  {
    PcapngWriter moved = std::move(*created);
    moved.Append(record.View());
  }
  // No Close was called: leaving the scope destroyed the new writer, and that wrote out both
  // records, the one appended before the move and the one after.
  EXPECT_EQ(testsupport::ReadFile(path).records.size(), 2U);
}

}  // namespace
