// contrib/nfqueue.service runs the daemon with CAP_NET_ADMIN alone, and
// what the unit forbids besides (system calls, address families, IP
// traffic, /proc) is nothing the daemon needs: only the kernel's columns of
// its SIGUSR1 report, which read "kernel n/a" under the unit unless its
// drop-in turns them on.

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/kernel/privileges.h"
#include "tests/support/kernel_queue.h"
#include "tests/support/netns.h"
#include "tests/support/paced_traffic.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/subprocess.h"
#include "tests/support/systemd_unit.h"
#include "tools/traffic/traffic.h"

namespace {

using privileges::kNetAdminOnly;
using privileges::kQueues;
using privileges::ProcessStatus;
using std::chrono::seconds;
using testsupport::HaveSystemdAnalyze;
using testsupport::NetnsTest;
using testsupport::Only;
using testsupport::PacedUdp;
using testsupport::UnitSection;
using traffic::Family;
using traffic::Flow;
using traffic::Tally;

const std::string kUnit = std::string(NFQUEUE_SOURCE_DIR) + "/contrib/nfqueue.service";
const std::string kKernelCountersDropIn =
    std::string(NFQUEUE_SOURCE_DIR) + "/contrib/nfqueue.service.d/kernel-counters.conf";

// --- contrib/nfqueue.service ------------------------------------------------------

/// The system calls a SystemCallFilter= group allows, its nested groups expanded.
std::set<std::string> SyscallGroup(const std::string& group) {
  const testsupport::Outcome listed = testsupport::Run({"systemd-analyze", "syscall-filter", group});
  EXPECT_EQ(listed.exit_code, 0) << group << ": " << listed.err;
  std::set<std::string> calls;
  std::istringstream lines(listed.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The group's own name stands unindented at the top; its members are indented.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
      continue;
    }
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.empty() || name[0] == '#') {
      continue;
    }
    if (name[0] == '@') {
      calls.merge(SyscallGroup(name));
    } else {
      calls.insert(name);
    }
  }
  return calls;
}

/// The unit's value of a setting that holds a space-separated list.
std::set<std::string> Words(const std::string& text) {
  std::istringstream words(text);
  std::set<std::string> set;
  for (std::string word; words >> word;) {
    set.insert(word);
  }
  return set;
}

/// The system calls the unit's SystemCallFilter= lines allow, read as systemd
/// does: the first is an allow list, a later one allows more or, after "~",
/// takes calls out again.
std::set<std::string> AllowedSystemCalls(const std::multimap<std::string, std::string>& service) {
  std::set<std::string> allowed;
  const auto [first, last] = service.equal_range("SystemCallFilter");
  for (auto line = first; line != last; ++line) {
    std::string value = line->second;
    const bool deny = value.starts_with('~');
    if (deny) {
      EXPECT_FALSE(line == first) << "a deny list first: this test reads an allow list and what later lines take out";
      value.erase(0, 1);
    }
    std::set<std::string> calls;
    for (const std::string& entry : Words(value)) {
      if (entry[0] == '@') {
        calls.merge(SyscallGroup(entry));
      } else {
        calls.insert(entry);
      }
    }
    if (deny) {
      for (const std::string& call : calls) {
        allowed.erase(call);
      }
    } else {
      allowed.merge(calls);
    }
  }
  return allowed;
}

/// The setting's one value, or "" where the unit does not set it.
std::string Setting(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  return settings.count(key) == 0 ? "" : Only(settings, key);
}

