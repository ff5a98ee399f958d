// nfq-reference: the yardstick for the daemon's end-to-end benchmark. The
// least a consumer of netfilter queues has to do: bind the queues with the
// daemon's settings and, on one thread, accept every packet inside the
// library's callback. No copy, no packet object, no hand-off.
//
//   nfq-reference [--rcvbuf BYTES] [--gso] [--batch] QUEUE...
//
// One library handle (one netlink socket) per queue, as the daemon has, so
// that the kernel side is the same; a single thread polls all of them. One
// thread is the point of the yardstick: what one core does with inline
// verdicts. Running one process per queue gives the per-queue parallelism of
// the daemon's receive threads instead.
//
// --rcvbuf sets each socket's receive buffer with SO_RCVBUFFORCE (root);
// without it the system default stays, as in the daemon. --gso sets the
// queue's GSO flag, so a GSO packet comes whole instead of in MTU-sized
// segments: the plain loop that library-gso is measured against. --batch
// answers what one drain of a socket took with one batch verdict instead of
// one verdict each: the plain loop with the library's trick.
//
// It ends at SIGINT, SIGTERM or the end of standard input (so a harness can
// keep a pipe open and close it to stop it; note that a shell gives a
// background job /dev/null, which ends it at once), and then prints
// "received=N accepted=N verdict_failures=N". Exit status 0 after a clean
// end, 1 when set-up or a receive fails, 2 for a bad command line.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/consumer_common.h"

namespace {

using bench::InputOpen;
using bench::ParseNumber;

// The daemon's settings.
constexpr std::uint32_t kMaxPacketsInQueue = 100;
constexpr unsigned int kCopyRange = 0xFFFF;
// The daemon's receive buffer: a whole message at the largest copy range.
constexpr std::size_t kReceiveBufferSize = 0xFFFF + 4096;
// Messages taken from one socket before the others get a turn.
constexpr int kBurst = 64;

/// What the run did, over all queues.
struct Counts {
  unsigned long long received = 0;
  unsigned long long accepted = 0;
  unsigned long long verdict_failures = 0;
  /// With --batch: whether to hold verdicts, and the drain's packets not answered yet, the highest id last.
  bool batch = false;
  unsigned long long held = 0;
  std::uint32_t highest = 0;
};

/// The command line.
struct Options {
  std::vector<std::uint16_t> queues;
  int rcvbuf = 0;  // 0: leave the default
  bool gso = false;
  bool batch = false;
};

/// One bound queue: its own library handle, hence its own socket.
struct Binding {
  std::uint16_t number = 0;
  nfq_handle* h = nullptr;
  nfq_q_handle* qh = nullptr;
  int fd = -1;

  Binding() = default;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  Binding(Binding&&) = delete;
  Binding& operator=(Binding&&) = delete;
  ~Binding() {
    // The queue handle goes before the library handle it belongs to.
    if (qh != nullptr) {
      nfq_destroy_queue(qh);
    }
    if (h != nullptr) {
      nfq_close(h);
    }
  }
};

/// Accepts the packet at once; `data` is the run's Counts.
int AcceptInline(nfq_q_handle* qh, nfgenmsg* /*nfmsg*/, nfq_data* nfa, void* data) {
  auto& counts = *static_cast<Counts*>(data);
  ++counts.received;
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  if (header == nullptr) {
    // No id to give a verdict for.
    ++counts.verdict_failures;
    return 0;
  }
  if (counts.batch) {
    ++counts.held;
    counts.highest = ntohl(header->packet_id);
    return 0;
  }
  if (nfq_set_verdict(qh, ntohl(header->packet_id), NF_ACCEPT, 0, nullptr) < 0) {
    ++counts.verdict_failures;
  } else {
    ++counts.accepted;
  }
  return 0;
}

/// Parses the command line; gives false, with a message written, when it is bad.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long long value = 0;
    if (arg == "--gso") {
      options.gso = true;
    } else if (arg == "--batch") {
      options.batch = true;
    } else if (arg == "--rcvbuf" || arg.rfind("--rcvbuf=", 0) == 0) {
      std::string_view text;
      if (arg == "--rcvbuf") {
        if (i + 1 == argc) {
          (void)std::fprintf(stderr, "nfq-reference: --rcvbuf needs a size in bytes\n");
          return false;
        }
        text = argv[++i];
      } else {
        text = arg.substr(std::strlen("--rcvbuf="));
      }
      if (!ParseNumber(text, 0x7FFFFFFF, value) || value == 0) {
        (void)std::fprintf(stderr, "nfq-reference: bad receive buffer size '%.*s'\n", static_cast<int>(text.size()),
                           text.data());
        return false;
      }
      options.rcvbuf = static_cast<int>(value);
    } else if (ParseNumber(arg, 0xFFFF, value)) {
      options.queues.push_back(static_cast<std::uint16_t>(value));
    } else {
      (void)std::fprintf(stderr, "nfq-reference: bad queue number '%s'\n", argv[i]);
      return false;
    }
  }
  if (options.queues.empty()) {
    (void)std::fprintf(stderr, "usage: nfq-reference [--rcvbuf BYTES] [--gso] [--batch] QUEUE...\n");
    return false;
  }
  return true;
}

/// Writes "nfq-reference: queue N: <step>: <errno text>" and gives false.
bool Failed(std::uint16_t queue, const char* step) {
  const int err = errno;
  (void)std::fprintf(stderr, "nfq-reference: queue %u: %s: %s\n", static_cast<unsigned>(queue), step,
                     std::strerror(err));
  return false;
}

