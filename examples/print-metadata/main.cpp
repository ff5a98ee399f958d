// print-metadata: prints what the kernel says about each packet on one
// netfilter queue, accepts it, and prints the queue's counters at the end.
//
//   iptables -A OUTPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
//   print-metadata 0 [COUNT]        # stops after COUNT packets, or on SIGINT or SIGTERM
//   print-metadata --netns blue 0   # a queue of the namespace `ip netns add blue` made
//
// It asks for the sender's uid and gid, which the kernel knows for packets
// of local sockets (the OUTPUT chain), for each packet's conntrack entry,
// where the kernel's queues carry it, and to be told when the socket's
// buffer overflows.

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
    "usage: print-metadata [--netns NAME] QUEUE [COUNT]\n"
    "Prints what the kernel says about each packet on netfilter queue QUEUE and accepts it;\n"
    "stops after COUNT packets, or on SIGINT or SIGTERM. With --netns, the queue is the one of\n"
    "network namespace NAME (/run/netns/NAME).\n";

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
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  netfilter::Options options;
  options.uid_gid = true;
  options.report_overflow = true;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--netns") {
    options.netns = argv[2];
    first = 3;
  }
  if (argc - first < 1 || argc - first > 2) {
    Misused();
  }
  const unsigned long number = Number(argv[first], UINT16_MAX);
  const unsigned long count = argc - first == 2 ? Number(argv[first + 1], ULONG_MAX) : 0;
  options.conntrack = true;
  auto queue = netfilter::Queue::Open(static_cast<std::uint16_t>(number), options);
  if (!queue && queue.error().code() == EOPNOTSUPP) {
    std::fprintf(stderr, "print-metadata: %s; going on without conntrack\n", queue.error().text().c_str());
    options.conntrack = false;
    queue = netfilter::Queue::Open(static_cast<std::uint16_t>(number), options);
  }
  if (!queue) {
    std::fprintf(stderr, "print-metadata: %s\n", queue.error().text().c_str());
    return 1;
  }
  StopOnSignals();
  std::printf("print-metadata: queue %lu\n", number);
  std::fflush(stdout);

  unsigned long seen = 0;
  while (!stopping && (count == 0 || seen < count)) {
    auto received = queue->Receive();
    if (!received) {
      if (received.error().code() == EINTR) {
        continue;
      }
      if (received.error().code() == ENOBUFS) {
        // The kernel dropped what did not fit; the queue goes on.
        std::fprintf(stderr, "print-metadata: %s\n", received.error().text().c_str());
        continue;
      }
      std::fprintf(stderr, "print-metadata: %s\n", received.error().text().c_str());
      return 1;
    }
    Print(*queue, *received);
    std::fflush(stdout);
    (void)received->Accept();
    ++seen;
  }

  const netfilter::ReceiveStats stats = queue->stats();
  std::printf("queue %lu: received %llu, ignored %llu, refused %llu, released %llu, overflows %llu\n", number,
              static_cast<unsigned long long>(stats.received), static_cast<unsigned long long>(stats.ignored),
              static_cast<unsigned long long>(stats.refused), static_cast<unsigned long long>(stats.released),
              static_cast<unsigned long long>(stats.overflows));
  // The kernel's table of the queue's namespace.
  if (const auto kernel = netfilter::ReadKernelStats(static_cast<std::uint16_t>(number), options)) {
    std::printf("kernel: waiting %u, queue full %u, socket full %u, last id %u\n", kernel->queue_total,
                kernel->queue_dropped, kernel->user_dropped, kernel->id_sequence);
  }
  return 0;
}
