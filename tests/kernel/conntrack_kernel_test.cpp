// Conntrack on the real kernel: the entry a queue opened with
// Options::conntrack receives, and a verdict that sets the connection's
// mark. Both need the kernel's conntrack support for queues; a kernel
// without it refuses the option, and the cases skip, saying so.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <optional>
#include <string>

#include "netfilter/conntrack.h"
#include "netfilter/queue.h"
#include "tests/kernel/pull_fixture.h"

namespace {

using netfilter::ConntrackState;
using netfilter::Decision;
using netfilter::Queue;
using pulltest::ReceiveWithin;

class ConntrackKernelTest : public pulltest::PullTest {
 protected:
  void SetUpInNamespace() override {
    PullTest::SetUpInNamespace();
    netfilter::Options options;
    options.conntrack = true;
    auto opened = Queue::Open(0, options);
    if (!opened && opened.error().code() == EOPNOTSUPP) {
      GTEST_SKIP() << "this kernel's queues carry no conntrack: " << opened.error().text();
    }
    ASSERT_TRUE(opened) << opened.error().text();
    queue_.emplace(std::move(opened).value());
    // After the raw table: only from there on does a packet have its conntrack entry.
    pulltest::DivertTo(0, "OUTPUT", "mangle");
  }

  std::optional<Queue> queue_;
};

TEST_F(ConntrackKernelTest, PacketCarriesItsConnection) {
  const pulltest::UdpSocket sender;
  auto packet = pulltest::SendAndReceive(*queue_, sender);
  ASSERT_TRUE(packet);
  const auto entry = packet->conntrack();
  ASSERT_TRUE(entry) << "no conntrack entry in " << packet->metadata().conntrack.size() << " bytes";
  EXPECT_EQ(entry->state, ConntrackState::kNew);
  EXPECT_EQ(entry->original.protocol, IPPROTO_UDP);
  EXPECT_EQ(entry->original.source.text(), "127.0.0.1");
  EXPECT_EQ(entry->original.destination.text(), "127.0.0.1");
  EXPECT_EQ(entry->original.destination_port, pulltest::kPort);
  EXPECT_EQ(entry->reply.source_port, pulltest::kPort);
  ASSERT_TRUE(packet->Accept());
  EXPECT_TRUE(receiver().Next());
}

// The second datagram of the flow finds the mark the first one's verdict gave the connection.
TEST_F(ConntrackKernelTest, VerdictSetsTheConnectionsMark) {
  const pulltest::UdpSocket sender;
  auto first = pulltest::SendAndReceive(*queue_, sender);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Give(Decision::Accept().WithConnMark(0x55)));
  ASSERT_TRUE(receiver().Next());
  auto second = pulltest::SendAndReceive(*queue_, sender, pulltest::Datagram(2));
  ASSERT_TRUE(second);
  const auto entry = second->conntrack();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mark, 0x55U);
  EXPECT_EQ(queue_->stats().refused, 0U);
  ASSERT_TRUE(second->Accept());
}

}  // namespace
