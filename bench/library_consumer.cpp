// nfq-library: the library's pull queue (netfilter::Queue) as a consumer in
// the end-to-end benchmark, beside the reference (reference_consumer.cpp),
// with the same command line, counting and report, so the driver treats
// both alike.
//
//   nfq-library [--rcvbuf BYTES] [--gso] [--queue-length N] [--thread-per-queue]
//               [--bypass-after N --bypass-mark M] [--record FILE] QUEUE|FIRST:LAST...
//
// Every packet is accepted inline, as soon as it is received. With
// --bypass-after, as the flow-bypass example does: the N-th packet of each
// TCP or UDP flow and any after it are accepted with mark M, for connmark
// rules that let the kernel pass the flow's later packets. By default the
// process has one thread, which serves all the queues as the reference does:
// it polls their descriptors beside those of the stop signals and standard
// input. With --thread-per-queue each queue gets a thread of its own that
// blocks in Receive; FIRST:LAST binds a range with Queue::OpenRange, for a
// rule with --queue-balance FIRST:LAST.
//
// --record records each queue (Queue::Record) to FILE, the N-th queue bound
// after the first to FILE.N.
//
// --queue-length is the kernel queue's limit (default 100, the daemon's and
// the reference's); --rcvbuf sets each socket's receive buffer (default: the
// library sizes it for a full queue); --gso queues GSO packets whole.
//
// It ends at SIGINT, SIGTERM or the end of standard input, and then prints
// "received=N accepted=N verdict_failures=N". Exit status 0 after a clean
// end, 1 when set-up or a receive fails, 2 for a bad command line.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/consumer_common.h"
#include "netfilter/netfilter.h"

namespace {

using bench::InputOpen;
using bench::ParseNumber;

// Packets taken from one queue before the others get a turn.
constexpr std::size_t kBurst = 64;

/// The command line.
struct Settings {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;  // first, count
  int rcvbuf = 0;
  bool gso = false;
  std::uint32_t queue_length = 100;
  bool thread_per_queue = false;
  /// Packets judged per flow before its mark (0: no marks at all), and the mark.
  std::uint32_t bypass_after = 0;
  std::uint32_t bypass_mark = 0;
  /// Where each queue records; empty for no recording.
  std::string record;
};

/// What one thread did; summed at the end.
struct Counts {
  unsigned long long received = 0;
  unsigned long long accepted = 0;
  unsigned long long verdict_failures = 0;
};

std::atomic<bool> stopping{false};

/// Only there so that SIGUSR1 interrupts a blocking receive (EINTR).
extern "C" void Interrupted(int /*signal*/) {}

/// Reads QUEUE or FIRST:LAST.
bool ParseQueues(std::string_view text, Settings& settings) {
  long long first = 0;
  long long last = 0;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!ParseNumber(text, 0xFFFF, first)) {
      return false;
    }
    last = first;
  } else if (!ParseNumber(text.substr(0, colon), 0xFFFF, first) || !ParseNumber(text.substr(colon + 1), 0xFFFF, last) ||
             last < first) {
    return false;
  }
  settings.ranges.emplace_back(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last - first + 1));
  return true;
}

/// Parses the command line; gives false, with a message written, when it is bad.
bool ParseSettings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long long value = 0;
    if (arg == "--gso") {
      settings.gso = true;
    } else if (arg == "--thread-per-queue") {
      settings.thread_per_queue = true;
    } else if (arg == "--bypass-after" || arg == "--bypass-mark") {
      if (i + 1 == argc || !ParseNumber(argv[i + 1], 0xFFFFFFFF, value) || value == 0) {
        (void)std::fprintf(stderr, "nfq-library: %s needs a positive number\n", argv[i]);
        return false;
      }
      ++i;
      (arg == "--bypass-after" ? settings.bypass_after : settings.bypass_mark) = static_cast<std::uint32_t>(value);
    } else if (arg == "--record") {
      if (i + 1 == argc) {
        (void)std::fprintf(stderr, "nfq-library: --record needs a file\n");
        return false;
      }
      settings.record = argv[++i];
    } else if (arg == "--rcvbuf" || arg == "--queue-length") {
      if (i + 1 == argc || !ParseNumber(argv[i + 1], 0x7FFFFFFF, value) || value == 0) {
        (void)std::fprintf(stderr, "nfq-library: %s needs a positive number\n", argv[i]);
        return false;
      }
      ++i;
      if (arg == "--rcvbuf") {
        settings.rcvbuf = static_cast<int>(value);
      } else {
        settings.queue_length = static_cast<std::uint32_t>(value);
      }
    } else if (!ParseQueues(arg, settings)) {
      (void)std::fprintf(stderr, "nfq-library: bad queue number or range '%s'\n", argv[i]);
      return false;
    }
  }
  if (settings.ranges.empty() || (settings.bypass_after == 0) != (settings.bypass_mark == 0)) {
    (void)std::fprintf(stderr,
                       "usage: nfq-library [--rcvbuf BYTES] [--gso] [--queue-length N] [--thread-per-queue] "
                       "[--bypass-after N --bypass-mark M] [--record FILE] QUEUE|FIRST:LAST...\n");
    return false;
  }
  return true;
}

