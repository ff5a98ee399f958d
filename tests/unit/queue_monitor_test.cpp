// nfqueue-stat's parts that need no kernel: reading /proc/net/netlink, the
// rates between two readings, what a command name looks like in JSON, on a
// terminal and in Prometheus' format, how a name from the command line is
// quoted in a message, the command lines it accepts, and replacing a file
// whole.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tests/support/prometheus.h"
#include "tools/nfqueue-stat/format.h"
#include "tools/nfqueue-stat/options.h"
#include "tools/nfqueue-stat/owner.h"
#include "tools/nfqueue-stat/prometheus.h"
#include "tools/nfqueue-stat/rates.h"
#include "tools/nfqueue-stat/textfile.h"

namespace {

using netfilter::KernelQueueStats;
using Sockets = std::unordered_map<std::uint32_t, std::uint64_t>;

// One row of the parser's table: text stands for the whole content of the proc file, header line
// included, and want maps a socket's port id to its inode. An empty want means that nothing usable
// was found, which is not reported as an error.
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

// Only rows whose Eth is 12 may come back, so port 4243 in the kernel's sample (Eth 4) stays out.
// Port id 4066493737 is above 2^31 and holds only if ids are read as unsigned. In the garbled case
// one line lacks its inode, one has x for a port and one has 70002x for an inode; each is dropped
// alone, and 4244 after them is still found.
TEST(NetlinkSocketsTest, GivesTheQueueSocketOfEachPortId) {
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
    // Comparing whole maps makes an extra socket fail as surely as a missing one, and the order of
    // the entries does not matter.
    EXPECT_EQ(nfqstat::ParseNetlinkSockets(c.text, nfqstat::kNetfilterProtocol), c.want) << c.name;
  }
}

// One pair of readings taken seconds apart. An empty want means no rate can be given at all, which
// differs from rates of zero.
struct RatesCase {
  const char* name;
  KernelQueueStats before;
  KernelQueueStats now;
  double seconds;
  std::optional<nfqstat::Rates> want;
};

// The parameter order is not the field order: full fills queue_dropped, socket fills user_dropped
// and id fills id_sequence. All are plain 32-bit integers, so arguments swapped in a row would
// still compile.
KernelQueueStats Counts(std::uint32_t portid, std::uint32_t id, std::uint32_t full, std::uint32_t socket) {
  return {.peer_portid = portid, .queue_dropped = full, .user_dropped = socket, .id_sequence = id};
}

TEST(RatesTest, AreTheCountersStepsPerSecondOfOneBinding) {
  // First row: ids (300 - 100) / 2 = 100, full drops (50 - 10) / 2 = 20, socket drops (7 - 1) / 2
  // = 3. Wrapped ids: 4 - 4294967290 modulo 2^32 is 10, a believable step. Going from 5000 to 3
  // would give 4294962299 by the same sum, so that has to count as a new binding. Where the ids
  // rise from 5000 to 5100, only the drop counter falling from 9 to 0 shows the restart.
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
    // Once both sides are known to agree, got having a value means that want has one too, so the
    // dereferences below are valid. A mismatch returns from the whole test and the later rows do
    // not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->queued, c.want->queued);
      EXPECT_DOUBLE_EQ(got->full_drops, c.want->full_drops);
      EXPECT_DOUBLE_EQ(got->socket_drops, c.want->socket_drops);
    }
  }
}

// One command name and its two renderings. want_json includes the surrounding quotes; want_table
// is the bare text for a terminal.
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

// An accepted command line and the options it must produce. An empty want_count means readings go
// on without a limit, and an empty want_netns means no namespace was named.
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
  // The default count depends on the other options: 1 with neither -w nor -c, no limit with -w
  // alone, and the given number whenever -c is present. The value of -w is optional, so a
  // following --json must be left to be read as an option of its own.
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
    // The options mean something only for a line that was accepted, so a refusal stops here and
    // shows the parser's own message.
    ASSERT_EQ(parsed.what, nfqstat::Parsed::What::kRun) << parsed.error;
    EXPECT_DOUBLE_EQ(parsed.options.interval.count(), c.want_interval);
    EXPECT_EQ(parsed.options.count, c.want_count);
    EXPECT_EQ(parsed.options.json, c.want_json);
    EXPECT_EQ(parsed.options.netns, c.want_netns);
  }
}

