// nfqueue-stat against real queues under traffic: what it reports of each
// queue is what the kernel's table says, its rates are the table's steps
// over the interval, the process it names is the one that bound the queue,
// its JSON parses, and so does its Prometheus text, which Prometheus'
// own parser reads back as the kernel's counters, in a file that is always
// whole. It reads a named network namespace from outside one. How it refuses bad command lines is
// tests/unit/nfqueue_stat_usage_test.cpp's.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/kernel_stats.h"
#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/prometheus.h"
#include "tests/support/subprocess.h"

namespace {

using pulltest::Datagram;
using pulltest::DivertTo;
using pulltest::kPort;
using pulltest::MustOpen;
using pulltest::UdpSocket;
using std::chrono::milliseconds;
using testsupport::Outcome;

constexpr const char* kStat = NFQUEUE_STAT_BINARY;

Outcome RunStat(std::vector<std::string> args) {
  args.insert(args.begin(), kStat);
  return testsupport::Run(args);
}

/// A queue's fields in one reading, each as its JSON text.
using Fields = std::map<std::string, std::string>;

/// One line of --json output.
struct JsonReading {
  Fields top;
  std::map<std::uint32_t, Fields> queues;
};

// Python's json module judges each line, and writes its fields back as
// name=JSON lines: a reading's own, then one indented line per queue.
constexpr const char* kFlatten = R"(
import json, sys
for line in sys.stdin:
    reading = json.loads(line)
    assert isinstance(reading, dict) and line.endswith("\n"), line
    queues = reading.pop("queues")
    print(" ".join(f"{k}={json.dumps(v)}" for k, v in reading.items()))
    for queue in queues:
        print("  " + " ".join(f"{k}={json.dumps(v)}" for k, v in queue.items()))
)";

Fields ParseFields(const std::string& line) {
  Fields fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    fields[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
  }
  return fields;
}

std::vector<JsonReading> ParseReadings(const std::string& out) {
  const Outcome flat = testsupport::Run({"/usr/bin/python3", "-c", kFlatten}, out);
  EXPECT_EQ(flat.exit_code, 0) << "not one JSON object a line:\n" << out << flat.err;
  std::vector<JsonReading> readings;
  std::istringstream lines(flat.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) {
      readings.push_back({ParseFields(line), {}});
    } else if (!readings.empty()) {
      Fields queue = ParseFields(line);
      readings.back().queues[static_cast<std::uint32_t>(std::stoul(queue["queue"]))] = queue;
    }
  }
  return readings;
}

std::map<std::uint32_t, netfilter::KernelQueueStats> KernelTable() {
  std::map<std::uint32_t, netfilter::KernelQueueStats> rows;
  auto table = netfilter::ReadAllKernelStats();
  EXPECT_TRUE(table.has_value()) << table.error().text();
  if (table.has_value()) {
    for (const auto& row : table->queues) {
      rows[row.queue] = row;
    }
  }
  return rows;
}