// Under the unit a system call outside its filter kills the daemon
// (SIGSYS; mount calls among them, so PrivateMounts= takes nothing it
// makes), a socket of a family it restricts fails, IPAddressDeny=any blocks
// the traffic of IP sockets, and ProcSubset=pid and ProtectProc=invisible
// leave only process entries of /proc, of its own process alone. The
// daemon, traced through set-up, packets, the statistics on SIGUSR1, the echo
// and its end, needs none of what they take but the kernel's queue table,
// which only the report's kernel columns read.
TEST_F(NetnsTest, DaemonStaysWithinTheUnitsSystemCallsSocketsAndProc) {
  if (!HaveSystemdAnalyze() || testsupport::Run({"strace", "-V"}).exit_code != 0) {
    GTEST_SKIP() << "needs systemd-analyze and strace";
  }
  const auto service = UnitSection(kUnit, "Service");
  const std::set<std::string> allowed = AllowedSystemCalls(service);
  ASSERT_FALSE(allowed.empty());
  const std::set<std::string> families = Words(Only(service, "RestrictAddressFamilies"));
  const bool ip_denied = Setting(service, "IPAddressDeny") == "any";
  const bool process_entries_only = Setting(service, "ProcSubset") == "pid";
  const std::string protect_proc = Setting(service, "ProtectProc");
  const bool own_process_only = !protect_proc.empty() && protect_proc != "default";

  testsupport::MustRun(
      {"iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", "5000", "-j", "NFQUEUE", "--queue-num", "0"});
  const std::string trace = std::filesystem::temp_directory_path() / ("nfqueue-trace-" + std::to_string(getpid()));
  testsupport::Child daemon({"strace", "-f", "-qq", "-o", trace, NFQUEUE_BINARY});
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(20))) << "the daemon did not come up";
  Flow flow = PacedUdp(Family::kIPv4, 5000);
  flow.count = 50;
  const Tally tally = traffic::Run(flow);
  EXPECT_GT(tally.received, 0U) << traffic::Format(tally);
  // The statistics on SIGUSR1 read the kernel's queue table under /proc: the signal goes to the daemon,
  // strace's one child, by its pid.
  std::ifstream children("/proc/" + std::to_string(daemon.pid()) + "/task/" + std::to_string(daemon.pid()) +
                         "/children");
  pid_t traced_pid = 0;
  ASSERT_TRUE(children >> traced_pid) << "no daemon under strace";
  ASSERT_EQ(kill(traced_pid, SIGUSR1), 0);
  ASSERT_TRUE(daemon.WaitForError("nfqueue: queue 2:", seconds(20))) << "no statistics on SIGUSR1";
  daemon.CloseInput();
  EXPECT_EQ(daemon.Wait(seconds(20)).exit_code, 1);

  std::ifstream traced(trace);
  std::set<std::string> made;
  std::set<std::string> tasks;
  std::vector<std::string> proc_paths;
  std::string line;
  while (std::getline(traced, line)) {
    // "<pid> <name>(<arguments>..." for a call; resumptions, signals and exits read otherwise.
    std::istringstream fields(line);
    std::string pid;
    std::string call;
    fields >> pid;
    std::getline(fields >> std::ws, call);
    tasks.insert(pid);
    const auto paren = call.find('(');
    if (paren == std::string::npos || call[0] == '<' || call[0] == '-' || call[0] == '+') {
      continue;
    }
    const std::string name = call.substr(0, paren);
    made.insert(name);
    if (name == "socket") {
      const std::string family = call.substr(paren + 1, call.find(',') - paren - 1);
      EXPECT_EQ(families.count(family), 1U) << "a socket of a family the unit restricts: " << call;
      EXPECT_FALSE(ip_denied && (family == "AF_INET" || family == "AF_INET6"))
          << "an IP socket, whose traffic the unit denies: " << call;
    }
    // strace prints a path argument whole, in quotes.
    const auto quote = call.find('"', paren);
    if (quote != std::string::npos && call.compare(quote + 1, 6, "/proc/") == 0) {
      proc_paths.push_back(call.substr(quote + 1, call.find('"', quote + 1) - quote - 1));
    }
  }
  std::filesystem::remove(trace);
  EXPECT_EQ(made.count("recvfrom"), 1U) << "the trace missed the packet path";
  for (const std::string& name : made) {
    EXPECT_EQ(allowed.count(name), 1U) << "a system call outside the unit's filter: " << name;
  }
  EXPECT_FALSE(proc_paths.empty()) << "the trace missed the statistics, which read the kernel's queue table";
  for (const std::string& path : proc_paths) {
    // The kernel's table, which the statistics read, lies under a process entry but is none of its own files:
    // ProcSubset=pid hides it, and the report says "kernel n/a" (UnitSandboxTest shows it).
    if (path.ends_with("/net/netfilter/nfnetlink_queue")) {
      continue;
    }
    // "/proc/<entry>/...": a process entry is self, thread-self or a pid.
    const std::string entry = path.substr(6, path.find('/', 6) - 6);
    const bool pid = !entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos;
    EXPECT_TRUE(!process_entries_only || pid || entry == "self" || entry == "thread-self")
        << "a /proc file outside the process entries: " << path;
    EXPECT_TRUE(!own_process_only || !pid || tasks.count(entry) == 1) << "another process's /proc entry: " << path;
  }
}

