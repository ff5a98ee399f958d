#include "netfilter/decision.h"

#include <gtest/gtest.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using netfilter::Decision;
using netfilter::RejectWith;

TEST(DecisionTest, VerdictWordsAreTheKernels) {
  const struct {
    const char* name = nullptr;
    Decision decision;
    std::uint32_t want = 0;
  } cases[] = {
      {"drop", Decision::Drop(), 0},
      {"accept", Decision::Accept(), 1},
      {"repeat", Decision::Repeat(), 4},
      {"stop", Decision::Stop(), 5},
      // queue number in the top 16 bits, bypass in bit 15, NF_QUEUE below
      {"queue 1", Decision::ToQueue(1), 0x0001'0003},
      {"queue 65535 with bypass", Decision::ToQueue(65535, true), 0xFFFF'8003},
  };
  for (const auto& [name, decision, want] : cases) {
    EXPECT_EQ(decision.verdict(), want) << name;
    EXPECT_FALSE(decision.mark().has_value()) << name;
    EXPECT_FALSE(decision.payload().has_value()) << name;
    EXPECT_FALSE(decision.reject().has_value()) << name;
  }
}

// A reject is a drop to the kernel, whatever reply it carries; the reply
// survives the refinements, and a value outside the enumeration is the default.
TEST(DecisionTest, ARejectIsADropThatKnowsItsReply) {
  const struct {
    const char* name = nullptr;
    Decision decision;
    RejectWith want{};
  } cases[] = {
      {"default", Decision::Reject(), RejectWith::kPortUnreachable},
      {"tcp reset", Decision::Reject(RejectWith::kTcpReset), RejectWith::kTcpReset},
      {"port", Decision::Reject(RejectWith::kPortUnreachable), RejectWith::kPortUnreachable},
      {"host", Decision::Reject(RejectWith::kHostUnreachable), RejectWith::kHostUnreachable},
      {"admin", Decision::Reject(RejectWith::kAdminProhibited), RejectWith::kAdminProhibited},
      {"marked", Decision::Reject(RejectWith::kTcpReset).WithMark(7), RejectWith::kTcpReset},
      {"unknown 4", Decision::Reject(static_cast<RejectWith>(4)), RejectWith::kPortUnreachable},
      {"unknown 255", Decision::Reject(static_cast<RejectWith>(255)), RejectWith::kPortUnreachable},
  };
  for (const auto& [name, decision, want] : cases) {
    EXPECT_EQ(decision.verdict(), 0U) << name;
    EXPECT_EQ(decision.reject(), want) << name;
  }
  EXPECT_EQ(Decision::Reject().WithMark(7).mark(), 7U);
}

TEST(DecisionTest, CarriesAMarkAndAPayload) {
  const Decision marked = Decision::Accept().WithMark(0).WithPayload(std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(marked.verdict(), 1U);
  EXPECT_EQ(marked.mark(), 0U);  // a mark of 0 is still a mark to set
  EXPECT_EQ(marked.payload(), (std::vector<std::uint8_t>{1, 2}));
}

// The refinements work step by step on a named decision as on a temporary, and leave the named one as it was.
TEST(DecisionTest, RefinesANamedDecision) {
  const Decision accept = Decision::Accept();
  Decision decision = accept;
  decision = decision.WithMark(3);
  decision = decision.WithPayload(std::vector<std::uint8_t>{9});
  EXPECT_EQ(decision.verdict(), 1U);
  EXPECT_EQ(decision.mark(), 3U);
  EXPECT_EQ(decision.payload(), (std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(accept.mark().has_value());
  EXPECT_FALSE(accept.payload().has_value());
}

/// The ones'-complement sum of `bytes` as 16-bit words, folded: 0xFFFF over data whose checksum is right.
std::uint16_t OnesSum(const std::vector<std::uint8_t>& bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  }
  if (bytes.size() % 2 != 0) {
    sum += static_cast<std::uint32_t>(bytes.back() << 8);
  }
  while (sum > 0xFFFF) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

TEST(DecisionTest, APduIsSerializedWithItsLengthsAndChecksums) {
  Tins::IP packet = Tins::IP("127.0.0.2", "127.0.0.1") / Tins::UDP(5000, 9999) / Tins::RawPDU("hello");
  const Decision decision = Decision::Accept().WithPayload(packet);
  ASSERT_TRUE(decision.payload().has_value());
  const std::vector<std::uint8_t>& bytes = *decision.payload();
  ASSERT_EQ(bytes.size(), 20U + 8U + 5U);
  EXPECT_EQ((bytes[2] << 8) | bytes[3], 33);    // IPv4 total length
  EXPECT_EQ((bytes[24] << 8) | bytes[25], 13);  // UDP length
  EXPECT_EQ(OnesSum({bytes.begin(), bytes.begin() + 20}), 0xFFFF);
  // UDP's sum covers a pseudo header: both addresses, the protocol and the UDP length.
  const std::uint32_t pseudo = OnesSum({bytes.begin() + 12, bytes.begin() + 20}) + 17 + 13;
  EXPECT_EQ(OnesSum({bytes.begin() + 20, bytes.end()}, pseudo), 0xFFFF);
}

}  // namespace
