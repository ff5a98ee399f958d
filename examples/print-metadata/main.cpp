// print-metadata: prints what the kernel says about each packet on one
// netfilter queue, accepts it, and prints the queue's counters at the end.
//
//   iptables -A OUTPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
//   print-metadata 0 [COUNT]        # stops after COUNT packets, or on SIGINT or SIGTERM
//   print-metadata --netns blue 0   # a queue of the namespace `ip netns add blue` made
//   print-metadata --replay in.pcap 0
//
// It asks for the sender's uid and gid, which the kernel knows for packets
// of local sockets (the OUTPUT chain), for each packet's conntrack entry,
// where the kernel's queues carry it, and to be told when the socket's
// buffer overflows.
//
// --record FILE writes every packet, with its verdict, to a pcapng file
// that Wireshark, tshark and tcpdump open. --replay FILE prints the packets
// of a capture instead of the queue's, with what the file holds of them (a
// recording holds the metadata above but uid, gid and conntrack, and the
// verdict each packet got), binding nothing and needing no privilege; it
// stops at the end of the file.

#include <netfilter/netfilter.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void Stop(int /*signal*/) { stopping = 1; }

void StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

constexpr const char* kUsage =
    "usage: print-metadata [--netns NAME | --replay FILE] [--record FILE] QUEUE [COUNT]\n"
    "Prints what the kernel says about each packet on netfilter queue QUEUE and accepts it;\n"
    "stops after COUNT packets, or on SIGINT or SIGTERM.\n"
    "  --netns NAME   the queue of network namespace NAME (/run/netns/NAME)\n"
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

/// An interface index with its name in the queue's namespace, "-" for none.
std::string Interface(const netfilter::Queue& queue, std::uint32_t index) {
  if (index == 0) {
    return "-";
  }
  const auto name = queue.InterfaceName(index);
  return std::to_string(index) + (name ? "(" + *name + ")" : "");
}

const char* StateName(std::optional<netfilter::ConntrackState> state) {
  if (!state) {
    return "?";
  }
  switch (*state) {
    case netfilter::ConntrackState::kEstablished:
      return "established";
    case netfilter::ConntrackState::kRelated:
      return "related";
    case netfilter::ConntrackState::kNew:
      return "new";
    case netfilter::ConntrackState::kEstablishedReply:
      return "established-reply";
    case netfilter::ConntrackState::kRelatedReply:
      return "related-reply";
    case netfilter::ConntrackState::kUntracked:
      return "untracked";
  }
  return "?";
}

const char* HookName(netfilter::Hook hook) {
  switch (hook) {
    case netfilter::Hook::kPreRouting:
      return "prerouting";
    case netfilter::Hook::kLocalIn:
      return "input";
    case netfilter::Hook::kForward:
      return "forward";
    case netfilter::Hook::kLocalOut:
      return "output";
    case netfilter::Hook::kPostRouting:
      return "postrouting";
  }
  return "?";
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

/// The verdict a recording gave a packet: "drop", "accept mark 0x7", "queue 3 bypass", ...
std::string VerdictText(const netfilter::RecordedVerdict& recorded) {
  constexpr std::uint32_t kQueue = 3;
  const std::uint32_t word = recorded.verdict;
  std::string text;
  if ((word & 0x7FFFU) == kQueue) {
    text = "queue " + std::to_string(word >> 16U) + ((word & 0x8000U) != 0 ? " bypass" : "");
  } else {
    static const char* const kNames[] = {"drop", "accept", "stolen", "queue", "repeat", "stop"};
    text = word < 6 ? kNames[word] : "verdict " + Hex(word);
  }
  text += recorded.reject ? " reject" : "";
  text += recorded.mark ? " mark " + Hex(*recorded.mark) : "";
  text += recorded.conn_mark ? " connmark " + Hex(*recorded.conn_mark) : "";
  text += recorded.payload_replaced ? " payload replaced" : "";
  text += recorded.release ? " (released)" : "";
  text += recorded.after_close ? " (after close)" : "";
  return text;
}

void Print(const netfilter::Queue& queue, const netfilter::Packet& packet) {
  const netfilter::Metadata& meta = packet.metadata();
  std::printf("packet %u: hook %s, protocol 0x%04x, %zu bytes", packet.id(), HookName(meta.hook), meta.hw_protocol,
              packet.payload().size());
  if (meta.original_length) {
    std::printf(" of %u", *meta.original_length);
  }
  std::printf(", in %s, out %s, mark %u", Interface(queue, meta.in_interface).c_str(),
              Interface(queue, meta.out_interface).c_str(), meta.mark);
  if (meta.uid) {
    std::printf(", uid %u", *meta.uid);
  }
  if (meta.gid) {
    std::printf(", gid %u", *meta.gid);
  }
  if (meta.timestamp) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(meta.timestamp->time_since_epoch());
    std::printf(", time %lld.%06lld", static_cast<long long>(since.count() / 1'000'000),
                static_cast<long long>(since.count() % 1'000'000));
  }
  if (meta.hw_address) {
    std::printf(", hw");
    for (const std::uint8_t byte : meta.hw_address->view()) {
      std::printf(" %02x", byte);
    }
  }
  if (meta.gso) {
    std::printf(", gso");
  }
  if (meta.priority) {
    std::printf(", priority %u", *meta.priority);
  }
  if (meta.vlan) {
    std::printf(", vlan 0x%04x id %u priority %u", meta.vlan->protocol, unsigned{meta.vlan->id()},
                unsigned{meta.vlan->priority()});
  }
  if (!meta.l2_header.empty()) {
    std::printf(", l2 header %zu bytes", meta.l2_header.size());
  }
  if (packet.ip().network() == netfilter::IpPacket::Network::kOther) {
    std::printf(", not IP");
  }
  if (const auto ct = packet.conntrack()) {
    const netfilter::ConntrackTuple& o = ct->original;
    std::printf(", ct %s, protocol %u %s:%u > %s:%u, mark %u, zone %u, status 0x%x", StateName(ct->state), o.protocol,
                o.source.text().c_str(), o.source_port, o.destination.text().c_str(), o.destination_port, ct->mark,
                ct->zone, ct->status);
    if (ct->id) {
      std::printf(", id %u", *ct->id);
    }
    for (const unsigned label : ct->labels) {
      std::printf(", label %u", label);
    }
  }
  if (const auto recorded = packet.recorded()) {
    std::printf(", recorded %s", VerdictText(*recorded).c_str());
  }
  std::printf("\n");
}