std::string OwnComm() {
  std::ifstream file("/proc/self/comm");
  std::string comm;
  std::getline(file, comm);
  return comm;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What the tool says of a queue is what the kernel's row says.
void ExpectRow(const Fields& fields, const netfilter::KernelQueueStats& row) {
  EXPECT_EQ(fields.at("peer_portid"), std::to_string(row.peer_portid));
  EXPECT_EQ(fields.at("waiting"), std::to_string(row.queue_total));
  EXPECT_EQ(fields.at("copy_range"), std::to_string(row.copy_range));
  EXPECT_EQ(fields.at("id_sequence"), std::to_string(row.id_sequence));
  EXPECT_EQ(fields.at("queue_dropped"), std::to_string(row.queue_dropped));
  EXPECT_EQ(fields.at("user_dropped"), std::to_string(row.user_dropped));
}

class NfqueueStatTest : public testsupport::NetnsTest {};

// Queue 0 fills up, so that the kernel drops packets for a full queue;
// queue 1's socket buffer is shrunk to the least the kernel allows, so that
// it drops them for an overflowing socket. Each counter must land in its
// own field, as the kernel counted it.
TEST_F(NfqueueStatTest, ReportsBusyQueuesAsTheKernelCountsThem) {
  constexpr std::uint16_t kOverrunPort = kPort + 1;
  netfilter::Options small;
  small.queue_length = 8;
  small.copy_range = 512;
  netfilter::Queue full = MustOpen(0, small);
  netfilter::Queue overrun = MustOpen(1);
  const int least = 1;
  ASSERT_EQ(setsockopt(overrun.fd(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least), 0);
  DivertTo(0);
  pulltest::Iptables({"-t", "raw", "-A", "OUTPUT", "-p", "udp", "--dport", std::to_string(kOverrunPort), "-j",
                      "NFQUEUE", "--queue-num", "1"});
  const UdpSocket sender;

  // Traffic only in the second interval: the first reading's rates are of an idle second.
  testsupport::Child stat({kStat, "--json", "-w", "1", "-c", "2"});
  ASSERT_TRUE(stat.WaitForOutput("\n", milliseconds(10000)));
  const auto before = KernelTable();
  for (std::uint32_t i = 0; i < 20; ++i) {
    sender.SendTo(Datagram(i), kPort);
    sender.SendTo(Datagram(i, 1200), kOverrunPort);
  }
  const auto after = KernelTable();
  const Outcome outcome = stat.Wait(milliseconds(10000));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.err, "");

  // The kernel did what the case is about, so the comparisons are not of zeros.
  ASSERT_TRUE(before.contains(0) && before.contains(1) && after.contains(0) && after.contains(1));
  EXPECT_EQ(after.at(0).queue_total, 8U);
  EXPECT_EQ(after.at(0).queue_dropped - before.at(0).queue_dropped, 12U);
  EXPECT_GT(after.at(1).user_dropped, before.at(1).user_dropped);

  const std::vector<JsonReading> readings = ParseReadings(outcome.out);
  ASSERT_EQ(readings.size(), 2U) << outcome.out;
  const std::string pid = std::to_string(getpid());
  const std::string comm = OwnComm();
  const double interval = std::stod(readings[1].top.at("interval"));
  EXPECT_NEAR(interval, 1.0, 0.5);
  EXPECT_EQ(readings[1].top.at("netns"), "null");
  EXPECT_EQ(readings[1].top.at("skipped_lines"), "0");
  for (const std::uint32_t queue : {0U, 1U}) {
    SCOPED_TRACE("queue " + std::to_string(queue));
    ASSERT_TRUE(readings[0].queues.contains(queue) && readings[1].queues.contains(queue)) << outcome.out;
    for (const char* rate : {"queued_per_s", "full_drops_per_s", "socket_drops_per_s"}) {
      EXPECT_EQ(std::stod(readings[0].queues.at(queue).at(rate)), 0.0) << rate;
    }
    const Fields& fields = readings[1].queues.at(queue);
    const auto& was = before.at(queue);
    const auto& now = after.at(queue);
    EXPECT_EQ(fields.at("pid"), pid);
    EXPECT_EQ(fields.at("comm"), Quoted(comm));
    EXPECT_EQ(fields.at("copy_mode"), Quoted("packet"));
    ExpectRow(fields, now);
    EXPECT_NEAR(std::stod(fields.at("queued_per_s")) * interval, now.id_sequence - was.id_sequence, 0.01);
    EXPECT_NEAR(std::stod(fields.at("full_drops_per_s")) * interval, now.queue_dropped - was.queue_dropped, 0.01);
    EXPECT_NEAR(std::stod(fields.at("socket_drops_per_s")) * interval, now.user_dropped - was.user_dropped, 0.01);
  }

  // The table shows the same, a column each.
  const Outcome table = RunStat({"-w", "0.1", "-c", "1"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header;
  ASSERT_TRUE(std::getline(lines, header));
  std::map<std::string, std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> columns;
    for (std::string word; words >> word;) {
      columns.push_back(word);
    }
    if (!columns.empty()) {
      rows[columns[0]] = columns;
    }
  }
  const std::vector<std::string> want_heads = {"QUEUE",  "PID",    "COMM", "WAITING", "QUEUED/s",
                                               "FULL/s", "SOCK/s", "COPY", "RANGE"};
  std::istringstream heads(header);
  std::vector<std::string> got_heads;
  for (std::string word; heads >> word;) {
    got_heads.push_back(word);
  }
  EXPECT_EQ(got_heads, want_heads);
  ASSERT_TRUE(rows.contains("0")) << table.out;
  const std::vector<std::string> want_row = {"0", pid, comm, "8", "0.0", "0.0", "0.0", "packet", "512"};
  EXPECT_EQ(rows.at("0"), want_row) << table.out;
}

/// The labels of queue `queue`'s samples, as testsupport::Exposition keys them.
std::string QueueLabels(std::uint32_t queue) { return R"({"queue":")" + std::to_string(queue) + R"("})"; }

// What the Prometheus text says of each queue is the kernel's row, and the
// process is named in the info metric; read by Prometheus' own parser.
TEST_F(NfqueueStatTest, PrometheusTextIsTheKernelsCounters) {
  netfilter::Options small;
  small.queue_length = 8;
  small.copy_range = 512;
  const netfilter::Queue full = MustOpen(0, small);
  const netfilter::Queue idle = MustOpen(1);
  DivertTo(0);
  const UdpSocket sender;
  for (std::uint32_t i = 0; i < 20; ++i) {
    sender.SendTo(Datagram(i));
  }
  const auto rows = KernelTable();
  ASSERT_TRUE(rows.contains(0) && rows.contains(1));
  ASSERT_EQ(rows.at(0).queue_total, 8U);

  const Outcome outcome = RunStat({"--prometheus"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const testsupport::Exposition read = testsupport::ReadExposition(outcome.out);
  ASSERT_EQ(read.error, "") << outcome.out;
  const std::string pid = std::to_string(getpid());
  const std::string comm = OwnComm();
  for (const std::uint32_t queue : {0U, 1U}) {
    SCOPED_TRACE("queue " + std::to_string(queue));
    const auto& row = rows.at(queue);
    const std::string labels = QueueLabels(queue);
    const std::map<std::string, std::uint32_t> want = {
        {"nfqueue_waiting_packets", row.queue_total},
        {"nfqueue_queued_packets_total", row.id_sequence},
        {"nfqueue_queue_full_dropped_packets_total", row.queue_dropped},
        {"nfqueue_socket_full_dropped_packets_total", row.user_dropped},
        {"nfqueue_copy_range_bytes", row.copy_range},
    };
    for (const auto& [name, value] : want) {
      ASSERT_TRUE(read.samples.contains(name + labels)) << name << labels << "\n" << outcome.out;
      EXPECT_EQ(read.samples.at(name + labels), std::to_string(value)) << name;
    }
    const std::string info = R"(nfqueue_queue_info{"comm":")" + comm + R"(","copy_mode":"packet","pid":")" + pid +
                             R"(","portid":")" + std::to_string(row.peer_portid) + R"(","queue":")" +
                             std::to_string(queue) + R"("})";
    EXPECT_EQ(read.samples.count(info), 1U) << info << "\n" << outcome.out;
  }
  EXPECT_EQ(read.samples.at("nfqueue_queue_full_dropped_packets_total" + QueueLabels(0)), "12");
}

/// The entries of `folder`, but "." and "..".
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

// A collector that reads the file while readings replace it finds a whole
// one every time, never a part or none; and nothing is left beside it.
TEST_F(NfqueueStatTest, APrometheusFileIsAlwaysWhole) {
  const netfilter::Queue queue = MustOpen(0);
  DivertTo(0);
  std::string pattern = ::testing::TempDir() + "nfqueue-stat-prom.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/queues.prom";
  struct Remove {
    std::string folder;
    std::string path;
    ~Remove() {
      (void)unlink(path.c_str());
      (void)rmdir(folder.c_str());
    }
  } const remove{folder, path};

  testsupport::Child stat({kStat, "--prometheus", "-w", "0.005", "-c", "400", "-o", path});
  const UdpSocket sender;
  std::size_t reads = 0;
  std::size_t whole = 0;
  const auto end = std::chrono::steady_clock::now() + milliseconds(1500);
  std::uint32_t sent = 0;
  for (std::uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // The counters move, so that readings differ; few enough that the
    // queued datagrams never fill the sender's buffer, which would block it.
    if (i % 16 == 0 && sent < 40) {
      sender.SendTo(Datagram(sent++));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      ASSERT_EQ(whole, 0U) << "the file went away after the first reading";
      continue;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ++reads;
    // The first family first, the last sample last: the info metric of queue 0.
    ASSERT_TRUE(text.starts_with("# HELP nfqueue_waiting_packets ") && text.ends_with("} 1\n"))
        << "read " << reads << " found a part of a file:\n"
        << text;
    ++whole;
  }
  const Outcome outcome = stat.Wait(milliseconds(30000));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_GT(whole, 100U) << "too few reads to tell";
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"queues.prom"});
  std::ifstream file(path, std::ios::binary);
  const testsupport::Exposition read =
      testsupport::ReadExposition({std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.samples.at("nfqueue_waiting_packets" + QueueLabels(0)), std::to_string(pulltest::Waiting(0)));
}

// Stopped while it writes readings as fast as it can, it leaves the file
// and nothing else: a stop waits for the rename.
TEST_F(NfqueueStatTest, AStopLeavesNoTemporaryFile) {
  const netfilter::Queue queue = MustOpen(0);
  std::string pattern = ::testing::TempDir() + "nfqueue-stat-stop.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/queues.prom";
  struct Remove {
    std::string folder;
    ~Remove() {
      for (const std::string& name : Entries(folder)) {
        (void)unlink((folder + "/" + name).c_str());
      }
      (void)rmdir(folder.c_str());
    }
  } const remove{folder};
  for (int run = 0; run < 10; ++run) {
    testsupport::Child stat({kStat, "--prometheus", "-w", "0.0001", "-o", path});
    std::this_thread::sleep_for(milliseconds(20 + 7 * run));
    ASSERT_EQ(kill(stat.pid(), SIGTERM), 0);
    const Outcome outcome = stat.Wait(milliseconds(10000));
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome.err;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{"queues.prom"}) << "run " << run;
  }
}

