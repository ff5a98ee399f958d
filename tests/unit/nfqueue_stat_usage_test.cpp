// nfqueue-stat's command line: help, and the usage after why a command
// line cannot be read, before anything is read from the kernel. What it
// reports of real queues is tests/kernel/nfqueue_stat_test.cpp's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace {

using testsupport::Outcome;

constexpr const char* kStat = NFQUEUE_STAT_BINARY;

Outcome RunStat(std::vector<std::string> args) {
  args.insert(args.begin(), kStat);
  return testsupport::Run(args);
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int want_exit;
};

// Asking for help is not an error; a command line it cannot read is, and
// says why before the usage; a namespace that is not there fails as a run does.
TEST(NfqueueStatUsageTest, RefusesWhatItCannotRead) {
  const std::vector<UsageCase> cases = {
      {"-h", {"-h"}, 0},
      {"--help, after other options", {"-c", "2", "--help"}, 0},
      {"an unknown option", {"-x"}, 2},
      {"a stray argument", {"5"}, 2},
      {"-c without a count", {"-c"}, 2},
      {"-c 0", {"-c", "0"}, 2},
      {"-c that is not a number", {"-c", "many"}, 2},
      {"-c beyond 64 bits", {"-c", "18446744073709551616"}, 2},
      {"-w 0", {"-w", "0"}, 2},
      {"-w beyond a day", {"-w", "86401"}, 2},
      {"-w negative", {"-w", "-1"}, 2},
      {"-w not a number", {"-w", "soon"}, 2},
      {"--json with a value", {"--json=yes"}, 2},
      {"-n without a name", {"-n"}, 2},
      {"-n empty", {"-n", ""}, 2},
      {"-n .", {"-n", "."}, 2},
      {"-n ..", {"-n", ".."}, 2},
      {"-n with a slash", {"-n", "a/b"}, 2},
      {"-n out of /run/netns", {"--netns", "../../proc/1/ns/net"}, 2},
      {"--prometheus with a value", {"--prometheus=yes"}, 2},
      {"--json and --prometheus", {"--json", "--prometheus"}, 2},
      {"-o without --prometheus", {"-o", "queues.prom"}, 2},
      {"-o without a file", {"--prometheus", "-o"}, 2},
      {"-o empty", {"--prometheus", "--output="}, 2},
      {"-n of no namespace", {"-n", "nfqueue-stat-test-no-such-namespace"}, 1},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunStat(c.args);
    EXPECT_EQ(outcome.exit_code, c.want_exit) << outcome.out << outcome.err;
    switch (c.want_exit) {
      case 0:
        EXPECT_TRUE(outcome.out.starts_with("usage: nfqueue-stat")) << outcome.out;
        EXPECT_EQ(outcome.err, "");
        break;
      case 2:
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(outcome.err.starts_with("nfqueue-stat: ")) << outcome.err;
        EXPECT_NE(outcome.err.find("\nusage: nfqueue-stat"), std::string::npos) << outcome.err;
        break;
      default:
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("no network namespace named"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("usage:"), std::string::npos) << outcome.err;
    }
  }
}

// A name from the command line reaches the messages quoted and escaped: no
// line of its own, no escape sequence for the terminal.
TEST(NfqueueStatUsageTest, QuotesNamesInItsMessages) {
  const Outcome missing = RunStat({"-n", "no\nsuch\x1b[2J'name"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(
      missing.err,
      R"(nfqueue-stat: no network namespace named 'no\nsuch\x1b[2J\'name' ('/run/netns/no\nsuch\x1b[2J\'name' does not exist; ip netns list shows them))"
      "\n");
  const Outcome refused = RunStat({"-n", "a/\x1b]0;x\a"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(refused.err.starts_with(R"(nfqueue-stat: 'a/\x1b]0;x\x07' is not a name in /run/netns)"
                                      "\n"))
      << refused.err;
  const Outcome unknown = RunStat({"--\x1b[31mred"});
  EXPECT_TRUE(unknown.err.starts_with(R"(nfqueue-stat: unknown argument '--\x1b[31mred')"
                                      "\n"))
      << unknown.err;
}

}  // namespace
