#pragma once

#include <netfilter/kernel_stats.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner.h"
#include "rates.h"

namespace nfqstat {

/// One queue in a reading.
struct QueueLine {
  netfilter::KernelQueueStats stats{};
  /// The process bound to it, where that can be told.
  std::optional<Owner> owner{};
  /// Over the interval before the reading; none for a queue bound since the one before.
  std::optional<Rates> rates{};
};

/// What one reading shows.
struct Reading {
  /// When it was taken, in seconds since the epoch.
  double time = 0;
  /// Seconds since the reading before.
  double interval = 0;
  std::vector<QueueLine> queues{};
  /// Lines of the kernel's table that were not a queue's row.
  std::size_t skipped_lines = 0;
};

/// The table's column heads, a line.
std::string TableHeader();
/// A line per queue under TableHeader's heads, or "no queue bound".
std::string TableRows(const Reading& reading);
/// The reading as one JSON object on one line; `netns` null when empty.
std::string JsonLine(const Reading& reading, std::string_view netns);

/// "none", "meta" or "packet"; any other mode as its number.
std::string CopyModeName(std::uint32_t mode);
/// `text` as a JSON string, quoted; bytes that are not UTF-8 read as U+FFFD.
std::string JsonString(std::string_view text);
/// `text` with every byte that is not printable ASCII as '?', so that a
/// command name cannot move the terminal's cursor or change its colours.
std::string Printable(std::string_view text);
/// `text` in single quotes for a message, every byte but printable ASCII
/// written as an escape (\n, \t, \xHH), and a quote or a backslash in it
/// escaped too: a name from the command line can neither break a message's
/// line nor send the terminal an escape sequence, and reads back exactly.
std::string Quoted(std::string_view text);
/// The length of the well-formed UTF-8 sequence at the start of `text`
/// (not empty), or 0 where none starts.
std::size_t Utf8Length(std::string_view text);

}  // namespace nfqstat
