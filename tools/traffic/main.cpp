// nfq-traffic: sends one flow of loopback traffic (127.0.0.1 or ::1 only) and
// prints one line of name=value fields saying what was sent and what arrived.
// Exit status: 0 when the flow ran (whatever arrived), 1 when it could not
// run, 2 on a usage error.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/traffic/traffic.h"

namespace {

// The defaults quoted here are set elsewhere and must be kept in step by hand: 100, 16384 and
// 65536 come from main, while 64, 500 and 10000 are Flow's own initialisers.
constexpr std::string_view kUsage =
    "usage: nfq-traffic udp|ping|tcp [options]\n"
    "  --ipv6                 use ::1 (default 127.0.0.1)\n"
    "  --port N               receiver port (udp, tcp)\n"
    "  --count N              datagrams or echo requests (udp, ping; default 100)\n"
    "  --size N               payload bytes of each (udp, ping; default 64), bytes per write (tcp; default 16384)\n"
    "  --bytes N              bytes to transfer (tcp; default 65536)\n"
    "  --gap-us N             microseconds between sends (udp, ping; default 0: unpaced)\n"
    "  --rate N               sends per second, instead of --gap-us\n"
    "  --spin-us N            spin instead of sleeping for the last N microseconds before each paced send\n"
    "                         (udp, ping; default 0)\n"
    "  --await-ms N           send each only after the one before arrived, waiting up to N ms;\n"
    "                         the gap then counts from that arrival (udp, ping)\n"
    "  --linger-ms N          wait after the last send for late arrivals (default 500)\n"
    "  --timeout-ms N         bound on the whole flow (default 10000)\n"
    "  --ping-socket auto|dgram|raw\n";

/// Parses all of `text` as a non-negative decimal number.
bool ParseNumber(std::string_view text, std::uint64_t& out) {
  // For an unsigned type from_chars takes no leading space, plus or minus sign, so "-1" fails
  // instead of wrapping.
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Checking ptr against end rejects trailing text: "12x" parses as 12 but stops at the x. A value
  // past 64 bits fails through ec.
  return ec == std::errc() && ptr == end && !text.empty();
}

// Returns the usage exit status so that main can report and leave in one statement.
int UsageError(const std::string& why) {
  (void)std::fprintf(stderr, "nfq-traffic: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return UsageError("no flow kind given");
  }
  traffic::Flow flow;
  // Flow's own count is 0, which would send nothing.
  flow.count = 100;
  const std::string_view kind = argv[1];
  if (kind == "udp") {
    flow.kind = traffic::Kind::kUdp;
  } else if (kind == "ping") {
    flow.kind = traffic::Kind::kPing;
  } else if (kind == "tcp") {
    flow.kind = traffic::Kind::kTcp;
    // Set before the options are read, so --size and --bytes can still override them.
    flow.size = 16384;
    flow.bytes = 65536;
  } else {
    return UsageError("unknown flow kind '" + std::string(kind) + "'");
  }

  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--ipv6") {
      flow.family = traffic::Family::kIPv6;
      continue;
    }
    // Every option except --ipv6 takes a value, so a last argument that gets here is either
    // unknown or lacks its value; the message covers both.
    if (i + 1 >= argc) {
      return UsageError("missing value or unknown option '" + std::string(option) + "'");
    }
    const std::string_view value = argv[++i];
    if (option == "--ping-socket") {
      if (value == "auto") {
        flow.ping_socket = traffic::PingSocket::kAuto;
      } else if (value == "dgram") {
        flow.ping_socket = traffic::PingSocket::kDatagram;
      } else if (value == "raw") {
        flow.ping_socket = traffic::PingSocket::kRaw;
      } else {
        return UsageError("unknown ping socket '" + std::string(value) + "'");
      }
      continue;
    }
    std::uint64_t number = 0;
    // Runs before the option name is looked at, so an unknown option with a non-numeric value is
    // reported as a bad number.
    if (!ParseNumber(value, number)) {
      return UsageError("'" + std::string(value) + "' is not a number for " + std::string(option));
    }
    // A failed range test falls through to the final else: 70000 ends there as out of range. Port
    // 0 passes here and is left to Run, which refuses it for udp and tcp.
    if (option == "--port" && number <= 0xFFFF) {
      flow.port = static_cast<std::uint16_t>(number);
    } else if (option == "--count") {
      flow.count = number;
    } else if (option == "--size") {
      flow.size = static_cast<std::size_t>(number);
    } else if (option == "--bytes") {
      flow.bytes = number;
    } else if (option == "--gap-us") {
      // --gap-us and --rate write the same field, so the later one on the command line wins.
      flow.gap = std::chrono::microseconds(number);
    } else if (option == "--rate" && number > 0) {
      // Whole nanoseconds, rounded down: a rate of 3 gives 333333333. The guard above keeps zero
      // from reaching the division.
      flow.gap = std::chrono::nanoseconds(1'000'000'000ULL / number);
    } else if (option == "--spin-us") {
      flow.spin = std::chrono::microseconds(number);
    } else if (option == "--await-ms") {
      flow.await_each = std::chrono::milliseconds(number);
    } else if (option == "--linger-ms") {
      flow.linger = std::chrono::milliseconds(number);
    } else if (option == "--timeout-ms") {
      flow.timeout = std::chrono::milliseconds(number);
    } else {
      return UsageError("unknown option or value out of range: " + std::string(option) + " " + std::string(value));
    }
  }

  // Limits not checked above come back in tally.error: udp with --size 4 parses, but Run refuses
  // it, giving exit status 1, not 2.
  const traffic::Tally tally = traffic::Run(flow);
  std::string line = "kind=" + std::string(traffic::Name(flow.kind)) +
                     " family=" + std::string(traffic::Name(flow.family)) + " port=" + std::to_string(flow.port) + " " +
                     traffic::Format(tally) + "\n";
  (void)std::fputs(line.c_str(), stdout);
  // Loss, corruption or a timeout leaves error empty and so still exits 0; callers must read the
  // fields.
  return tally.error.empty() ? 0 : 1;
}
