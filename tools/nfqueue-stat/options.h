#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nfqstat {

/// What the command line asks for.
struct Options {
  /// Between readings; each reading's rates are over the interval before it.
  std::chrono::duration<double> interval{1.0};
  /// How many readings to print; none: until interrupted.
  std::optional<std::uint64_t> count = 1;
  /// One JSON object per reading instead of the table.
  bool json = false;
  /// Prometheus' text format instead of the table; the first reading at once.
  bool prometheus = false;
  /// With `prometheus`, the file each reading replaces instead of standard output; empty: none.
  std::string output;
  /// The network namespace, as `ip netns` names it; empty: the current one.
  std::string netns;
};

/// The outcome of reading the command line.
struct Parsed {
  enum class What : std::uint8_t { kRun, kHelp, kUsageError };
  What what = What::kRun;
  Options options;
  /// Why the command line is wrong (kUsageError).
  std::string error;
};

/// Reads the arguments after the program name.
Parsed ParseArguments(std::span<const std::string_view> args);

/// The usage text, for --help and after a usage error.
extern const std::string_view kUsage;

}  // namespace nfqstat