// A name from the command line in a message: quoted, and nothing in it reaches the terminal raw.
TEST(QuotedTest, EscapesWhatIsNotPrintable) {
  // The wanted texts are raw strings, so \n there is a backslash and an n. Quote and backslash are
  // escaped too, which keeps the end of the name and its escapes unambiguous. Bytes beyond ASCII
  // become \x and two hex digits even when they are valid UTF-8, unlike in the JSON form.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"blue", "'blue'"},
      {"", "''"},
      {"a\nb", R"('a\nb')"},
      {"a\tb", R"('a\tb')"},
      {"\x1b[2J\x7f", R"('\x1b[2J\x7f')"},
      {"it's a\\b", R"('it\'s a\\b')"},
      {"caf\xc3\xa9 \x9b", R"('caf\xc3\xa9 \x9b')"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(nfqstat::Quoted(text), want) << nfqstat::Quoted(text);
  }
}

// Prometheus' parser reads what the tool writes, and gets back every value
// and every name exactly, hostile ones (as label values) included.
TEST(PrometheusTest, ReadsBackAsTheFormatSays) {
  // The two queues sit at the ends of the 16-bit number range. The first fills every value, with
  // the largest 32-bit id and an owner whose name needs escaping.
  nfqstat::Reading reading;
  reading.queues.push_back({.stats = {.queue = 0,
                                      .peer_portid = 99,
                                      .queue_total = 8,
                                      .copy_mode = 2,
                                      .copy_range = 65531,
                                      .queue_dropped = 12,
                                      .user_dropped = 3,
                                      .id_sequence = 4294967295U},
                            .owner = nfqstat::Owner{4242, "e\"v\\i\nl\x1b[2J\xff"}});
  // This queue has no owner and leaves its counters unset: its samples must still appear, as 0,
  // while its info sample goes without the comm and pid labels.
  reading.queues.push_back({.stats = {.queue = 65535, .peer_portid = 7, .copy_mode = 1}});
  const testsupport::Exposition read = testsupport::ReadExposition(nfqstat::PrometheusText(reading, "blue \"x\"\n"));
  // The maps below can be judged only if the whole text was read, so a reader error ends the test.
  ASSERT_EQ(read.error, "");
  const std::map<std::string, std::string> want_types = {
      {"nfqueue_waiting_packets", "gauge"},
      {"nfqueue_queued_packets", "counter"},
      {"nfqueue_queue_full_dropped_packets", "counter"},
      {"nfqueue_socket_full_dropped_packets", "counter"},
      {"nfqueue_copy_range_bytes", "gauge"},
      {"nfqueue_queue_info", "gauge"},
  };
  std::map<std::string, std::string> types;
  for (const auto& [name, type_and_help] : read.families) {
    // The reader joins type and help in one string; the type is what comes before the first space.
    types[name] = type_and_help.substr(0, type_and_help.find(' '));
  }
  EXPECT_EQ(types, want_types);
  // Samples are keyed by metric name followed by the labels as a JSON object with its names in
  // sorted order. The \n and \" here are therefore JSON escapes inside a raw string, not C++ ones.
  const std::string zero = R"({"netns":"blue \"x\"\n","queue":"0"})";
  const std::string last = R"({"netns":"blue \"x\"\n","queue":"65535"})";
  // Counter samples carry _total although their families above do not. Copy modes are given as
  // words: 2 reads as packet and 1 as meta.
  const std::map<std::string, std::string> want_samples = {
      {"nfqueue_waiting_packets" + zero, "8"},
      {"nfqueue_waiting_packets" + last, "0"},
      {"nfqueue_queued_packets_total" + zero, "4294967295"},
      {"nfqueue_queued_packets_total" + last, "0"},
      {"nfqueue_queue_full_dropped_packets_total" + zero, "12"},
      {"nfqueue_queue_full_dropped_packets_total" + last, "0"},
      {"nfqueue_socket_full_dropped_packets_total" + zero, "3"},
      {"nfqueue_socket_full_dropped_packets_total" + last, "0"},
      {"nfqueue_copy_range_bytes" + zero, "65531"},
      {"nfqueue_copy_range_bytes" + last, "0"},
      // The command's escape and its byte that is not UTF-8 read as U+FFFD.
      {R"(nfqueue_queue_info{"comm":"e\"v\\i\nl\ufffd[2J\ufffd","copy_mode":"packet","netns":"blue \"x\"\n","pid":"4242","portid":"99","queue":"0"})",
       "1"},
      {R"(nfqueue_queue_info{"copy_mode":"meta","netns":"blue \"x\"\n","portid":"7","queue":"65535"})", "1"},
  };
  // Equality of the full maps also catches a sample that should not have been written.
  EXPECT_EQ(read.samples, want_samples);

  // No queue bound: the families, and no sample; no namespace: no netns label.
  const testsupport::Exposition none = testsupport::ReadExposition(nfqstat::PrometheusText({}, ""));
  ASSERT_EQ(none.error, "");
  EXPECT_EQ(none.families.size(), want_types.size());
  EXPECT_TRUE(none.samples.empty());
  // Dropping the second queue and passing an empty namespace leaves queue as the only label, so
  // the key below has no netns.
  reading.queues.resize(1);
  const testsupport::Exposition here = testsupport::ReadExposition(nfqstat::PrometheusText(reading, ""));
  EXPECT_EQ(here.samples.count(R"(nfqueue_waiting_packets{"queue":"0"})"), 1U);
}

