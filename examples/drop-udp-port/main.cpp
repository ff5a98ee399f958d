// drop-udp-port: a packet filter on one netfilter queue. It drops UDP
// datagrams to one port and accepts everything else with a mark, so that
// later rules can tell what it has seen (iptables -m mark --mark M).
//
//   iptables -A INPUT -j NFQUEUE --queue-num 0 --queue-bypass
//   drop-udp-port 0 9999 7          # queue, port, mark; add a count to stop after that many packets
//
// With --reject it answers each datagram it drops with an ICMP port
// unreachable, as iptables' REJECT target does, so that the sender fails at
// once (ECONNREFUSED) instead of waiting for an answer. That needs
// CAP_NET_RAW besides CAP_NET_ADMIN. The replies carry the mark as well: a
// reply to a local sender comes back in by INPUT, and the first rule lets it
// pass instead of queueing it (as it lets a reply leave by OUTPUT where that
// chain is queued too):
//
//   iptables -A INPUT  -m mark --mark 7 -j ACCEPT
//   iptables -A OUTPUT -m mark --mark 7 -j ACCEPT
//   iptables -A INPUT  -j NFQUEUE --queue-num 0 --queue-bypass
//   drop-udp-port --reject 0 9999 7
//
// --record FILE writes every packet it sees, with its verdict, to a pcapng
// file that Wireshark, tshark and tcpdump open (`tshark -r FILE -Y
// 'frame.comment contains "verdict=drop"'` lists the drops). --replay FILE
// takes the packets of a capture instead of the queue's: a recording, or
// what tcpdump or Wireshark wrote. Then it binds nothing, needs no
// privilege, sends no reply and stops at the end of the file:
//
//   drop-udp-port --replay in.pcap --record out.pcapng 0 9999 7
//
// It stops on SIGINT or SIGTERM. A packet it has received and not answered
// when it stops is dropped by the library, so none is left in the kernel.

#include <netfilter/netfilter.h>
#include <tins/udp.h>

#include <cerrno>
#include <climits>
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
    "usage: drop-udp-port [--reject] [--record FILE] [--replay FILE] QUEUE PORT MARK [COUNT]\n"
    "Drops UDP to PORT on netfilter queue QUEUE and accepts the rest with mark MARK;\n"
    "stops after COUNT packets, or on SIGINT or SIGTERM.\n"
    "  --reject       answer what it drops with an ICMP port unreachable, marked MARK\n"
    "  --record FILE  write every packet and its verdict to the pcapng file FILE\n"
    "  --replay FILE  take the packets of the capture FILE instead of the queue's, binding\n"
    "                 nothing, and stop at its end\n";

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
  bool reject = false;
  const char* record = nullptr;
  const char* replay = nullptr;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--reject") {
      reject = true;
    } else if ((option == "--record" || option == "--replay") && first + 1 < argc) {
      (option == "--record" ? record : replay) = argv[++first];
    } else {
      Misused();
    }
  }
  const int given = argc - first;
  if (given < 3 || given > 4) {
    Misused();
  }
  const auto number = static_cast<std::uint16_t>(Number(argv[first], UINT16_MAX));
  const auto port = static_cast<std::uint16_t>(Number(argv[first + 1], UINT16_MAX));
  const auto mark = static_cast<std::uint32_t>(Number(argv[first + 2], UINT32_MAX));
  const unsigned long count = given == 4 ? Number(argv[first + 3], ULONG_MAX) : 0;

  // The same filter on yesterday's traffic: a replay takes the same calls as the kernel's queue.
  auto queue = replay != nullptr ? netfilter::Queue::Replay(replay) : netfilter::Queue::Open(number);
  if (!queue) {
    std::fprintf(stderr, "drop-udp-port: %s\n", queue.error().text().c_str());
    return 1;
  }
  if (reject) {
    if (const netfilter::Status allowed = queue->AllowRejects(mark); !allowed) {
      std::fprintf(stderr, "drop-udp-port: %s\n", allowed.error().text().c_str());
      return 1;
    }
  }
  if (record != nullptr) {
    if (const netfilter::Status recording = queue->Record(record); !recording) {
      std::fprintf(stderr, "drop-udp-port: %s\n", recording.error().text().c_str());
      return 1;
    }
  }
  StopOnSignals();
  const std::string source = replay != nullptr ? std::string("replaying ") + replay : "queue " + std::to_string(number);
  std::printf("drop-udp-port: %s, %s UDP to port %u, marking the rest %u\n", source.c_str(),
              reject ? "rejecting" : "dropping", port, mark);
  std::fflush(stdout);

  const netfilter::Decision refuse =
      reject ? netfilter::Decision::Reject(netfilter::RejectWith::kPortUnreachable) : netfilter::Decision::Drop();
  const netfilter::Decision pass = netfilter::Decision::Accept().WithMark(mark);
  unsigned long seen = 0;
  unsigned long refused = 0;
  while (!stopping && (count == 0 || seen < count)) {
    auto received = queue->Receive();
    if (!received) {
      const int code = received.error().code();
      if (code == EINTR) {
        continue;
      }
      if (code == ENODATA && replay != nullptr) {
        break;  // the end of the capture
      }
      std::fprintf(stderr, "drop-udp-port: %s\n", received.error().text().c_str());
      return 1;
    }
    netfilter::Packet& packet = *received;
    const auto udp = packet.ip().UDP();
    const bool drop = udp && udp->dport() == port;
    if (const netfilter::Status answered = packet.Give(drop ? refuse : pass); !answered) {
      std::fprintf(stderr, "drop-udp-port: %s\n", answered.error().text().c_str());
    }
    refused += drop ? 1 : 0;
    ++seen;
  }
  // Sends what is held back and writes out what the recording buffers: a full disk shows here.
  const netfilter::Status flushed = queue->Flush();
  const netfilter::ReceiveStats stats = queue->stats();
  std::printf("drop-udp-port: %llu packets, %lu %s\n", static_cast<unsigned long long>(stats.received), refused,
              reject ? "rejected" : "dropped");
  if (!flushed) {
    std::fprintf(stderr, "drop-udp-port: %s\n", flushed.error().text().c_str());
    return 1;
  }
  return 0;
}
