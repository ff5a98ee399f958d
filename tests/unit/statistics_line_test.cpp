// The line SIGUSR1 asks for, per queue: the daemon's counts, then the
// kernel's counters of the queue or a note that they could not be read.

#include "backend/nfqueue/statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// One line to format. An empty `kernel` stands for counters that could not be read.
struct LineCase {
  const char* name;
  std::uint16_t queue;
  netfilter::QueueStats counts;
  std::optional<netfilter::KernelQueueStats> kernel;
  std::string want;
};

// Compares whole lines, so the order of the fields, their labels and the closing newline are all
// fixed here.
TEST(StatisticsLineTest, NamesEachCount) {
  constexpr std::uint64_t kMost64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kMost32 = std::numeric_limits<std::uint32_t>::max();
  netfilter::QueueStats counts;
  counts.received = 2000;
  counts.delivered = 239;
  counts.dropped_no_taker = 1121;
  counts.dropped_no_entry = 0;
  // The line has no field for this count; the 640 in the first row is queue_dropped, printed as
  // queue_full.
  counts.dropped_malformed = 640;
  netfilter::KernelQueueStats kernel;
  // Printed as "waiting"; user_dropped below appears as "socket_overflow".
  kernel.queue_total = 3;
  kernel.queue_dropped = 640;
  kernel.user_dropped = 7;
  // Filled by position. The largest values give the longest line, 20 digits for a 64-bit count and
  // 10 for a 32-bit one, so a cut-off or a narrower or signed conversion would show.
  netfilter::QueueStats most{kMost64, kMost64, kMost64, kMost64, kMost64, kMost64};
  netfilter::KernelQueueStats kernel_most{kMost32, kMost32, kMost32, kMost32, kMost32, kMost32, kMost32, kMost32};
  const LineCase cases[] = {
      {"with the kernel's counters", 0, counts, kernel,
       "nfqueue: queue 0: received 2000 delivered 239 dropped_no_taker 1121 dropped_no_entry 0 waiting 3 queue_full "
       "640 socket_overflow 7\n"},
      {"kernel's counters unreadable", 2, counts, std::nullopt,
       "nfqueue: queue 2: received 2000 delivered 239 dropped_no_taker 1121 dropped_no_entry 0 kernel n/a\n"},
      {"every field at its largest", 65535, most, kernel_most,
       "nfqueue: queue 65535: received 18446744073709551615 delivered 18446744073709551615 dropped_no_taker "
       "18446744073709551615 dropped_no_entry 18446744073709551615 waiting 4294967295 queue_full 4294967295 "
       "socket_overflow 4294967295\n"},
  };
  for (const auto& c : cases) {
    // StatisticsLine takes a pointer, null for "kernel n/a"; otherwise it points into the row,
    // which outlives the call.
    EXPECT_EQ(nfqueue::StatisticsLine(c.queue, c.counts, c.kernel ? &*c.kernel : nullptr), c.want) << c.name;
  }
}

}  // namespace