/// Binds queue `number` with `options` and conntrack, or without it where the kernel's queues do not carry it.
netfilter::Result<netfilter::Queue> OpenWithConntrack(std::uint16_t number, netfilter::Options& options) {
  options.conntrack = true;
  auto queue = netfilter::Queue::Open(number, options);
  if (!queue && queue.error().code() == EOPNOTSUPP) {
    std::fprintf(stderr, "print-metadata: %s; going on without conntrack\n", queue.error().text().c_str());
    options.conntrack = false;
    queue = netfilter::Queue::Open(number, options);
  }
  return queue;
}

}  // namespace

int main(int argc, char** argv) {
  netfilter::Options options;
  options.uid_gid = true;
  options.report_overflow = true;
  const char* record = nullptr;
  const char* replay = nullptr;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (first + 1 == argc) {
      Misused();
    }
    if (option == "--netns") {
      options.netns = argv[++first];
    } else if (option == "--record") {
      record = argv[++first];
    } else if (option == "--replay") {
      replay = argv[++first];
    } else {
      Misused();
    }
  }
  // A replay binds nothing, in no namespace.
  if (argc - first < 1 || argc - first > 2 || (replay != nullptr && !options.netns.empty())) {
    Misused();
  }
  const unsigned long number = Number(argv[first], UINT16_MAX);
  const unsigned long count = argc - first == 2 ? Number(argv[first + 1], ULONG_MAX) : 0;
  // The same code on yesterday's traffic: a replay takes the same calls as the kernel's queue.
  auto queue = replay != nullptr ? netfilter::Queue::Replay(replay)
                                 : OpenWithConntrack(static_cast<std::uint16_t>(number), options);
  if (!queue) {
    std::fprintf(stderr, "print-metadata: %s\n", queue.error().text().c_str());
    return 1;
  }
  if (record != nullptr) {
    if (const netfilter::Status recording = queue->Record(record); !recording) {
      std::fprintf(stderr, "print-metadata: %s\n", recording.error().text().c_str());
      return 1;
    }
  }
  StopOnSignals();
  const std::string source = replay != nullptr ? std::string("replay ") + replay : "queue " + std::to_string(number);
  std::printf("print-metadata: %s\n", source.c_str());
  std::fflush(stdout);

  unsigned long seen = 0;
  while (!stopping && (count == 0 || seen < count)) {
    auto received = queue->Receive();
    if (!received) {
      const int code = received.error().code();
      if (code == EINTR) {
        continue;
      }
      if (code == ENOBUFS) {
        // The kernel dropped what did not fit; the queue goes on.
        std::fprintf(stderr, "print-metadata: %s\n", received.error().text().c_str());
        continue;
      }
      if (code == ENODATA && replay != nullptr) {
        break;  // the end of the capture
      }
      std::fprintf(stderr, "print-metadata: %s\n", received.error().text().c_str());
      return 1;
    }
    Print(*queue, *received);
    std::fflush(stdout);
    (void)received->Accept();
    ++seen;
  }

  // Sends what is held back and writes out what the recording buffers: a full disk shows here.
  const netfilter::Status flushed = queue->Flush();
  const netfilter::ReceiveStats stats = queue->stats();
  std::printf("%s: received %llu, ignored %llu, refused %llu, released %llu, overflows %llu\n", source.c_str(),
              static_cast<unsigned long long>(stats.received), static_cast<unsigned long long>(stats.ignored),
              static_cast<unsigned long long>(stats.refused), static_cast<unsigned long long>(stats.released),
              static_cast<unsigned long long>(stats.overflows));
  // The kernel's table of the queue's namespace.
  if (replay == nullptr) {
    if (const auto kernel = netfilter::ReadKernelStats(static_cast<std::uint16_t>(number), options)) {
      std::printf("kernel: waiting %u, queue full %u, socket full %u, last id %u\n", kernel->queue_total,
                  kernel->queue_dropped, kernel->user_dropped, kernel->id_sequence);
    }
  }
  if (!flushed) {
    std::fprintf(stderr, "print-metadata: %s\n", flushed.error().text().c_str());
    return 1;
  }
  return 0;
}
