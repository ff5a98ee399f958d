/*
 * Turns the argument list into a Parsed: options to run with, a request for help, or a usage
 * error. One pass splits off a value written in the same argument, matches the option, and checks
 * and stores its value; the first mistake ends the pass through Wrong. Rules that involve two
 * options wait until the pass is over, so the options may come in any order.
 */
#include "options.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "format.h"
#include "netns.h"

namespace nfqstat {

const std::string_view kUsage =
    "usage: nfqueue-stat [-w [SECONDS]] [-c COUNT] [-n NAME] [--json | --prometheus [-o FILE]]\n"
    "  -w, --watch [SECONDS]  a reading every SECONDS (default 1) until interrupted\n"
    "  -c, --count COUNT      stop after COUNT readings (default 1 without -w)\n"
    "  -n, --netns NAME       the network namespace /run/netns/NAME (as ip netns names it)\n"
    "      --json             one JSON object per reading, a line each\n"
    "      --prometheus       the counters in Prometheus' text format, the first reading at once\n"
    "  -o, --output FILE      with --prometheus: each reading replaces FILE whole (node_exporter's textfile\n"
    "                         collector), instead of going to standard output\n"
    "  -h, --help             this text\n"
    "Each reading's rates are over the interval before it: the first comes one interval after the start.\n";

namespace {

// One day, the 86400 that the messages about intervals spell out.
constexpr double kLongestInterval = 24 * 3600;

// The whole text must be the number: "5x" stops from_chars before the end, and an overflow sets
// ec. An unsigned from_chars takes no sign or leading space, so "-1" and "+1" fail too. For "0"
// the result is false although out has been written, so out counts only after true.
bool ParseCount(std::string_view text, std::uint64_t& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end && out > 0;
}

// With the fixed format "1e3" stops at the 'e' and is refused, while "0.5" passes. The two
// comparisons also turn away what from_chars reads as a number but no timer can use: "nan" fails
// the first, "inf" the second.
bool ParseSeconds(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::fixed);
  return !text.empty() && ec == std::errc() && ptr == end && out > 0 && out <= kLongestInterval;
}

Parsed Wrong(std::string why) {
  Parsed parsed;
  parsed.what = Parsed::What::kUsageError;
  parsed.error = std::move(why);
  return parsed;
}

}  // namespace

Parsed ParseArguments(std::span<const std::string_view> args) {
  Parsed parsed;
  Options& options = parsed.options;
  bool watch = false;
  bool counted = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // As with getopt, a value may come in the same argument: "-c5", "--count=5".
    std::optional<std::string_view> attached;
    if (arg.starts_with("--")) {
      // Cut at the first '=' only, so "--output=a=b" gives the value "a=b".
      if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
        attached = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
      }
    } else if (arg.size() > 2 && arg[0] == '-') {
      // Whatever follows the letter is its value, so short options cannot be bundled: "-hw" is -h
      // with the value "w", which is refused.
      attached = arg.substr(2);
      arg = arg.substr(0, 2);
    }
    // Taking the value from the next argument advances i, so the loop does not read it again as an
    // option; a branch must call this once at most. The next argument is taken even if it starts
    // with '-': "-o -x" names the file "-x".
    const auto value = [&]() -> std::optional<std::string_view> {
      if (attached) {
        return attached;
      }
      if (i + 1 < args.size()) {
        return args[++i];
      }
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      if (attached) {
        return Wrong(std::string(arg) + " takes no value");
      }
      // Help wins over whatever follows it, but a mistake before it has already returned.
      parsed.what = Parsed::What::kHelp;
      return parsed;
    }
    if (arg == "--json" || arg == "--prometheus") {
      if (attached) {
        return Wrong(std::string(arg) + " takes no value");
      }
      (arg == "--json" ? options.json : options.prometheus) = true;
    } else if (arg == "-o" || arg == "--output") {
      const auto text = value();
      // An empty name is refused here because an empty options.output means that there is no file.
      if (!text || text->empty()) {
        return Wrong("-o needs the name of a file");
      }
      options.output = std::string(*text);
    } else if (arg == "-w" || arg == "--watch") {
      watch = true;
      // The interval is optional, so the next argument is it only if it is not an option.
      double seconds = 0;
      // An attached value must be an interval, even an empty one: "--watch=" is an error, not the
      // default.
      if (attached) {
        if (!ParseSeconds(*attached, seconds)) {
          return Wrong(Quoted(*attached) + " is not an interval in seconds (0 < SECONDS <= 86400)");
        }
        // In "-w -5" the "-5" is left for the next turn, which reports it as an unknown argument.
        // Any other text must read as an interval: "-w abc" is an error.
        options.interval = std::chrono::duration<double>(seconds);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        if (!ParseSeconds(args[i + 1], seconds)) {
          return Wrong(Quoted(args[i + 1]) + " is not an interval in seconds (0 < SECONDS <= 86400)");
        }
        options.interval = std::chrono::duration<double>(seconds);
        ++i;
      }
    } else if (arg == "-c" || arg == "--count") {
      const auto text = value();
      std::uint64_t count = 0;
      if (!text || !ParseCount(*text, count)) {
        return Wrong(text ? Quoted(*text) + " is not a count of readings (1 or more)" : "-c needs a count of readings");
      }
      options.count = count;
      counted = true;
    } else if (arg == "-n" || arg == "--netns") {
      const auto text = value();
      if (!text) {
        return Wrong("-n needs the name of a network namespace");
      }
      if (!IsNetnsName(*text)) {
        return Wrong(Quoted(*text) + " is not a name in /run/netns");
      }
      options.netns = std::string(*text);
    } else {
      // Quotes the argument as typed, since arg may have lost its value by now; no branch has
      // moved i on the way here.
      return Wrong("unknown argument " + Quoted(args[i]));
    }
  }
  if (options.json && options.prometheus) {
    return Wrong("--json and --prometheus are two formats: choose one");
  }
  if (!options.output.empty() && !options.prometheus) {
    return Wrong("-o writes Prometheus' text format: it needs --prometheus");
  }
  // Options starts with a count of 1, which suits a run without -w. With -w alone the limit is
  // lifted; "-w -c 3" and "-c 3 -w" both keep 3, which is why counted is tracked apart from the
  // value.
  if (watch && !counted) {
    options.count.reset();
  }
  return parsed;
}

}  // namespace nfqstat