// The reader judges: a text the parser would take but the conventions do not is refused.
TEST(PrometheusTest, TheReaderRefusesWhatBreaksTheFormat) {
  // Apart from the one rule it breaks, each text is kept minimal, so that a refusal can be put
  // down to that rule.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no HELP", "# TYPE a gauge\na 1\n"},
      {"no TYPE", "# HELP a x\na 1\n"},
      {"a counter not named _total", "# HELP a x\n# TYPE a counter\na 1\n"},
      {"a sample twice", "# HELP a x\n# TYPE a gauge\na{q=\"1\"} 1\na{q=\"1\"} 2\n"},
      {"an unclosed label", "# HELP a x\n# TYPE a gauge\na{q=\"1} 1\n"},
      {"not UTF-8", "# HELP a x\n# TYPE a gauge\na{q=\"\xff\"} 1\n"},
  };
  for (const auto& [name, text] : cases) {
    // Only the presence of an error is checked; its wording is free to change.
    EXPECT_NE(testsupport::ReadExposition(text).error, "") << name;
  }
}

// Without --output the output path stays empty and the count is 1; -w 15 removes that limit and
// sets the interval.
TEST(ArgumentsTest, PrometheusAndItsFile) {
  const std::vector<std::string_view> once = {"--prometheus"};
  const nfqstat::Parsed printed = nfqstat::ParseArguments(once);
  ASSERT_EQ(printed.what, nfqstat::Parsed::What::kRun) << printed.error;
  EXPECT_TRUE(printed.options.prometheus);
  EXPECT_EQ(printed.options.output, "");
  EXPECT_EQ(printed.options.count, 1U);
  const std::vector<std::string_view> watched = {"--prometheus", "-w", "15", "--output=/var/lib/node/queues.prom"};
  const nfqstat::Parsed file = nfqstat::ParseArguments(watched);
  ASSERT_EQ(file.what, nfqstat::Parsed::What::kRun) << file.error;
  EXPECT_EQ(file.options.output, "/var/lib/node/queues.prom");
  EXPECT_EQ(file.options.count, std::nullopt);
  EXPECT_DOUBLE_EQ(file.options.interval.count(), 15.0);
  // Shell and format characters in the path must come through byte for byte, since the path is a
  // name and not something to expand.
  const std::vector<std::string_view> odd = {"-o", "$(reboot) %s*", "--prometheus"};
  EXPECT_EQ(nfqstat::ParseArguments(odd).options.output, "$(reboot) %s*");
}

