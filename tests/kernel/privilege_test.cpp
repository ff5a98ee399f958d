// contrib/nfqueue.service runs the daemon with CAP_NET_ADMIN alone, and
// what the unit forbids besides (system calls, address families, IP
// traffic, /proc) is nothing the daemon uses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"
#include "tests/support/netns.h"
#include "tests/support/paced_traffic.h"
#include "tests/support/subprocess.h"
#include "tests/support/systemd_unit.h"
#include "tools/traffic/traffic.h"

namespace {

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
// and its end, needs none of what they take.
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
    // "/proc/<entry>/...": a process entry is self, thread-self or a pid.
    const std::string entry = path.substr(6, path.find('/', 6) - 6);
    const bool pid = !entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos;
    EXPECT_TRUE(!process_entries_only || pid || entry == "self" || entry == "thread-self")
        << "a /proc file outside the process entries: " << path;
    EXPECT_TRUE(!own_process_only || !pid || tasks.count(entry) == 1) << "another process's /proc entry: " << path;
  }
}

}  // namespace
