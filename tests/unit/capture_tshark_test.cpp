// A recording as its users read it: tshark's comment filter lists its drops.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "netfilter/capture/pcapng_writer.h"
#include "tests/support/captures.h"
#include "tests/support/subprocess.h"

namespace {

using netfilter::Hook;
using netfilter::RejectWith;
using netfilter::detail::CaptureRecord;
using netfilter::detail::PcapngWriter;
using netfilter::detail::RecordedVerdict;

// An absolute path, so the check that tshark is there and the command that runs it mean the same
// program, whatever PATH holds.
const char* const kTshark = "/usr/bin/tshark";

TEST(CaptureTsharkTest, TheCommentFilterListsTheDrops) {
  // A machine without tshark gets a skipped test with the reason, not a failure.
  if (!std::filesystem::exists(kTshark)) {
    GTEST_SKIP() << kTshark << " is not installed (scripts/install-deps.sh test installs it)";
  }
  const testsupport::ScratchDir dir;
  const std::string path = dir.path("verdicts.pcapng");
  // A whole IPv4 packet of 28 bytes, the total length its own header gives: 20 of IP header with
  // protocol 17, then 8 of UDP header, from port 0x9c40 (40000) to 53, with no data.
  const std::vector<std::uint8_t> ip = {0x45, 0, 0,  28, 0, 1, 0x40, 0,    64, 17, 0, 0, 10, 0,
                                        0,    1, 10, 0,  0, 2, 0x9c, 0x40, 0,  53, 0, 8, 0,  0};
  // The low 16 bits of a word are the kernel's verdict: 0 drops, 1 accepts, 3 queues, 4 repeats.
  // For 3 the high 16 bits hold the target queue, so 3 | (1 << 16) sends the packet on to queue 1.
  auto verdict = [](std::uint32_t word, bool release = false) {
    RecordedVerdict recorded;
    recorded.verdict = word;
    recorded.release = release;
    return recorded;
  };
  // A reject is recorded as a drop word with the refusal beside it, so its comment reads
  // "verdict=drop reject=..." and the filter for drops finds it too.
  RecordedVerdict rejected = verdict(0);
  rejected.reject = RejectWith::kPortUnreachable;
  RecordedVerdict marked = verdict(1);
  marked.mark = 7;
  // Frames 2, 4 and 6 are dropped: plainly, by a reject, as the release verdict.
  const std::vector<RecordedVerdict> verdicts = {
      verdict(1), verdict(0), verdict(3 | (1U << 16U)), rejected, marked, verdict(0, true), verdict(4)};
  {
    auto writer = PcapngWriter::Create(path);
    ASSERT_TRUE(writer) << writer.error().text();
    std::uint32_t id = 0;
    for (const RecordedVerdict& recorded : verdicts) {
      // Braced initializers run in the order written, so the time stamp takes `id` before `++id`
      // raises it: the first record has offset 0 and id 1. Ids then run from 1 to 7 and match
      // tshark's frame numbers, which the expectations below rely on.
      writer->Append(CaptureRecord{.bytes = ip,
                                   .original_length = 28,
                                   .timestamp_ns = 1'766'331'000'000'000'000U + id,
                                   .in_interface = "eth0",
                                   .out_interface = {},
                                   .phys_in_interface = {},
                                   .phys_out_interface = {},
                                   .mark = 0,
                                   .hook = Hook::kLocalIn,
                                   .hw_protocol = 0x0800,
                                   .queue = 0,
                                   .id = ++id,
                                   .verdict = recorded});
    }
    // Closing is checked before tshark opens the file, so a failed write shows here and not as a
    // puzzling list of frames.
    ASSERT_TRUE(writer->Close());
  }
  // A home of the test's own: tshark reads (and writes) its settings there, not in the user's.
  const std::vector<std::string> tshark = {"/usr/bin/env",
                                           "HOME=" + dir.path(""),
                                           "XDG_CONFIG_HOME=" + dir.path(""),
                                           "WIRESHARK_CONFIG_DIR=" + dir.path(""),
                                           kTshark,
                                           "-r",
                                           path};
  // Each run starts from a fresh copy of the common arguments, so one run's filter does not reach
  // the next.
  auto run = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = tshark;
    argv.insert(argv.end(), options.begin(), options.end());
    return testsupport::Run(argv);
  };
  // The inner quotes belong to the filter's own syntax, where they mark a string.
  const auto listed = run({"-Y", "frame.comment contains \"drop\"", "-T", "fields", "-e", "frame.number"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "2\n4\n6\n");
  // And what a person reading it sees.
  const auto shown =
      run({"-Y", "frame.number == 4", "-T", "fields", "-e", "frame.comment", "-e", "frame.interface_name"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // tshark puts a tab between fields: the comment comes first, then the interface name, which is
  // read from the file's interface description and not from the comment.
  EXPECT_EQ(shown.out,
            "nfqueue/1 verdict=drop reject=port-unreachable queue=0 id=4 hook=input mark=0x0 hw-protocol=0x0800 "
            "in=eth0\teth0\n");
}

}  // namespace