// --- The SIGUSR1 report under the unit's sandbox -------------------------------

/// The unit's [Service] settings with those of `drop_in` (a file for its .d
/// folder; none when empty) over them, as systemd reads them: a list setting
/// (SupplementaryGroups=) grows, any other one is replaced.
std::multimap<std::string, std::string> ServiceSettings(const std::string& drop_in) {
  auto settings = UnitSection(kUnit, "Service");
  if (drop_in.empty()) {
    return settings;
  }
  for (const auto& [key, value] : UnitSection(drop_in, "Service")) {
    if (key != "SupplementaryGroups") {
      settings.erase(key);
    }
    settings.emplace(key, value);
  }
  return settings;
}

/// `items` with commas between them.
std::string CommaList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) {
    if (!list.empty()) {
      list += ',';
    }
    list += item;
  }
  return list;
}

/// "CAP_NET_ADMIN CAP_X" as setpriv adds them: "+net_admin,+x".
std::string CapabilityList(const std::string& unit_value) {
  std::vector<std::string> added;
  for (std::string capability : Words(unit_value)) {
    capability.erase(0, capability.starts_with("CAP_") ? 4 : 0);
    std::transform(capability.begin(), capability.end(), capability.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    added.push_back(capability.insert(0, 1, '+'));
  }
  return CommaList(added);
}

/// `daemon` under what `service` sets, as far as that can be applied without
/// systemd as PID 1: its dynamic user (uid and gid 61184, the first of
/// systemd's range) with the groups SupplementaryGroups= names and no
/// others; its capabilities (ambient, inheritable and bounding set);
/// NoNewPrivileges=; and ProtectProc= and ProcSubset=, as the options of a
/// /proc of its own in a mount namespace of its own.
std::vector<std::string> UnderTheUnitsSandbox(const std::multimap<std::string, std::string>& service,
                                              const std::string& daemon) {
  EXPECT_EQ(Only(service, "DynamicUser"), "yes") << "this reads a unit with a dynamic user";
  std::vector<std::string> proc_options{"rw"};
  const std::string protect_proc = Setting(service, "ProtectProc");
  if (!protect_proc.empty() && protect_proc != "default") {
    proc_options.push_back(std::string("hidepid=").append(protect_proc));
  }
  if (Setting(service, "ProcSubset") == "pid") {
    proc_options.push_back("subset=pid");
  }
  std::vector<std::string> groups;
  const auto [first, last] = service.equal_range("SupplementaryGroups");
  for (auto line = first; line != last; ++line) {
    for (const std::string& name : Words(line->second)) {
      const group* found = getgrnam(name.c_str());
      EXPECT_NE(found, nullptr) << "no group " << name;
      groups.push_back(std::to_string(found != nullptr ? found->gr_gid : 0));
    }
  }
  // Each flag built by appending: g++ -O3 misreads "literal" + std::string (-Wrestrict).
  const auto flag = [](std::string name, const std::string& value) { return name.append(value); };
  std::vector<std::string> argv{"unshare",
                                "--mount",
                                "--propagation",
                                "private",
                                "sh",
                                "-c",
                                R"(mount -t proc -o "$1" proc /proc && shift && exec "$@")",
                                "sh",
                                CommaList(proc_options),
                                "setpriv",
                                "--reuid=61184",
                                "--regid=61184",
                                groups.empty() ? "--clear-groups" : flag("--groups=", CommaList(groups))};
  const std::string ambient = CapabilityList(Setting(service, "AmbientCapabilities"));
  if (!ambient.empty()) {
    argv.push_back(flag("--inh-caps=", ambient));
    argv.push_back(flag("--ambient-caps=", ambient));
  }
  const std::string bounding = Setting(service, "CapabilityBoundingSet");
  if (!bounding.empty()) {
    argv.push_back(flag("--bounding-set=-all,", CapabilityList(bounding)));
  }
  if (Setting(service, "NoNewPrivileges") == "yes") {
    argv.emplace_back("--no-new-privs");
  }
  argv.push_back(daemon);
  return argv;
}

struct SandboxCase {
  const char* name;
  std::string drop_in;
  bool kernel_columns;
};

void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.name; }