/// Binds `queue` as the daemon does (plus what `options` asks), with `counts` as the callback's data.
bool Bind(Binding& binding, std::uint16_t queue, const Options& options, Counts& counts) {
  binding.number = queue;
  binding.h = nfq_open();
  if (binding.h == nullptr) {
    return Failed(queue, "nfq_open");
  }
  // As the daemon does: take the protocol families over from any earlier consumer.
  if (nfq_unbind_pf(binding.h, AF_INET) < 0 || nfq_unbind_pf(binding.h, AF_INET6) < 0) {
    return Failed(queue, "nfq_unbind_pf");
  }
  if (nfq_bind_pf(binding.h, AF_INET) < 0 || nfq_bind_pf(binding.h, AF_INET6) < 0) {
    return Failed(queue, "nfq_bind_pf");
  }
  binding.qh = nfq_create_queue(binding.h, queue, &AcceptInline, &counts);
  if (binding.qh == nullptr) {
    return Failed(queue, "nfq_create_queue");
  }
  if (nfq_set_queue_maxlen(binding.qh, kMaxPacketsInQueue) < 0) {
    return Failed(queue, "nfq_set_queue_maxlen");
  }
  if (nfq_set_mode(binding.qh, NFQNL_COPY_PACKET, kCopyRange) < 0) {
    return Failed(queue, "nfq_set_mode");
  }
  if (options.gso && nfq_set_queue_flags(binding.qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
    return Failed(queue, "nfq_set_queue_flags");
  }
  binding.fd = nfq_fd(binding.h);
  const int on = 1;
  // An overflowing socket buffer drops packets in the kernel; it must not end the loop.
  (void)setsockopt(binding.fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  if (options.rcvbuf != 0 &&
      setsockopt(binding.fd, SOL_SOCKET, SO_RCVBUFFORCE, &options.rcvbuf, sizeof options.rcvbuf) < 0) {
    return Failed(queue, "SO_RCVBUFFORCE");
  }
  return true;
}

/// The receive buffer size the kernel reports for `fd` (twice what was
/// asked, for its bookkeeping).
int ReceiveBufferOf(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) < 0) {
    return -1;
  }
  return size;
}

/// With --batch, answers the packets the drain held with one batch verdict.
void AnswerHeld(const Binding& binding, Counts& counts) {
  if (counts.held == 0) {
    return;
  }
  if (nfq_set_verdict_batch(binding.qh, counts.highest, NF_ACCEPT) < 0) {
    counts.verdict_failures += counts.held;
  } else {
    counts.accepted += counts.held;
  }
  counts.held = 0;
}

/// Takes up to kBurst messages from `binding`'s socket without waiting and
/// lets the library call back for each packet. Gives false when a receive
/// fails (errno says why).
bool Drain(const Binding& binding, char* buffer, Counts& counts) {
  for (int i = 0; i < kBurst; ++i) {
    const ssize_t length = recv(binding.fd, buffer, kReceiveBufferSize, MSG_DONTWAIT);
    if (length > 0) {
      nfq_handle_packet(binding.h, buffer, static_cast<int>(length));
      continue;
    }
    const int err = errno;
    AnswerHeld(binding, counts);
    errno = err;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return true;
    }
    if (length == 0) {
      errno = 0;
    }
    return false;
  }
  AnswerHeld(binding, counts);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }

  // The stop signals arrive through a descriptor, so the poll loop sees them
  // and nothing runs in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) < 0) {
    (void)std::fprintf(stderr, "nfq-reference: sigprocmask: %s\n", std::strerror(errno));
    return 1;
  }
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    (void)std::fprintf(stderr, "nfq-reference: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  Counts counts;
  counts.batch = options.batch;
  std::vector<std::unique_ptr<Binding>> bindings;
  for (const std::uint16_t queue : options.queues) {
    bindings.push_back(std::make_unique<Binding>());
    if (!Bind(*bindings.back(), queue, options, counts)) {
      return 1;
    }
  }
  std::string bound;
  for (const auto& binding : bindings) {
    if (!bound.empty()) {
      bound += ',';
    }
    bound += std::to_string(binding->number);
  }
  (void)std::printf("ready queues=%s rcvbuf=%d\n", bound.c_str(), ReceiveBufferOf(bindings.front()->fd));
  (void)std::fflush(stdout);

  const std::unique_ptr<char[]> buffer(new char[kReceiveBufferSize]);
  // Queue sockets first, then the signal descriptor, then standard input.
  std::vector<pollfd> watched;
  for (const auto& binding : bindings) {
    watched.push_back({binding->fd, POLLIN, 0});
  }
  const std::size_t signal_slot = watched.size();
  watched.push_back({signal_fd, POLLIN, 0});
  const std::size_t input_slot = watched.size();
  watched.push_back({STDIN_FILENO, POLLIN, 0});

  int status = 0;
  bool running = true;
  while (running) {
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      (void)std::fprintf(stderr, "nfq-reference: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      if (watched[i].revents != 0 && !Drain(*bindings[i], buffer.get(), counts)) {
        (void)std::fprintf(stderr, "nfq-reference: queue %u: recv: %s\n", static_cast<unsigned>(bindings[i]->number),
                           errno != 0 ? std::strerror(errno) : "end of file");
        status = 1;
        running = false;
      }
    }
    if ((watched[signal_slot].revents & POLLIN) != 0) {
      running = false;
    }
    const short input = watched[input_slot].revents;
    if ((input & POLLNVAL) != 0) {
      // No standard input at all: nothing to end on but a signal.
      watched[input_slot].fd = -1;
    } else if (input != 0 && !InputOpen()) {
      running = false;
    }
  }

  (void)std::printf("received=%llu accepted=%llu verdict_failures=%llu\n", counts.received, counts.accepted,
                    counts.verdict_failures);
  (void)std::fflush(stdout);
  bindings.clear();
  close(signal_fd);
  return status;
}
