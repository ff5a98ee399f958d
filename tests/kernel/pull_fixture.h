#pragma once

// What the pull queue's kernel tests share: loopback UDP to a receiver, the
// rules that divert it, a bounded wait for a packet on a Queue, and a child
// process for what has to run with other credentials or namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/kernel_stats.h"
#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/support/netns.h"

namespace pulltest {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

/// The port every case's receiver listens on; each case has a namespace of its own.
constexpr std::uint16_t kPort = 9000;
/// How long a packet that is going to arrive (or be queued) may take; generous for sanitizers.
constexpr milliseconds kArrival{3000};
/// How long a packet that is not going to arrive is waited for.
constexpr milliseconds kAbsence{300};

/// 127.0.0.`host`, in network order.
inline in_addr_t Loopback(std::uint8_t host = 1) { return htonl(0x7F000000U | host); }

/// A UDP socket bound on loopback; closed when destroyed.
class UdpSocket {
 public:
  /// Bound to `port` on all loopback addresses (0: any port).
  explicit UdpSocket(std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&&) = delete;
  UdpSocket& operator=(UdpSocket&&) = delete;
  ~UdpSocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  [[nodiscard]] int fd() const { return fd_; }

  /// Sends `bytes` to `port` on 127.0.0.`host`.
  void SendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port = kPort, std::uint8_t host = 1) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = Loopback(host);
    const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  }

  /// The next datagram, if one comes within `limit`.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> Next(milliseconds limit = kArrival) const {
    pollfd watched{fd_, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(0xFFFF);
    const ssize_t got = recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (got < 0) {
      return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }

  /// How many datagrams arrive until `want` have or `limit` passes with none coming.
  [[nodiscard]] std::size_t Count(std::size_t want, milliseconds limit) const {
    std::size_t got = 0;
    while (got < want && Next(limit)) {
      ++got;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

/// A datagram's bytes, distinct per `n` and `size` bytes long.
inline std::vector<std::uint8_t> Datagram(std::uint32_t n, std::size_t size = 64) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::size_t{n} * 31 + i);
  }
  return bytes;
}

/// Runs iptables with `args`; fails the test unless it succeeds.
inline void Iptables(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"iptables"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::MustRun(argv);
}

/// The UDP match of the test traffic on its way out through loopback.
inline std::vector<std::string> OurUdp(std::vector<std::string> before, std::vector<std::string> after) {
  before.insert(before.end(), {"-p", "udp", "--dport", std::to_string(kPort)});
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

/// Diverts the test traffic to `queue` in `table`'s `chain`.
inline void DivertTo(std::uint16_t queue, const std::string& chain = "OUTPUT", const std::string& table = "raw",
                     std::vector<std::string> extra = {}) {
  std::vector<std::string> tail = std::move(extra);
  tail.insert(tail.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queue)});
  Iptables(OurUdp({"-t", table, "-A", chain}, tail));
}

/// The next packet on `queue`, if one comes within `limit`; never blocks longer.
inline std::optional<netfilter::Packet> ReceiveWithin(netfilter::Queue& queue, milliseconds limit = kArrival) {
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    auto got = queue.TryReceive();
    EXPECT_TRUE(got.has_value()) << got.error().text();
    if (!got.has_value() || got->has_value()) {
      return got.has_value() ? std::move(*got) : std::nullopt;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd watched{queue.fd(), POLLIN, 0};
    (void)poll(&watched, 1, static_cast<int>(left.count()));
  }
}

/// Sends `bytes`, the test traffic, from `sender` and gives the packet that
/// `queue` receives for it within kArrival, if one comes (ReceiveWithin).
inline std::optional<netfilter::Packet> SendAndReceive(netfilter::Queue& queue, const UdpSocket& sender,
                                                       const std::vector<std::uint8_t>& bytes = Datagram(1)) {
  sender.SendTo(bytes);
  return ReceiveWithin(queue);
}

/// Packets waiting for a verdict on `queue` now, as the kernel counts them.
inline std::uint32_t Waiting(std::uint16_t queue) {
  auto stats = netfilter::ReadKernelStats(queue);
  EXPECT_TRUE(stats.has_value()) << stats.error().text();
  return stats.has_value() ? stats->queue_total : 0;
}

/// Waits up to `limit` until `queue` holds `count` packets; gives how many it holds then.
inline std::uint32_t AwaitWaiting(std::uint16_t queue, std::uint32_t count, milliseconds limit = kArrival) {
  const Clock::time_point end = Clock::now() + limit;
  std::uint32_t now = Waiting(queue);
  while (now != count && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
    now = Waiting(queue);
  }
  return now;
}

/// Opens `number` with `options`, failing the test if it cannot.
inline netfilter::Queue MustOpen(std::uint16_t number, const netfilter::Options& options = {}) {
  auto opened = netfilter::Queue::Open(number, options);
  if (!opened.has_value()) {
    ADD_FAILURE() << opened.error().text();
    std::abort();
  }
  return std::move(opened).value();
}

/// Runs `body` in a forked child (single-threaded, so it may change its
/// credentials or namespaces) and gives what it returned, or why it gave nothing.
inline std::string InChild(const std::function<std::string()>& body, milliseconds limit = milliseconds(10000)) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string said = body();
    (void)!write(pipe_fds[1], said.data(), said.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string said;
  const Clock::time_point end = Clock::now() + limit;
  char chunk[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    pollfd watched{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) != 1) {
      said += "<the child gave no answer in time>";
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    said.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  (void)waitpid(pid, &status, 0);
  return said;
}

/// A case in a network namespace of its own with a UDP receiver on kPort.
class PullTest : public testsupport::NetnsTest {
 protected:
  void SetUpInNamespace() override { receiver_.emplace(kPort); }

  [[nodiscard]] const UdpSocket& receiver() const { return *receiver_; }

 private:
  std::optional<UdpSocket> receiver_;
};

}  // namespace pulltest
