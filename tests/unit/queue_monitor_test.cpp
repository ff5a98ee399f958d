// nfqueue-stat's parts that need no kernel: reading /proc/net/netlink, the
// rates between two readings, what a command name looks like in JSON and on
// a terminal, and the command lines it accepts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/nfqueue-stat/format.h"
#include "tools/nfqueue-stat/options.h"
#include "tools/nfqueue-stat/owner.h"
#include "tools/nfqueue-stat/rates.h"

namespace {

using netfilter::KernelQueueStats;
using Sockets = std::unordered_map<std::uint32_t, std::uint64_t>;

// The wanted map goes from port id to socket inode. It is compared whole, so an extra socket fails
// a case just as a missing one does.
struct NetlinkCase {
  const char* name;
  std::string_view text;
  Sockets want;
};

// As the kernel writes it, sockets of other protocols (0 route, 4 sock_diag) among the queues' (12).
constexpr std::string_view kNetlink =
    "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n"
    "0000000084be5592 0   0          00000000 0        0        0     2        0        4       \n"
    "000000002fbeb543 12  4242       00000000 0        0        0     2        0        70001   \n"
    "0000000032ed8f26 4   4243       00000000 0        0        0     2        0        70002   \n"
    "000000008a1ad97e 12  4066493737 00000000 2304     0        0     2        0        70003   \n";

// A row counts only when its protocol column equals the one asked for, here 12, and when its port
// id and inode both read as whole numbers. Without a header that names the needed columns, the
// result is an empty map and not a guess by position.
TEST(NetlinkSocketsTest, GivesTheQueueSocketOfEachPortId) {
  // The second case puts the inode first, so fixed column positions would fail it. In the garbled
  // case one row ends before its inode, one has "x" for a port id and one has "70002x" for an
  // inode, which leaves only 4244. The port id 4066493737 is above the signed 32-bit range, so it
  // must be read as unsigned.
  const std::vector<NetlinkCase> cases = {
      {"today's kernel", kNetlink, {{4242, 70001}, {4066493737U, 70003}}},
      {"columns found by their heads", "Inode Eth Pid\n70001 12 4242\n70002 0 4243\n", {{4242, 70001}}},
      {"no header", "000000002fbeb543 12  4242 00000000 0 0 0 2 0 70001\n", {}},
      {"a header without the inode", "sk Eth Pid Groups\n000000002fbeb543 12 4242 00000000\n", {}},
      {"short or garbled lines left out",
       "sk Eth Pid Inode\nff 12 4242\nff 12 x 70001\nff 12 4243 70002x\nff 12 4244 70004\n",
       {{4244, 70004}}},
      {"nothing at all", "", {}},
  };
  for (const NetlinkCase& c : cases) {
    EXPECT_EQ(nfqstat::ParseNetlinkSockets(c.text, nfqstat::kNetfilterProtocol), c.want) << c.name;
  }
}

// An empty `want` means the two readings cannot be compared, which differs from rates of zero.
struct RatesCase {
  const char* name;
  KernelQueueStats before;
  KernelQueueStats now;
  double seconds;
  std::optional<nfqstat::Rates> want;
};

// All four parameters have the same type, so swapped arguments would still compile: the order is
// port id, packet id sequence, queue-full drops, socket drops.
KernelQueueStats Counts(std::uint32_t portid, std::uint32_t id, std::uint32_t full, std::uint32_t socket) {
  return {.peer_portid = portid, .queue_dropped = full, .user_dropped = socket, .id_sequence = id};
}

TEST(RatesTest, AreTheCountersStepsPerSecondOfOneBinding) {
  // The first case steps by 200, 40 and 6 over two seconds, giving 100, 20 and 3, so mixed-up
  // columns show. Unsigned subtraction carries the wrap: 4 - 4294967290 is 10 modulo 2^32. Going
  // from 5000 to 3 would give 4294962299 the same way, a step too large to be believed, so it
  // counts as a new binding.
  const std::vector<RatesCase> cases = {
      {"each counter its own column", Counts(7, 100, 10, 1), Counts(7, 300, 50, 7), 2.0, nfqstat::Rates{100, 20, 3}},
      {"nothing happened", Counts(7, 5, 5, 5), Counts(7, 5, 5, 5), 1.0, nfqstat::Rates{0, 0, 0}},
      {"the packet ids wrapped past 2^32", Counts(7, 4294967290U, 0, 0), Counts(7, 4, 0, 0), 1.0,
       nfqstat::Rates{10, 0, 0}},
      {"bound afresh by the same port: the ids start again", Counts(7, 5000, 0, 0), Counts(7, 3, 0, 0), 1.0,
       std::nullopt},
      {"bound afresh: a drop counter starts again", Counts(7, 5000, 9, 0), Counts(7, 5100, 0, 0), 1.0, std::nullopt},
      {"another program's socket", Counts(7, 100, 0, 0), Counts(8, 200, 0, 0), 1.0, std::nullopt},
      {"no time passed", Counts(7, 100, 0, 0), Counts(7, 200, 0, 0), 0.0, std::nullopt},
  };
  for (const RatesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = nfqstat::RatesBetween(c.before, c.now, c.seconds);
    // This has to be an ASSERT, since the comparisons below dereference both optionals on the
    // strength of it.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->queued, c.want->queued);
      EXPECT_DOUBLE_EQ(got->full_drops, c.want->full_drops);
      EXPECT_DOUBLE_EQ(got->socket_drops, c.want->socket_drops);
    }
  }
}

