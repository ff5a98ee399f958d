#pragma once

// What the pull queue's cases through the fake share: a queue bound through
// it, its packets' messages, and the log of verdicts sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"

namespace pullseam {

using Log = std::vector<std::string>;

/// The message of packet `id`, an IPv4 one.
inline std::vector<std::uint8_t> PacketBytes(std::uint32_t id) {
  testsupport::FakeMessage message;
  message.id = id;
  message.payload = testsupport::kIpv4;
  return testsupport::Encode(message);
}

/// Queue 0, bound through the fake in force for each case.
class PullQueueSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = netfilter::Queue::Open(0);
    ASSERT_TRUE(opened) << opened.error().text();
    queue_.emplace(std::move(opened).value());
  }

  /// Delivers one packet message per id, each its own datagram, and receives them all.
  std::vector<netfilter::Packet> ReceiveAll(const std::vector<std::uint32_t>& ids) {
    for (const std::uint32_t id : ids) {
      fake_.Deliver(PacketBytes(id));
    }
    std::vector<netfilter::Packet> packets;
    const auto got = queue_->ReceiveBatch(packets, ids.size(), netfilter::Wait::kDontWait);
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_EQ(packets.size(), ids.size());
    return packets;
  }

  /// The sends of verdicts so far, each followed by its messages.
  [[nodiscard]] Log VerdictLog() const { return fake_.Log({"sendmsg", "verdict", "verdict_batch"}); }

  testsupport::FakeNfq fake_;
  std::optional<netfilter::Queue> queue_;
};

}  // namespace pullseam