/// Packets seen per flow, for --bypass-after; one per serving thread.
class Flows {
 public:
  Flows(std::uint32_t after, std::uint32_t mark) : after_(after), mark_(mark) {}

  /// The decision for `packet`: Accept, with the mark once its flow has had `after` packets.
  netfilter::Decision Judge(const netfilter::Packet& packet) {
    if (after_ == 0) {
      return netfilter::Decision::Accept();
    }
    const std::string key = Key(packet.payload());
    if (key.empty()) {
      return netfilter::Decision::Accept();
    }
    if (seen_.size() == kMostFlows && !seen_.contains(key)) {
      seen_.clear();
    }
    return ++seen_[key] >= after_ ? netfilter::Decision::Accept().WithMark(mark_) : netfilter::Decision::Accept();
  }

 private:
  static constexpr std::size_t kMostFlows = 65536;

  /// The protocol and the two ends of a TCP or UDP packet, the same both
  /// ways; empty for anything else. Read from the bytes: IPv4 with its
  /// options, IPv6 without extension headers.
  static std::string Key(std::span<const std::uint8_t> ip) {
    if (ip.empty()) {
      return {};
    }
    std::size_t header = 0;
    std::size_t address = 0;
    std::size_t length = 0;
    std::uint8_t protocol = 0;
    if (ip[0] >> 4 == 4 && ip.size() >= 20) {
      header = std::size_t{ip[0] & 0x0FU} * 4;
      protocol = ip[9];
      address = 12;
      length = 4;
    } else if (ip[0] >> 4 == 6 && ip.size() >= 40) {
      header = 40;
      protocol = ip[6];
      address = 8;
      length = 16;
    } else {
      return {};
    }
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || ip.size() < header + 4) {
      return {};
    }
    const auto end = [&](std::size_t at, std::size_t port) {
      std::string part(reinterpret_cast<const char*>(ip.data() + at), length);
      return part.append(reinterpret_cast<const char*>(ip.data() + port), 2);
    };
    std::string source = end(address, header);
    std::string destination = end(address + length, header + 2);
    if (destination < source) {
      std::swap(source, destination);
    }
    return std::string(1, static_cast<char>(protocol)) + source + destination;
  }

  std::uint32_t after_;
  std::uint32_t mark_;
  std::unordered_map<std::string, std::uint32_t> seen_;
};

/// The next packet: waiting for it with Wait::kBlock, else what is there now.
netfilter::Result<std::optional<netfilter::Packet>> Next(netfilter::Queue& queue, netfilter::Wait wait) {
  if (wait == netfilter::Wait::kDontWait) {
    return queue.TryReceive();
  }
  auto got = queue.Receive();
  if (!got) {
    return std::move(got).error();
  }
  return std::optional<netfilter::Packet>(std::move(got).value());
}

/// Takes up to kBurst packets from `queue`, accepting each as it comes, as
/// the reference does: a verdict that waited for the rest of a batch would
/// hold the sender's socket memory longer. Gives false when a receive fails
/// for another reason than the stop signal.
bool Drain(netfilter::Queue& queue, netfilter::Wait wait, Flows& flows, Counts& counts) {
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto got = Next(queue, wait);
    if (!got) {
      if (got.error().code() == EINTR) {
        return true;
      }
      (void)std::fprintf(stderr, "nfq-library: %s\n", got.error().text().c_str());
      return false;
    }
    if (!got.value()) {
      return true;
    }
    ++counts.received;
    if (got.value()->Give(flows.Judge(*got.value()))) {
      ++counts.accepted;
    } else {
      ++counts.verdict_failures;
    }
  }
  return true;
}

/// Whether a stop came, by a poll's results for the stop signals' descriptor
/// and standard input; stops watching an input that is not there at all.
bool StopAsked(const pollfd& signal, pollfd& input) {
  if ((signal.revents & POLLIN) != 0) {
    return true;
  }
  if ((input.revents & POLLNVAL) != 0) {
    // No standard input at all: nothing to end on but a signal.
    input.fd = -1;
    return false;
  }
  return input.revents != 0 && !InputOpen();
}

/// Serves every queue on the calling thread, as the reference does: polls
/// their descriptors beside the stop signals' and standard input, and ends
/// on either.
bool ServeAll(const std::vector<netfilter::Queue*>& queues, int signal_fd, Flows& flows, Counts& counts) {
  std::vector<pollfd> watched;
  for (const netfilter::Queue* queue : queues) {
    watched.push_back({queue->fd(), POLLIN, 0});
  }
  const std::size_t signal_slot = watched.size();
  watched.push_back({signal_fd, POLLIN, 0});
  watched.push_back({STDIN_FILENO, POLLIN, 0});
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      (void)std::fprintf(stderr, "nfq-library: poll: %s\n", std::strerror(errno));
      return false;
    }
    for (std::size_t i = 0; i < queues.size(); ++i) {
      if (watched[i].revents != 0 && !Drain(*queues[i], netfilter::Wait::kDontWait, flows, counts)) {
        return false;
      }
    }
    if (StopAsked(watched[signal_slot], watched[signal_slot + 1])) {
      return true;
    }
  }
}