// `want_json` includes the surrounding quotes, while `want_table` is the bare text.
struct NameCase {
  const char* name;
  std::string_view comm;
  std::string_view want_json;
  std::string_view want_table;
};

// A command name is whatever its process set (prctl PR_SET_NAME): any bytes but NUL.
TEST(CommandNameTest, StaysValidJsonAndHarmlessOnATerminal) {
  const std::vector<NameCase> cases = {
      {"plain", "nfqueue", R"("nfqueue")", "nfqueue"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"control characters", "a\nb\tc\x1b[2J\x7f", R"("a\u000ab\u0009c\u001b[2J\u007f")", "a?b?c?[2J?"},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d\"",
       "caf?? ??? ????"},
      {"a lone continuation byte", "a\x80z", R"("a\ufffdz")", "a?z"},
      {"an overlong '/'", "\xc0\xaf", R"("\ufffd\ufffd")", "??"},
      {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "???"},
      {"cut short at the end", "a\xe2\x82", R"("a\ufffd\ufffd")", "a??"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "????"},
      {"a C1 control as one byte (CSI)",
       "\x9b"
       "2J",
       R"("\ufffd2J")", "?2J"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(nfqstat::JsonString(c.comm), c.want_json) << c.name;
    EXPECT_EQ(nfqstat::Printable(c.comm), c.want_table) << c.name;
  }
}

// The arguments leave out the program's own name. An empty `want_count` means readings go on until
// interrupted.
struct ArgumentsCase {
  const char* name;
  std::vector<std::string_view> args;
  double want_interval;
  std::optional<std::uint64_t> want_count;
  bool want_json;
  std::string want_netns;
};

// What each accepted command line asks for; the refused ones are in
// tests/kernel/nfqueue_stat_test.cpp, through the program itself.
TEST(ArgumentsTest, ReadAsTheUsageSays) {
  // The value of -w is optional: "2.5" after it is taken as seconds, while "--json" is left to be
  // read as an option and the interval stays 1.0. Giving -w also lifts the default count of one,
  // unless -c sets another.
  const std::vector<ArgumentsCase> cases = {
      {"nothing: one reading after a second", {}, 1.0, 1, false, ""},
      {"-w alone: every second until interrupted", {"-w"}, 1.0, std::nullopt, false, ""},
      {"-w with seconds", {"-w", "2.5"}, 2.5, std::nullopt, false, ""},
      {"-w then another option", {"-w", "--json"}, 1.0, std::nullopt, true, ""},
      {"-w with attached seconds, -c", {"-w0.2", "-c", "3"}, 0.2, 3, false, ""},
      {"-c alone: readings a second apart", {"-c5"}, 1.0, 5, false, ""},
      {"long forms", {"--watch=3", "--count=2", "--netns=blue", "--json"}, 3.0, 2, true, "blue"},
      {"-n with a space", {"-n", "blue", "-c", "1"}, 1.0, 1, false, "blue"},
      {"a name with dots in it", {"-n", "..a"}, 1.0, 1, false, "..a"},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nfqstat::Parsed parsed = nfqstat::ParseArguments(c.args);
    // The options are looked at only once the command line is known to be accepted; otherwise the
    // parser's own error is printed.
    ASSERT_EQ(parsed.what, nfqstat::Parsed::What::kRun) << parsed.error;
    EXPECT_DOUBLE_EQ(parsed.options.interval.count(), c.want_interval);
    EXPECT_EQ(parsed.options.count, c.want_count);
    EXPECT_EQ(parsed.options.json, c.want_json);
    EXPECT_EQ(parsed.options.netns, c.want_netns);
  }
}

}  // namespace