// With the queue module loaded and nothing bound, the table is there but empty.
TEST_F(NfqueueStatTest, SaysSoWhenNoQueueIsBound) {
  // Loads nfnetlink_queue, should no case have loaded it yet, and unbinds again.
  { const netfilter::Queue loads = MustOpen(5); }

  const Outcome table = RunStat({"-w", "0.1", "-c", "2"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("QUEUE ")) << table.out;
  EXPECT_TRUE(table.out.ends_with("\nno queue bound\nno queue bound\n")) << table.out;

  const Outcome json = RunStat({"--json", "-w", "0.1", "-c", "1"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"queues\":[]"), std::string::npos) << json.out;
  EXPECT_EQ(ParseReadings(json.out).size(), 1U);
}

// A namespace made by `ip netns add`, with a queue bound and packets waiting
// in it, read from this case's own namespace with -n.
TEST_F(NfqueueStatTest, ReadsANamedNamespaceFromOutside) {
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = "nfqueue-stat-test-" + std::to_string(getpid()) + "-" + std::to_string(ticks % 100000);
  testsupport::MustRun({"ip", "netns", "add", name});
  // Deleted however the case ends; the queue below goes first.
  struct Remove {
    std::string name;
    ~Remove() { (void)testsupport::Run({"ip", "netns", "delete", name}); }
  } const remove{name};
  std::optional<netfilter::Queue> queue;
  {
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int named = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(named, 0);
    ASSERT_EQ(setns(named, CLONE_NEWNET), 0);
    // In the named namespace: its rules, its queue 3, its traffic.
    testsupport::MustRun({"ip", "link", "set", "lo", "up"});
    DivertTo(3);
    queue.emplace(MustOpen(3));
    {
      const UdpSocket sender;
      for (std::uint32_t i = 0; i < 5; ++i) {
        sender.SendTo(Datagram(i));
      }
    }
    const auto row = netfilter::ReadKernelStats(3);
    ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
    close(home);
    close(named);
    ASSERT_TRUE(row.has_value()) << row.error().text();
    EXPECT_EQ(row->queue_total, 5U);
  }
  ASSERT_FALSE(netfilter::ReadKernelStats(3).has_value()) << "the queue is bound in this case's own namespace";

  const Outcome named = RunStat({"-n", name, "--json", "-w", "0.1", "-c", "1"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  const std::vector<JsonReading> readings = ParseReadings(named.out);
  ASSERT_EQ(readings.size(), 1U) << named.out;
  EXPECT_EQ(readings[0].top.at("netns"), Quoted(name));
  ASSERT_TRUE(readings[0].queues.contains(3)) << named.out;
  const Fields& fields = readings[0].queues.at(3);
  EXPECT_EQ(fields.at("pid"), std::to_string(getpid()));
  EXPECT_EQ(fields.at("waiting"), "5");
  EXPECT_EQ(fields.at("id_sequence"), "5");

  // The Prometheus text says which namespace it is of.
  const Outcome prometheus = RunStat({"-n", name, "--prometheus"});
  ASSERT_EQ(prometheus.exit_code, 0) << prometheus.err;
  const testsupport::Exposition read = testsupport::ReadExposition(prometheus.out);
  ASSERT_EQ(read.error, "") << prometheus.out;
  const std::string waiting = R"(nfqueue_waiting_packets{"netns":")" + name + R"(","queue":"3"})";
  EXPECT_EQ(read.samples.count(waiting) == 1 ? read.samples.at(waiting) : "none", "5") << prometheus.out;

  const Outcome here = RunStat({"--json", "-w", "0.1", "-c", "1"});
  ASSERT_EQ(here.exit_code, 0) << here.err;
  const std::vector<JsonReading> own = ParseReadings(here.out);
  ASSERT_EQ(own.size(), 1U) << here.out;
  EXPECT_FALSE(own[0].queues.contains(3)) << here.out;
}

}  // namespace