/// Serves one queue on a thread of its own, blocking in the receive, until
/// SIGUSR1 interrupts it once `stopping` is set.
bool ServeOne(netfilter::Queue& queue, Flows flows, Counts& counts) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  while (!stopping.load(std::memory_order_relaxed)) {
    if (!Drain(queue, netfilter::Wait::kBlock, flows, counts)) {
      return false;
    }
  }
  return true;
}

/// Waits for a stop signal or the end of standard input.
void WaitForStop(int signal_fd) {
  std::array<pollfd, 2> watched{{{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (StopAsked(watched[0], watched[1])) {
      return;
    }
  }
}

/// A serving thread and whether it is done.
struct Server {
  std::thread thread;
  std::atomic<bool> done{false};
  bool ok = true;
  Counts counts;
};

/// The program; main only keeps an exception from ending it unreported.
int Run(int argc, char** argv) {
  Settings settings;
  if (!ParseSettings(argc, argv, settings)) {
    return 2;
  }

  // Every thread inherits this mask: the stop signals come through a
  // descriptor, and SIGUSR1 only in the serving threads, to interrupt them.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  struct sigaction interrupt {};
  interrupt.sa_handler = &Interrupted;
  sigemptyset(&interrupt.sa_mask);
  // No SA_RESTART: the receive must come back with EINTR.
  interrupt.sa_flags = 0;
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) < 0 || sigaction(SIGUSR1, &interrupt, nullptr) < 0) {
    (void)std::fprintf(stderr, "nfq-library: signals: %s\n", std::strerror(errno));
    return 1;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    (void)std::fprintf(stderr, "nfq-library: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  netfilter::Options options;
  options.queue_length = settings.queue_length;
  options.gso = settings.gso;
  options.receive_buffer = settings.rcvbuf;
  std::vector<netfilter::Queue> queues;
  for (const auto& [first, count] : settings.ranges) {
    auto opened = netfilter::Queue::OpenRange(first, count, options);
    if (!opened) {
      (void)std::fprintf(stderr, "nfq-library: %s\n", opened.error().text().c_str());
      return 1;
    }
    for (netfilter::Queue& queue : opened.value()) {
      queues.push_back(std::move(queue));
    }
  }
  for (std::size_t i = 0; i < queues.size() && !settings.record.empty(); ++i) {
    const std::string path = i == 0 ? settings.record : settings.record + "." + std::to_string(i);
    if (auto recording = queues[i].Record(path); !recording) {
      (void)std::fprintf(stderr, "nfq-library: %s\n", recording.error().text().c_str());
      return 1;
    }
  }
  std::string bound;
  for (const netfilter::Queue& queue : queues) {
    if (!bound.empty()) {
      bound += ',';
    }
    bound += std::to_string(queue.number());
  }
  int rcvbuf = -1;
  socklen_t length = sizeof rcvbuf;
  if (getsockopt(queues.front().fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &length) < 0) {
    rcvbuf = -1;
  }

  Counts total;
  int status = 0;
  if (!settings.thread_per_queue) {
    std::vector<netfilter::Queue*> all;
    for (netfilter::Queue& queue : queues) {
      all.push_back(&queue);
    }
    (void)std::printf("ready queues=%s rcvbuf=%d threads=1\n", bound.c_str(), rcvbuf);
    (void)std::fflush(stdout);
    Flows flows(settings.bypass_after, settings.bypass_mark);
    status = ServeAll(all, signal_fd, flows, total) ? 0 : 1;
  } else {
    std::vector<Server> servers(queues.size());
    for (std::size_t i = 0; i < queues.size(); ++i) {
      Server& server = servers[i];
      server.thread = std::thread([&server, &queue = queues[i], &settings] {
        server.ok = ServeOne(queue, Flows(settings.bypass_after, settings.bypass_mark), server.counts);
        server.done.store(true, std::memory_order_release);
      });
    }
    (void)std::printf("ready queues=%s rcvbuf=%d threads=%zu\n", bound.c_str(), rcvbuf, servers.size());
    (void)std::fflush(stdout);

    WaitForStop(signal_fd);
    stopping.store(true, std::memory_order_relaxed);
    for (Server& server : servers) {
      // A signal that lands between the thread's look at the flag and its
      // receive is lost, so it is sent again until the thread ends.
      while (!server.done.load(std::memory_order_acquire)) {
        pthread_kill(server.thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      server.thread.join();
      status = server.ok ? status : 1;
      total.received += server.counts.received;
      total.accepted += server.counts.accepted;
      total.verdict_failures += server.counts.verdict_failures;
    }
  }

  (void)std::printf("received=%llu accepted=%llu verdict_failures=%llu\n", total.received, total.accepted,
                    total.verdict_failures);
  (void)std::fflush(stdout);
  queues.clear();
  close(signal_fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    (void)std::fprintf(stderr, "nfq-library: %s\n", error.what());
  }
  return 1;
}
