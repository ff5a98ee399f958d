// Held verdicts and threads, through the fake library: verdicts held back on
// the receiving thread while other threads answer the rest of its packets.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"
#include "tests/unit/held_verdicts.h"

namespace {

using netfilter::Packet;
using testsupport::FakeVerdict;
using Sends = std::vector<std::vector<FakeVerdict>>;
using heldtest::World;

/// What the kernel would make of the sends: each id answered exactly once,
/// a batch message answering every one still owed up to its id.
std::string Judge(const Sends& sends, std::uint32_t count) {
  std::set<std::uint32_t> owed;
  for (std::uint32_t id = 1; id <= count; ++id) {
    owed.insert(id);
  }
  for (const auto& send : sends) {
    for (const FakeVerdict& verdict : send) {
      if (verdict.batch) {
        owed.erase(owed.begin(), owed.upper_bound(verdict.id));
      } else if (owed.erase(verdict.id) == 0) {
        return "packet " + std::to_string(verdict.id) + " answered twice";
      }
    }
  }
  return owed.empty() ? "" : std::to_string(owed.size()) + " packets never answered";
}

}  // namespace

// Verdicts held on the receiving thread while other threads answer the rest
// of its packets and the receiving thread goes on: each packet answered once.
TEST(HeldVerdictsThreadsTest, HeldAndImmediateVerdictsFromSeveralThreads) {
  World w;
  constexpr std::uint32_t kPackets = 96;
  w.Deliver(kPackets);
  std::vector<Packet> mine;
  std::vector<std::vector<Packet>> theirs(3);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    auto got = w.queue->TryReceive();
    ASSERT_TRUE(got && *got);
    if (i % 2 == 0) {
      mine.push_back(std::move(**got));
    } else {
      theirs[i / 2 % 3].push_back(std::move(**got));
    }
  }
  std::vector<std::thread> threads;
  for (auto& part : theirs) {
    threads.emplace_back([&part] {
      for (std::size_t i = 0; i < part.size(); ++i) {
        EXPECT_TRUE(i % 2 == 0 ? part[i].Accept() : part[i].Drop());
      }
    });
  }
  for (Packet& packet : mine) {
    EXPECT_TRUE(packet.Accept());
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(w.queue->Flush());
  EXPECT_EQ(Judge(w.fake.Sends(), kPackets), "");
  EXPECT_EQ(w.fake.Misuses(), std::vector<std::string>{});
}
