// nfqueue-stat: what the kernel's netfilter queues hold and pass, per queue,
// for whichever program has them bound: its process, packets waiting,
// packets queued and dropped per second, copy mode and range; or the
// kernel's counters for Prometheus, on standard output or in a file that
// each reading replaces. Reads /proc/net/netfilter/nfnetlink_queue of the
// current network namespace or of a named one. Exit status: 0, 1 when the
// table cannot be read, the namespace entered or the file written, 2 on a
// usage error.

#include <netfilter/kernel_stats.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "format.h"
#include "netns.h"
#include "options.h"
#include "owner.h"
#include "prometheus.h"
#include "rates.h"
#include "textfile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTable = "/proc/net/netfilter/nfnetlink_queue";

void Print(const std::string& text) {
  (void)std::fputs(text.c_str(), stdout);
  // One reading at a time reaches a pipe, as it does a terminal.
  (void)std::fflush(stdout);
}

int Fail(const std::string& why) {
  (void)std::fprintf(stderr, "nfqueue-stat: %s\n", why.c_str());
  return 1;
}

int TableFailure(const netfilter::Error& error) {
  const std::string table(kTable);
  switch (error.code()) {
    case ENOENT:
      return Fail("there is no " + table +
                  ": the kernel's queue module nfnetlink_queue is not loaded, so no queue is bound in this network "
                  "namespace (the module loads when a program first binds a queue)");
    case EACCES:
    case EPERM:
      return Fail("cannot read " + table + ": permission denied (this kernel lets only root read it)");
    default:
      return Fail(error.text());
  }
}

double UnixTime() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

int Run(const std::vector<std::string_view>& args) {
  const nfqstat::Parsed parsed = nfqstat::ParseArguments(args);
  if (parsed.what == nfqstat::Parsed::What::kHelp) {
    Print(std::string(nfqstat::kUsage));
    return 0;
  }
  if (parsed.what == nfqstat::Parsed::What::kUsageError) {
    (void)std::fprintf(stderr, "nfqueue-stat: %s\n%.*s", parsed.error.c_str(), static_cast<int>(nfqstat::kUsage.size()),
                       nfqstat::kUsage.data());
    return 2;
  }
  const nfqstat::Options& options = parsed.options;
  if (!options.netns.empty()) {
    // The tool is single-threaded: moving this thread moves all of it, and
    // /proc/thread-self/net then shows that namespace.
    if (const std::string why = nfqstat::EnterNetns(options.netns); !why.empty()) {
      return Fail(why);
    }
  }

  auto first = netfilter::ReadAllKernelStats();
  if (!first) {
    return TableFailure(first.error());
  }
  Clock::time_point read_at = Clock::now();
  Clock::time_point due = read_at;
  const auto interval = std::chrono::duration_cast<Clock::duration>(options.interval);
  std::map<std::uint32_t, netfilter::KernelQueueStats> before;
  for (const auto& row : first->queues) {
    before.emplace(row.queue, row);
  }
  if (!options.json && !options.prometheus) {
    Print(nfqstat::TableHeader());
  }
  nfqstat::OwnerFinder owners;
  bool warned = false;
  for (std::uint64_t done = 0; !options.count || done < *options.count; ++done) {
    // Deadlines an interval apart, so that the readings do not drift; but
    // after a stop (^Z) the next comes at once, with no burst to catch up.
    // Counters need no interval before them: Prometheus' first reading is at once.
    if (!options.prometheus || done > 0) {
      due = std::max(due + interval, Clock::now());
      std::this_thread::sleep_until(due);
    }
    auto table = netfilter::ReadAllKernelStats();
    if (!table) {
      return TableFailure(table.error());
    }
    const Clock::time_point now = Clock::now();
    nfqstat::Reading reading{.time = UnixTime(),
                             .interval = std::chrono::duration<double>(now - read_at).count(),
                             .skipped_lines = table->skipped_lines};
    read_at = now;
    std::vector<std::uint32_t> portids;
    for (const auto& row : table->queues) {
      portids.push_back(row.peer_portid);
    }
    const auto found = owners.Find(portids);
    std::map<std::uint32_t, netfilter::KernelQueueStats> after;
    for (const auto& row : table->queues) {
      nfqstat::QueueLine line{.stats = row};
      if (const auto owner = found.find(row.peer_portid); owner != found.end()) {
        line.owner = owner->second;
      }
      if (const auto last = before.find(row.queue); last != before.end()) {
        line.rates = nfqstat::RatesBetween(last->second, row, reading.interval);
      }
      reading.queues.push_back(std::move(line));
      after.emplace(row.queue, row);
    }
    before = std::move(after);
    if (reading.skipped_lines > 0 && !warned) {
      warned = true;
      (void)std::fprintf(stderr, "nfqueue-stat: %zu line(s) of %s are not a queue's row and are left out\n",
                         reading.skipped_lines, std::string(kTable).c_str());
    }
    if (options.prometheus) {
      const std::string text = nfqstat::PrometheusText(reading, options.netns);
      if (options.output.empty()) {
        // An empty line between readings, each of them a whole exposition.
        Print(done > 0 ? "\n" + text : text);
      } else if (const std::string why = nfqstat::ReplaceFile(options.output, text); !why.empty()) {
        return Fail(why);
      }
    } else if (options.json) {
      Print(nfqstat::JsonLine(reading, options.netns));
    } else {
      // Set apart, so that each reading's queues read as one group.
      std::string rows = done > 0 && reading.queues.size() > 1 ? "\n" : "";
      rows += nfqstat::TableRows(reading);
      Print(rows);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string_view>(argv + std::min(argc, 1), argv + argc));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
