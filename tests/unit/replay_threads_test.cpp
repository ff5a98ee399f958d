// A replay and threads: its packets answered on another thread than the one
// that receives them, with the replay recording, while the receiving thread
// meets the file's interfaces one after the other.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/capture/pcapng_writer.h"
#include "netfilter/queue.h"
#include "tests/support/captures.h"

namespace {

using netfilter::Packet;
using netfilter::Queue;
using netfilter::detail::CaptureRecord;
using netfilter::detail::PcapngWriter;

constexpr std::uint32_t kPackets = 400;

/// The interface packet `n` came in on: a new one for every other packet.
std::string InterfaceOf(std::uint32_t n) { return "if" + std::to_string(n / 2); }

// The verdicts' thread names each packet's interface for the recording as
// the receiving thread learns new ones from the file: each record names the
// interface its packet came in on.
TEST(ReplayThreadsTest, VerdictsOnAnotherThreadRecordEachPacketsInterface) {
  const testsupport::ScratchDir dir;
  const std::string in = dir.path("in.pcapng");
  {
    auto writer = PcapngWriter::Create(in);
    ASSERT_TRUE(writer) << writer.error().text();
    const testsupport::CaptureBytes bytes = {0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    for (std::uint32_t n = 1; n <= kPackets; ++n) {
      const std::string name = InterfaceOf(n);
      CaptureRecord record;
      record.bytes = bytes;
      record.original_length = static_cast<std::uint32_t>(bytes.size());
      record.in_interface = name;
      record.hook = netfilter::Hook::kLocalIn;
      record.hw_protocol = 0x0800;
      record.id = n;
      writer->Append(record);
    }
    ASSERT_TRUE(writer->Close());
  }
  const std::string out = dir.path("out.pcapng");
  {
    auto replay = Queue::Replay(in);
    ASSERT_TRUE(replay) << replay.error().text();
    ASSERT_TRUE(replay->Record(out));
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Packet> handed;
    bool ended = false;
    std::thread answering([&] {
      for (;;) {
        std::unique_lock held(lock);
        ready.wait(held, [&] { return ended || !handed.empty(); });
        if (handed.empty()) {
          return;
        }
        Packet packet = std::move(handed.front());
        handed.pop_front();
        held.unlock();
        EXPECT_TRUE(packet.Accept());
      }
    });
    for (;;) {
      auto received = replay->Receive();
      if (!received) {
        EXPECT_EQ(received.error().code(), ENODATA) << received.error().text();
        break;
      }
      const std::lock_guard guard(lock);
      handed.push_back(std::move(received).value());
      ready.notify_one();
    }
    {
      const std::lock_guard guard(lock);
      ended = true;
      ready.notify_one();
    }
    answering.join();
  }
  const testsupport::ReadOut read = testsupport::ReadFile(out);
  ASSERT_FALSE(read.error) << read.error->text();
  ASSERT_EQ(read.records.size(), kPackets);
  for (const auto& record : read.records) {
    EXPECT_EQ(record.in_interface, InterfaceOf(record.id)) << record.id;
  }
}

}  // namespace
