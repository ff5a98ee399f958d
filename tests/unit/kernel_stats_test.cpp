// The reader of the kernel's queue table: what today's kernels write reads
// whole, and whatever else a line holds neither reads as a queue nor hides
// the lines around it.

#include "netfilter/kernel_stats.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace netfilter {

// For the failure messages.
void PrintTo(const KernelQueueStats& row, std::ostream* out) {
  *out << "{queue " << row.queue << " portid " << row.peer_portid << " waiting " << row.queue_total << " copy "
       << row.copy_mode << "/" << row.copy_range << " dropped " << row.queue_dropped << "/" << row.user_dropped
       << " id " << row.id_sequence << "}";
}

}  // namespace netfilter

namespace {

using netfilter::KernelQueueStats;

// One table text and what the reader must make of it. Rows and skipped lines are checked together,
// so a line that vanishes without being counted fails the case too.
struct TableCase {
  const char* name;
  // A view with a length, not a C string: the NUL case passes 21 (10 bytes through the NUL, 11
  // after it), and a plain pointer would end the text at "9 5 0 2 1".
  std::string_view text;
  // In the order of the lines, not by queue number: the short-line case wants queue 9 before queue
  // 0.
  std::vector<KernelQueueStats> want;
  // Counts lines that hold something but give no row, a repeated queue among them; blank lines add
  // nothing.
  std::size_t want_skipped;
};

// As the kernel writes them ("%5u %6u %5u %1u %5u %5u %5u %8u %2d\n"), nine columns, the last always 1.
constexpr std::string_view kTwoQueues =
    "    0   4242     3 2 65531     7     1      420  1\n"
    "    1 2147483649     0 1     0     0     0        0  1\n";
// The eight values all differ, so a reader that swaps two columns fails the comparison. The ninth
// column has no field here.
const KernelQueueStats kQueue0{.queue = 0,
                               .peer_portid = 4242,
                               .queue_total = 3,
                               .copy_mode = 2,
                               .copy_range = 65531,
                               .queue_dropped = 7,
                               .user_dropped = 1,
                               .id_sequence = 420};
// This port id is 2^31 + 1, which a signed 32-bit read could not hold. The fields left out stand
// for the zeros in the row.
const KernelQueueStats kQueue1{.queue = 1, .peer_portid = 2147483649U, .copy_mode = 1};
const KernelQueueStats kQueue9{.queue = 9, .peer_portid = 5, .copy_mode = 2, .copy_range = 100, .id_sequence = 8};

// A row needs eight unsigned decimal numbers of at most 4294967295 each. What follows the eighth
// is not checked, so "77 x" at the end does no harm, while "8abc" as the eighth loses the line.
TEST(KernelStatsTest, ReadsTheTableAndSkipsWhatIsNotARow) {
  const std::vector<TableCase> cases = {
      {"today's kernel", kTwoQueues, {kQueue0, kQueue1}, 0},
      {"no queue bound", "", {}, 0},
      {"blank lines are not rows", "\n   \n9 5 0 2 100 0 0 8 1\n\n", {kQueue9}, 0},
      {"the last line without its newline", "9 5 0 2 100 0 0 8", {kQueue9}, 0},
      {"tabs and runs of blanks between columns", "\t9\t5  0\t2 100 0   0 8\t1\r\n", {kQueue9}, 0},
      {"a future kernel's extra columns", "9 5 0 2 100 0 0 8 1 77 x\n", {kQueue9}, 0},
      {"the largest 32-bit counters",
       "4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 "
       "4294967295 4294967295 1\n",
       {{4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U}},
       0},
      {"a short line, between rows", "9 5 0 2 100 0 0 8 1\n1 2 3\n0 4242 3 2 65531 7 1 420 1\n", {kQueue9, kQueue0}, 1},
      {"a number beyond 32 bits", "9 5 0 2 100 0 0 4294967296 1\n", {}, 1},
      {"a negative number", "9 5 0 2 100 -1 0 8 1\n", {}, 1},
      {"a signed number", "9 +5 0 2 100 0 0 8 1\n", {}, 1},
      {"a hexadecimal number", "9 0x5 0 2 100 0 0 8 1\n", {}, 1},
      {"letters after digits", "9 5 0 2 100 0 0 8abc 1\n", {}, 1},
      {"a NUL inside a number",
       std::string_view("9 5 0 2 1\0"
                        "00 0 0 8 1\n",
                        21),
       {},
       1},
      {"a header line", "queue portid total mode range qdrop udrop seq\n9 5 0 2 100 0 0 8 1\n", {kQueue9}, 1},
      {"a queue listed twice keeps its first row", "9 5 0 2 100 0 0 8 1\n9 6 0 2 100 0 0 9 1\n", {kQueue9}, 1},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const netfilter::KernelStatsTable table = netfilter::ParseKernelStats(c.text);
    // Compares length, order and every row; PrintTo above makes a mismatch readable.
    EXPECT_EQ(table.queues, c.want);
    EXPECT_EQ(table.skipped_lines, c.want_skipped);
  }
}

}  // namespace
