// flow-bypass: judges the first packets of each TCP or UDP flow on one
// netfilter queue, then lets the kernel pass the rest of the flow without
// queueing it. The last judged packet is accepted with a mark; a rule after
// the queue saves that mark to the connection, and a rule ahead of the
// queue accepts the connection's later packets by it:
//
//   iptables -t mangle -A INPUT -m connmark --mark 7 -j ACCEPT
//   iptables -t mangle -A INPUT -p tcp -j NFQUEUE --queue-num 0 --queue-bypass
//   iptables -t mangle -A INPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
//   iptables -A INPUT -m mark --mark 7 -j CONNMARK --save-mark
//   flow-bypass 0 10 7                # queue, packets judged per flow, mark
//
// The rules queue all TCP and UDP input. Without --queue-bypass the kernel
// drops it all while this program is not running, an SSH session to the
// host included; to keep that port out of the queue, accept it first:
//   iptables -t mangle -I INPUT -p tcp --dport 22 -j ACCEPT
// The save rule matches the mark, so that a packet accepted ahead of the
// queue (mark 0) does not overwrite the connection's mark. Packets already
// queued when the mark is saved still come here, and get the mark too.
// It stops on SIGINT or SIGTERM and prints what it judged.
//
// --record FILE writes every packet it judges, with its verdict, to a
// pcapng file that Wireshark, tshark and tcpdump open (`tshark -r FILE -Y
// 'frame.comment contains "set-mark"'` lists the marked ones). --replay FILE
// judges the packets of a capture instead, binding nothing and needing no
// privilege, and stops at the end of the file: a capture taken with no
// rules in place (tcpdump's, say) holds whole flows, and shows how many
// packets of each the filter would have judged.
//
//   flow-bypass --replay in.pcap --record out.pcapng 0 10 7

#include <netfilter/netfilter.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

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
    "usage: flow-bypass [--record FILE] [--replay FILE] QUEUE JUDGED MARK\n"
    "Judges the first JUDGED packets of each TCP or UDP flow on netfilter queue QUEUE and accepts\n"
    "the last of them with mark MARK (1 or more), for rules that save it to the connection and\n"
    "accept the connection's later packets ahead of the queue; stops on SIGINT or SIGTERM.\n"
    "  --record FILE  write every packet and its verdict to the pcapng file FILE\n"
    "  --replay FILE  take the packets of the capture FILE instead of the queue's, binding\n"
    "                 nothing, and stop at its end\n";

/// Flows remembered at most; past that the table starts afresh, and flows still queued are judged again.
constexpr std::size_t kMostFlows = 65536;

/// Exits with the usage on standard error, binding nothing.
[[noreturn]] void Misused() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

/// `text` as a decimal number from `least` to `most`, or exits with the usage.
unsigned long Number(const char* text, unsigned long least, unsigned long most) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || value < least || value > most) {
    Misused();
  }
  return value;
}

/// The flow a packet belongs to, the same both ways: protocol, then its two
/// ends (address and port) in a fixed order. Empty for anything but TCP and UDP.
std::string FlowOf(const netfilter::Packet& packet) {
  const netfilter::IpPacket& ip = packet.ip();
  std::string source;
  std::string destination;
  if (const auto v4 = ip.IPv4()) {
    source = v4->src_addr().to_string();
    destination = v4->dst_addr().to_string();
  } else if (const auto v6 = ip.IPv6()) {
    source = v6->src_addr().to_string();
    destination = v6->dst_addr().to_string();
  } else {
    return {};
  }
  std::string protocol;
  if (const auto tcp = ip.TCP()) {
    protocol = "tcp";
    source += " " + std::to_string(tcp->sport());
    destination += " " + std::to_string(tcp->dport());
  } else if (const auto udp = ip.UDP()) {
    protocol = "udp";
    source += " " + std::to_string(udp->sport());
    destination += " " + std::to_string(udp->dport());
  } else {
    return {};
  }
  if (destination < source) {
    std::swap(source, destination);
  }
  return protocol + " " + source + " " + destination;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = nullptr;
  const char* replay = nullptr;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((option == "--record" || option == "--replay") && first + 1 < argc) {
      (option == "--record" ? record : replay) = argv[++first];
    } else {
      Misused();
    }
  }
  if (argc - first != 3) {
    Misused();
  }
  const auto number = static_cast<std::uint16_t>(Number(argv[first], 0, UINT16_MAX));
  const unsigned long judged = Number(argv[first + 1], 1, UINT32_MAX);
  const auto mark = static_cast<std::uint32_t>(Number(argv[first + 2], 1, UINT32_MAX));

  // The same filter on yesterday's traffic: a replay takes the same calls as the kernel's queue.
  auto queue = replay != nullptr ? netfilter::Queue::Replay(replay) : netfilter::Queue::Open(number);
  if (!queue) {
    std::fprintf(stderr, "flow-bypass: %s\n", queue.error().text().c_str());
    return 1;
  }
  if (record != nullptr) {
    if (const netfilter::Status recording = queue->Record(record); !recording) {
      std::fprintf(stderr, "flow-bypass: %s\n", recording.error().text().c_str());
      return 1;
    }
  }
  StopOnSignals();
  const std::string source = replay != nullptr ? std::string("replaying ") + replay : "queue " + std::to_string(number);
  std::printf("flow-bypass: %s, judging %lu packets of each flow, then mark %u\n", source.c_str(), judged, mark);
  std::fflush(stdout);

  std::unordered_map<std::string, unsigned long> seen;  // packets judged per flow
  unsigned long long packets = 0;
  unsigned long long marked = 0;
  while (!stopping) {
    auto received = queue->Receive();
    if (!received) {
      const int code = received.error().code();
      if (code == EINTR) {
        continue;
      }
      if (code == ENODATA && replay != nullptr) {
        break;  // the end of the capture
      }
      std::fprintf(stderr, "flow-bypass: %s\n", received.error().text().c_str());
      return 1;
    }
    netfilter::Packet& packet = *received;
    ++packets;
    const std::string flow = FlowOf(packet);
    // Your filter's judgement goes here; this one accepts everything.
    netfilter::Decision decision = netfilter::Decision::Accept();
    if (!flow.empty()) {
      if (seen.size() == kMostFlows && !seen.contains(flow)) {
        seen.clear();
      }
      if (++seen[flow] >= judged) {
        decision = decision.WithMark(mark);  // saved to the connection by the CONNMARK rule
        ++marked;
      }
    }
    if (const netfilter::Status given = packet.Give(decision); !given) {
      std::fprintf(stderr, "flow-bypass: %s\n", given.error().text().c_str());
    }
  }
  // Sends what is held back and writes out what the recording buffers: a full disk shows here.
  const netfilter::Status flushed = queue->Flush();
  std::printf("flow-bypass: judged %llu packets of %zu flows, marked %llu\n", packets, seen.size(), marked);
  if (!flushed) {
    std::fprintf(stderr, "flow-bypass: %s\n", flushed.error().text().c_str());
    return 1;
  }
  return 0;
}
