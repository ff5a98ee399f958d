// drop-udp-port: a packet filter on one netfilter queue. It drops UDP
// datagrams to one port and accepts everything else with a mark, so that
// later rules can tell what it has seen (iptables -m mark --mark M).
//
//   iptables -A INPUT -j NFQUEUE --queue-num 0 --queue-bypass
//   drop-udp-port 0 9999 7          # queue, port, mark; add a count to stop after that many packets
//
// It stops on SIGINT or SIGTERM. A packet it has received and not answered
// when it stops is dropped by the library, so none is left in the kernel.

#include <netfilter/netfilter.h>
#include <tins/udp.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void Stop(int /*signal*/) { stopping = 1; }

/// Lets SIGINT and SIGTERM end a blocking receive (EINTR) instead of restarting it.
void StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

constexpr const char* kUsage =
    "usage: drop-udp-port QUEUE PORT MARK [COUNT]\n"
    "Drops UDP to PORT on netfilter queue QUEUE and accepts the rest with mark MARK;\n"
    "stops after COUNT packets, or on SIGINT or SIGTERM.\n";

/// Exits with the usage on standard error, binding nothing.
[[noreturn]] void Misused() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

/// `text` as a decimal number no larger than `most`, or exits with the usage.
unsigned long Number(const char* text, unsigned long most) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || value > most) {
    Misused();
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 4 || argc > 5) {
    Misused();
  }
  const auto number = static_cast<std::uint16_t>(Number(argv[1], UINT16_MAX));
  const auto port = static_cast<std::uint16_t>(Number(argv[2], UINT16_MAX));
  const auto mark = static_cast<std::uint32_t>(Number(argv[3], UINT32_MAX));
  const unsigned long count = argc == 5 ? Number(argv[4], ULONG_MAX) : 0;

  auto queue = netfilter::Queue::Open(number);
  if (!queue) {
    std::fprintf(stderr, "drop-udp-port: %s\n", queue.error().text().c_str());
    return 1;
  }
  StopOnSignals();
  std::printf("drop-udp-port: queue %u, dropping UDP to port %u, marking the rest %u\n", number, port, mark);
  std::fflush(stdout);

  unsigned long seen = 0;
  while (!stopping && (count == 0 || seen < count)) {
    auto received = queue->Receive();
    if (!received) {
      if (received.error().code() == EINTR) {
        continue;
      }
      std::fprintf(stderr, "drop-udp-port: %s\n", received.error().text().c_str());
      return 1;
    }
    netfilter::Packet& packet = *received;
    const auto udp = packet.ip().UDP();
    const bool drop = udp && udp->dport() == port;
    const netfilter::Status given = drop ? packet.Drop() : packet.Give(netfilter::Decision::Accept().WithMark(mark));
    if (!given) {
      std::fprintf(stderr, "drop-udp-port: %s\n", given.error().text().c_str());
    }
    ++seen;
  }
  const netfilter::ReceiveStats stats = queue->stats();
  std::printf("drop-udp-port: %llu packets\n", static_cast<unsigned long long>(stats.received));
  return 0;
}