/// A directory of the test's own, removed with what is in it.
class Folder {
 public:
  // mkdtemp writes the chosen name over the X characters, hence the mutable string. If it fails,
  // path_ is empty; a constructor cannot use ASSERT, so the failure is recorded and the object
  // still exists.
  Folder() {
    std::string pattern = ::testing::TempDir() + "nfqueue-stat-test.XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    EXPECT_NE(path_, "");
  }
  // One object owns the directory: a copy or a moved-from object would remove it a second time, or
  // while it was still in use.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&&) = delete;
  Folder& operator=(Folder&&) = delete;
  // remove takes files and empty directories alike, which covers the taken directory made below,
  // but it does not descend into a directory that has content. rmdir comes last because it needs
  // an empty directory. With an empty path_ nothing is listed and rmdir simply fails.
  ~Folder() {
    for (const std::string& name : Names()) {
      (void)remove((path_ + "/" + name).c_str());
    }
    (void)rmdir(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  /// What the directory holds.
  [[nodiscard]] std::vector<std::string> Names() const {
    // A directory that cannot be opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        // The name is copied because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        // Only the two standard entries are skipped. Other names beginning with a dot stay in, so
        // a leftover hidden temporary file shows up in the comparisons.
        if (name != "." && name != "..") {
          names.push_back(name);
        }
      }
      closedir(dir);
    }
    // readdir promises no order, and the tests compare exact lists.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty, so comparing with a non-empty text also catches a
// missing file.
std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The file is replaced whole, with the umask's mode, and nothing is left beside it; what fails says so and cleans up.
TEST(ReplaceFileTest, ReplacesWholeAndLeavesNothingBehind) {
  const Folder folder;
  const std::string path = folder.path() + "/queues.prom";
  // Nothing exists at the path yet, so this covers creation; the second call covers replacement.
  EXPECT_EQ(nfqstat::ReplaceFile(path, "first\n"), "");
  // The umask belongs to the whole process, so the old value is put back right after the one call
  // that needs this one.
  const mode_t was = umask(027);
  EXPECT_EQ(nfqstat::ReplaceFile(path, "second\n"), "");
  umask(was);
  EXPECT_EQ(Contents(path), "second\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // 0666 without the bits of 027 is 0640. The mask 07777 strips the file type from st_mode and
  // keeps the permission and set-id bits.
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"queues.prom"});

  // A directory in the file's place: the rename fails, and the temporary file goes.
  const std::string taken = folder.path() + "/taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  const std::string refused = nfqstat::ReplaceFile(taken, "x");
  // Only the start can be compared, since the end of the temporary name varies. The prefix also
  // fixes that the temporary file lies in the target's own directory, where a rename stays within
  // one file system.
  EXPECT_TRUE(refused.starts_with("cannot write '" + taken + "': cannot rename '" + folder.path() + "/.taken."))
      << refused;
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"queues.prom", "taken"}));
  // Here the failure comes one step earlier, when the temporary file is made, and the message
  // names the directory instead of a rename.
  EXPECT_EQ(nfqstat::ReplaceFile(folder.path() + "/none/queues.prom", "x"),
            "cannot write '" + folder.path() + "/none/queues.prom': cannot make a temporary file in '" + folder.path() +
                "/none': No such file or directory");
  // A path ending in a slash has an empty last part, so there is no file name to write to.
  EXPECT_TRUE(nfqstat::ReplaceFile(folder.path() + "/", "x").find("names no file") != std::string::npos);
  // A name is a name, whatever it holds.
  const std::string odd = folder.path() + "/$(touch x) %s\n";
  // Linux allows any byte but a slash and NUL in a file name. Reading the content back under the
  // same path shows that nothing in the name was expanded or cut.
  EXPECT_EQ(nfqstat::ReplaceFile(odd, "odd"), "");
  EXPECT_EQ(Contents(odd), "odd");
}

}  // namespace
