#include <gtest/gtest.h>

#include <string>

#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/subprocess.h"

namespace {

using testsupport::NetnsTest;

// The daemon binds queues 0, 1 and 2 with copy-packet mode and the full copy
// range, which the kernel caps at 65531.
TEST_F(NetnsTest, DaemonBindsThreeQueuesInCopyPacketMode) {
  testsupport::Child daemon({NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", std::chrono::seconds(10)));
  for (std::uint32_t queue : {0U, 1U, 2U}) {
    const auto row = testsupport::ReadKernelQueue(queue);
    ASSERT_TRUE(row.has_value()) << "queue " << queue;
    EXPECT_EQ(row->copy_mode, 2U) << "queue " << queue;
    EXPECT_EQ(row->copy_range, 65531U) << "queue " << queue;
  }
  daemon.CloseInput();
  const auto outcome = daemon.Wait();
  EXPECT_EQ(outcome.out, "ready\nEOF\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

}  // namespace