class UnitSandboxTest : public NetnsTest, public ::testing::WithParamInterface<SandboxCase> {};

// The report on SIGUSR1 under the unit's own sandbox settings. Under the
// shipped unit its kernel columns read "kernel n/a": ProcSubset=pid hides the
// kernel's queue table (it is not one of /proc's process entries), and the
// kernel lets only root's group read it. With the drop-in
// contrib/nfqueue.service.d/kernel-counters.conf they are the kernel's own.
// Not applied here: the system-call filter, RestrictAddressFamilies= and
// IPAddressDeny= (systemd's seccomp and BPF filters:
// DaemonStaysWithinTheUnitsSystemCallsSocketsAndProc shows that the daemon
// needs none of what they take), and the protections of the file system,
// which hold nothing the report reads.
TEST_P(UnitSandboxTest, StatisticsOnSigusr1) {
  const SandboxCase& c = GetParam();
  const testsupport::ReachableCopy binary(NFQUEUE_BINARY);
  testsupport::Child daemon(UnderTheUnitsSandbox(ServiceSettings(c.drop_in), binary.path()));
  daemon.Write("ready\n");
  ASSERT_TRUE(daemon.WaitForOutput("ready\n", seconds(10))) << "the daemon did not come up";
  EXPECT_EQ(ProcessStatus(daemon.pid()).at("CapEff"), kNetAdminOnly);
  ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
  ASSERT_TRUE(daemon.WaitForError("nfqueue: queue 2: ", seconds(10))) << "no statistics";
  // Read while the daemon holds its queues; with no traffic they stay as they were when it reported.
  const testsupport::DaemonQueues rows = testsupport::ReadDaemonQueues();
  daemon.CloseInput();
  const testsupport::Outcome outcome = daemon.Wait(seconds(10));
  EXPECT_EQ(outcome.exit_code, 1);

  std::istringstream lines(outcome.err);
  std::string line;
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    ASSERT_TRUE(std::getline(lines, line)) << outcome.err;
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("nfqueue: queue " + std::to_string(q) + ": received 0 delivered 0 "));
    const testsupport::KernelQueue& row = rows[q];
    const std::string kernel = c.kernel_columns ? " waiting " + std::to_string(row.queue_total) + " queue_full " +
                                                      std::to_string(row.queue_dropped) + " socket_overflow " +
                                                      std::to_string(row.user_dropped)
                                                : " kernel n/a";
    EXPECT_TRUE(line.ends_with(kernel)) << "wanted the line to end in \"" << kernel << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Unit, UnitSandboxTest,
                         ::testing::Values(SandboxCase{"Shipped", "", false},
                                           SandboxCase{"WithKernelCountersDropIn", kKernelCountersDropIn, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
