/*
 * Reads the kernel's table of bound netfilter queues and turns it into rows. ReadTable fetches the
 * whole text, ParseKernelStats splits it into lines and ParseRow takes each apart; a single
 * queue's counters are found by reading the full table and searching it. The variant that takes
 * Options does the same read inside RunInNamespace, since the path shows the namespace of
 * whichever thread opens it.
 */
#include "netfilter/kernel_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "netfilter/core/failure.h"
#include "netfilter/core/namespace.h"

namespace netfilter {
namespace {

// Through /proc/thread-self, so that it shows the calling thread's network namespace.
constexpr const char* kTable = "/proc/thread-self/net/netfilter/nfnetlink_queue";
// No newline here: ParseKernelStats has already cut the text at those.
constexpr std::string_view kBlank = " \t\r\v\f";
constexpr std::size_t kColumns = 8;

// Cuts the next field off the front of `rest`. A failed search gives npos, which min turns into
// the size, so at the end of the line the field is empty; ParseNumber refuses that, and so a row
// with too few columns fails.
std::string_view NextField(std::string_view& rest) {
  const std::size_t start = std::min(rest.find_first_not_of(kBlank), rest.size());
  rest.remove_prefix(start);
  const std::size_t end = std::min(rest.find_first_of(kBlank), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// The whole field must be digits: from_chars stops at the first other
// character without failing ("12abc" would read as 12).
bool ParseNumber(std::string_view field, std::uint32_t& out) {
  const char* end = field.data() + field.size();
  // A number above 4294967295 fails here as well, through `ec`.
  const auto [ptr, ec] = std::from_chars(field.data(), end, out);
  return !field.empty() && ec == std::errc() && ptr == end;
}

// Needs eight leading numbers and ignores what follows them. `row` is written only once all have
// parsed, so a bad line leaves it as it was.
bool ParseRow(std::string_view line, KernelQueueStats& row) {
  std::array<std::uint32_t, kColumns> numbers{};
  for (std::uint32_t& number : numbers) {
    if (!ParseNumber(NextField(line), number)) {
      return false;
    }
  }
  // The order is that of the table's columns.
  row = KernelQueueStats{.queue = numbers[0],
                         .peer_portid = numbers[1],
                         .queue_total = numbers[2],
                         .copy_mode = numbers[3],
                         .copy_range = numbers[4],
                         .queue_dropped = numbers[5],
                         .user_dropped = numbers[6],
                         .id_sequence = numbers[7]};
  return true;
}

// The table's whole text, or the errno that kept it from being read.
int ReadTable(std::string& text) {
  // The link is resolved at this open, so the thread that calls decides whose table is read.
  const int fd = open(kTable, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  std::array<char, 4096> chunk{};
  int failure = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      // End of file is the only good way out. An interrupted read goes round again, and other
      // errors are kept before close can change errno.
      break;
    } else if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  close(fd);
  return failure;
}

std::string_view Hint(int code) {
  if (code == ENOENT) {
    return "is nfnetlink_queue loaded?";
  }
  if (code == EACCES) {
    return "this kernel lets only root read it";
  }
  return {};
}

}  // namespace

KernelStatsTable ParseKernelStats(std::string_view text) {
  KernelStatsTable table;
  std::unordered_set<std::uint32_t> seen;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Drops the newline too; the last line may lack one, and min then keeps the cut within the
    // text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.find_first_not_of(kBlank) == std::string_view::npos) {
      continue;
    }
    KernelQueueStats row;
    // The insert runs only for a row that parsed. If a queue number comes twice, the first row
    // stays and the later one counts as skipped, so numbers in `queues` are unique.
    if (ParseRow(line, row) && seen.insert(row.queue).second) {
      table.queues.push_back(row);
    } else {
      ++table.skipped_lines;
    }
  }
  return table;
}

Result<KernelStatsTable> ReadAllKernelStats() {
  std::string text;
  // Text read before a failure is thrown away: a partial table would make bound queues look
  // absent.
  if (const int code = ReadTable(text); code != 0) {
    return detail::Failure("read the kernel's queue table", code, Hint(code));
  }
  return ParseKernelStats(text);
}

Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue) {
  const std::string step = "read the kernel's counters of queue " + std::to_string(queue);
  auto table = ReadAllKernelStats();
  if (!table) {
    // Built anew from the code, so that the error names this queue's step and not the table's.
    const int code = table.error().code();
    return detail::Failure(step, code, Hint(code));
  }
  const auto& rows = table->queues;
  const auto row = std::ranges::find(rows, std::uint32_t{queue}, &KernelQueueStats::queue);
  if (row != rows.end()) {
    return *row;
  }
  // The table was readable here, so ENOENT means a missing row, and the hint differs from the one
  // for a missing file.
  return detail::Failure(step, ENOENT, "no program has it bound");
}

Result<KernelQueueStats> ReadKernelStats(std::uint16_t queue, const Options& where) {
  const std::string step = "read the kernel's counters of queue " + std::to_string(queue);
  // Comes first because RunInNamespace does not itself refuse options that name two namespaces.
  if (auto unsound = detail::UnsoundNamespace(step, where)) {
    return *std::move(unsound);
  }
  // Empty until the work has run; past the next check it holds a result.
  std::optional<Result<KernelQueueStats>> read;
  if (auto outside = detail::RunInNamespace(step, where, [&] { read.emplace(ReadKernelStats(queue)); })) {
    return *std::move(outside);
  }
  // The inner read knows nothing of the namespace, so its error gets the name added here.
  if (!read->has_value()) {
    return detail::InNamespace(std::move(*read).error(), where);
  }
  return *std::move(read);
}

}  // namespace netfilter
