#include "tools/traffic/traffic.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace traffic {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Linux's ICMP_FILTER for raw IPv4 ICMP sockets (linux/icmp.h, which clashes
// with the glibc headers): a bit set per ICMP type to withhold.
constexpr int kIcmpFilter = 1;
struct IcmpFilter {
  std::uint32_t withheld;
};

/// Owns a socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// "`what`: " and the text of the current errno.
std::string Failed(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

int Domain(Family family) { return family == Family::kIPv4 ? AF_INET : AF_INET6; }

/// The loopback address of `family` with `port`; the only address any flow sends to.
struct Loopback {
  sockaddr_storage storage{};
  socklen_t length = 0;

  Loopback(Family family, std::uint16_t port) {
    if (family == Family::kIPv4) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::memcpy(&storage, &v4, sizeof v4);
      length = sizeof v4;
    } else {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      v6.sin6_addr = in6addr_loopback;
      std::memcpy(&storage, &v6, sizeof v6);
      length = sizeof v6;
    }
  }
  [[nodiscard]] const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

/// Waits up to `timeout` for `events` on `fd`; gives whether they came.
bool AwaitFd(int fd, short events, Clock::duration timeout) {
  const auto ms = std::chrono::duration_cast<milliseconds>(timeout).count();
  pollfd watched{fd, events, 0};
  const int ready = poll(&watched, 1, static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
  return ready > 0;
}

/// Makes `fd`'s receive buffer big enough for a burst, so that what the
/// path delivers is not lost here instead. Root may go past
/// net.core.rmem_max; others get what that limit allows.
void WidenReceiveBuffer(int fd) {
  const int bytes = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

/// A send that the socket cannot take within this long counts as failed.
void BoundSends(int fd) {
  const timeval limit{0, 200000};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// --- The payload of datagrams and echo requests ---------------------------
//
// Bytes 0-3 carry the flow's tag (so that stray arrivals are told apart),
// bytes 4-7 the sequence number, both in network order; the rest is a
// pattern of the sequence number and the offset, so a damaged or mixed-up
// payload shows.

std::uint8_t PatternByte(std::uint32_t seq, std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 7U) ^ (std::size_t{seq} * 13U) ^ (offset >> 8U));
}

void FillPayload(std::uint8_t* out, std::size_t size, std::uint32_t tag, std::uint32_t seq) {
  const std::uint32_t wire_tag = htonl(tag);
  const std::uint32_t wire_seq = htonl(seq);
  std::memcpy(out, &wire_tag, 4);
  std::memcpy(out + 4, &wire_seq, 4);
  for (std::size_t i = kMinPayload; i < size; ++i) {
    out[i] = PatternByte(seq, i);
  }
}

/// Counts arrivals by sequence number. Owned by the receiving thread until it ends.
class Arrivals {
 public:
  Arrivals(std::uint64_t count, std::size_t size, std::uint32_t tag) : seen_(count, false), size_(size), tag_(tag) {}

  /// Counts one arrived payload; one of another flow is ignored.
  void Count(const std::uint8_t* data, std::size_t length) {
    if (length < kMinPayload) {
      return;
    }
    std::uint32_t tag = 0;
    std::uint32_t seq = 0;
    std::memcpy(&tag, data, 4);
    std::memcpy(&seq, data + 4, 4);
    if (ntohl(tag) != tag_) {
      return;
    }
    seq = ntohl(seq);
    bool intact = length == size_ && seq < seen_.size();
    for (std::size_t i = kMinPayload; intact && i < length; ++i) {
      intact = data[i] == PatternByte(seq, i);
    }
    if (!intact) {
      ++corrupt_;
      return;
    }
    bytes_ += length;
    last_ = Clock::now();
    if (seen_[seq]) {
      ++duplicates_;
      return;
    }
    seen_[seq] = true;
    ++received_;
  }

  [[nodiscard]] std::uint64_t received() const { return received_; }
  /// When the last intact payload arrived; the epoch when none did.
  [[nodiscard]] Clock::time_point last() const { return last_; }

  void AddTo(Tally& tally) const {
    tally.received = received_;
    tally.bytes_received = bytes_;
    tally.corrupt = corrupt_;
    tally.duplicates = duplicates_;
  }

 private:
  std::vector<bool> seen_;
  std::size_t size_;
  std::uint32_t tag_;
  std::uint64_t received_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t corrupt_ = 0;
  std::uint64_t duplicates_ = 0;
  Clock::time_point last_{};
};

/// Tells the receiving thread how many were sent once sending has ended,
/// and the sending thread how many have arrived so far.
struct SendProgress {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<Clock::rep> done_at{0};

  std::mutex mutex;
  std::condition_variable arrival;
  std::uint64_t arrived = 0;  // guarded by mutex

  void Finish(std::uint64_t total) {
    sent.store(total, std::memory_order_relaxed);
    done_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    done.store(true, std::memory_order_release);
  }

  void Arrived(std::uint64_t count) {
    {
      const std::lock_guard lock(mutex);
      arrived = count;
    }
    arrival.notify_one();
  }

  std::uint64_t Arrivals() {
    const std::lock_guard lock(mutex);
    return arrived;
  }

  /// Waits until more than `count` have arrived or `until`; gives whether they did.
  bool AwaitMoreThan(std::uint64_t count, Clock::time_point until) {
    std::unique_lock lock(mutex);
    return arrival.wait_until(lock, until, [&] { return arrived > count; });
  }
};

/// Turns one received message into the payload it carries, or an empty view.
using Unwrap = std::basic_string_view<std::uint8_t> (*)(const std::uint8_t* data, std::size_t length);

/// Room for the largest message a flow receives: an IP datagram and its header.
constexpr std::size_t kReceiveBuffer = 0x10000 + 512;

/// Receives on `fd` into `buffer` until every sent payload has arrived,
/// `linger` has passed since the last send, or `deadline`. Gives whether the
/// deadline ended it.
bool ReceiveAll(int fd, std::vector<std::uint8_t>& buffer, Arrivals& arrivals, SendProgress& progress,
                milliseconds linger, Clock::time_point deadline, Unwrap unwrap) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (progress.done.load(std::memory_order_acquire)) {
      const Clock::time_point done_at{Clock::duration(progress.done_at.load(std::memory_order_relaxed))};
      if (arrivals.received() >= progress.sent.load(std::memory_order_relaxed) || now >= done_at + linger) {
        return false;
      }
    }
    if (now >= deadline) {
      return true;
    }
    // Short waits, so the end of sending is noticed soon.
    if (!AwaitFd(fd, POLLIN, std::min<Clock::duration>(deadline - now, milliseconds(10)))) {
      continue;
    }
    for (;;) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) {
        break;
      }
      const auto payload = unwrap(buffer.data(), static_cast<std::size_t>(got));
      if (!payload.empty()) {
        arrivals.Count(payload.data(), payload.size());
      }
    }
    progress.Arrived(arrivals.received());
  }
}

std::uint32_t NewTag() {
  std::random_device random;
  return static_cast<std::uint32_t>(random());
}

/// Sends `flow.count` payloads paced by `flow.gap`, each built by `build`
/// into a buffer and handed to `send`, while a thread receives on
/// `receive_fd`. Gives the tally of both.
template <typename Build, typename Send>
Tally PacedExchange(const Flow& flow, int receive_fd, Unwrap unwrap, std::size_t message_size, Build build, Send send) {
  Tally tally;
  const std::uint32_t tag = NewTag();
  Arrivals arrivals(flow.count, flow.size, tag);
  SendProgress progress;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + flow.timeout;
  // Everything that may throw is made before the receiving thread starts.
  std::vector<std::uint8_t> message(message_size);
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  bool receive_timed_out = false;
  std::thread receiver(
      [&] { receive_timed_out = ReceiveAll(receive_fd, buffer, arrivals, progress, flow.linger, deadline, unwrap); });

  Pacer pacer(flow.gap, start);
  const bool lockstep = flow.await_each > milliseconds(0);
  std::uint64_t sent = 0;
  for (std::uint64_t seq = 0; seq < flow.count; ++seq) {
    if (!lockstep) {
      pacer.Wait(flow.spin);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      tally.timed_out = true;
      break;
    }
    build(message.data(), tag, static_cast<std::uint32_t>(seq));
    const std::uint64_t arrived_before = lockstep ? progress.Arrivals() : 0;
    if (send(message.data(), message.size())) {
      ++sent;
      tally.bytes_sent += flow.size;
      if (lockstep) {
        (void)progress.AwaitMoreThan(arrived_before, std::min(deadline, Clock::now() + flow.await_each));
      }
    } else {
      ++tally.send_errors;
    }
    if (lockstep) {
      std::this_thread::sleep_for(flow.gap);
    } else {
      pacer.Sent(now);
    }
  }
  const Clock::time_point sending_ended = Clock::now();
  progress.Finish(sent);
  receiver.join();

  tally.sent = sent;
  arrivals.AddTo(tally);
  tally.timed_out = tally.timed_out || receive_timed_out;
  // Not counting the receiver's wait for stragglers that never came.
  tally.elapsed = std::max(sending_ended, arrivals.last()) - start;
  return tally;
}

// --- UDP -------------------------------------------------------------------

std::basic_string_view<std::uint8_t> Whole(const std::uint8_t* data, std::size_t length) { return {data, length}; }

Tally RunUdp(const Flow& flow) {
  const Loopback to(flow.family, flow.port);
  Socket receiver(socket(Domain(flow.family), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!receiver.valid()) {
    return Tally{.error = Failed("socket")};
  }
  WidenReceiveBuffer(receiver.fd());
  if (bind(receiver.fd(), to.address(), to.length) != 0) {
    return Tally{.error = Failed("bind " + std::string(Name(flow.family)) + " port " + std::to_string(flow.port))};
  }
  Socket sender(socket(Domain(flow.family), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sender.valid()) {
    return Tally{.error = Failed("socket")};
  }
  BoundSends(sender.fd());
  if (connect(sender.fd(), to.address(), to.length) != 0) {
    return Tally{.error = Failed("connect")};
  }
  const std::size_t size = flow.size;
  return PacedExchange(
      flow, receiver.fd(), &Whole, size,
      [size](std::uint8_t* out, std::uint32_t tag, std::uint32_t seq) { FillPayload(out, size, tag, seq); },
      [fd = sender.fd()](const std::uint8_t* data, std::size_t length) {
        return send(fd, data, length, 0) == static_cast<ssize_t>(length);
      });
}

// --- ICMP echo -------------------------------------------------------------

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8U | data[i + 1]);
  }
  if (length % 2 != 0) {
    sum += static_cast<std::uint32_t>(data[length - 1] << 8U);
  }
  while (sum > 0xFFFF) {
    sum = (sum & 0xFFFF) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::size_t kEchoHeader = 8;

/// The payload of an echo reply in `data`, which starts at the ICMP header
/// (`ip_header` false) or at the IPv4 header (true). Empty for anything else.
template <bool kIpHeader, std::uint8_t kReplyType>
std::basic_string_view<std::uint8_t> EchoReplyPayload(const std::uint8_t* data, std::size_t length) {
  std::size_t skip = 0;
  if constexpr (kIpHeader) {
    if (length < 20) {
      return {};
    }
    skip = static_cast<std::size_t>(data[0] & 0x0FU) * 4;
  }
  if (length < skip + kEchoHeader || data[skip] != kReplyType || data[skip + 1] != 0) {
    return {};
  }
  return {data + skip + kEchoHeader, length - skip - kEchoHeader};
}

/// An ICMP or ICMPv6 socket for echo requests, and how its replies read.
struct PingEndpoint {
  Socket socket;
  Unwrap unwrap = nullptr;
  std::string error;
};

PingEndpoint OpenPing(const Flow& flow) {
  const bool v4 = flow.family == Family::kIPv4;
  const int protocol = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  PingEndpoint endpoint;
  if (flow.ping_socket != PingSocket::kRaw) {
    endpoint.socket = Socket(socket(Domain(flow.family), SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    if (endpoint.socket.valid()) {
      // The kernel gives a ping socket only its own replies, from the ICMP header on.
      endpoint.unwrap = v4 ? &EchoReplyPayload<false, ICMP_ECHOREPLY> : &EchoReplyPayload<false, ICMP6_ECHO_REPLY>;
      return endpoint;
    }
    if (flow.ping_socket == PingSocket::kDatagram) {
      endpoint.error = Failed("ping socket");
      return endpoint;
    }
  }
  endpoint.socket = Socket(socket(Domain(flow.family), SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!endpoint.socket.valid()) {
    endpoint.error = Failed("raw ICMP socket");
    return endpoint;
  }
  // A raw socket sees every ICMP message of the namespace, our own requests
  // included; letting only echo replies through keeps its buffer for them.
  if (v4) {
    const IcmpFilter filter{~(1U << ICMP_ECHOREPLY)};
    (void)setsockopt(endpoint.socket.fd(), SOL_RAW, kIcmpFilter, &filter, sizeof filter);
    endpoint.unwrap = &EchoReplyPayload<true, ICMP_ECHOREPLY>;
  } else {
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    (void)setsockopt(endpoint.socket.fd(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    endpoint.unwrap = &EchoReplyPayload<false, ICMP6_ECHO_REPLY>;
  }
  return endpoint;
}

Tally RunPing(const Flow& flow) {
  PingEndpoint endpoint = OpenPing(flow);
  if (!endpoint.error.empty()) {
    return Tally{.error = endpoint.error};
  }
  const int fd = endpoint.socket.fd();
  WidenReceiveBuffer(fd);
  BoundSends(fd);
  const Loopback to(flow.family, 0);
  const bool v4 = flow.family == Family::kIPv4;
  const std::size_t size = flow.size;
  return PacedExchange(
      flow, fd, endpoint.unwrap, kEchoHeader + size,
      [size, v4](std::uint8_t* out, std::uint32_t tag, std::uint32_t seq) {
        out[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
        out[1] = 0;
        out[2] = out[3] = 0;
        // A ping socket sets the identifier itself; a raw one sends ours.
        const std::uint16_t id = htons(static_cast<std::uint16_t>(tag));
        const std::uint16_t wire_seq = htons(static_cast<std::uint16_t>(seq));
        std::memcpy(out + 4, &id, 2);
        std::memcpy(out + 6, &wire_seq, 2);
        FillPayload(out + kEchoHeader, size, tag, seq);
        if (v4) {
          // ICMPv6 checksums cover a pseudo-header; the kernel fills those in.
          const std::uint16_t sum = htons(InternetChecksum(out, kEchoHeader + size));
          std::memcpy(out + 2, &sum, 2);
        }
      },
      [fd, &to](const std::uint8_t* data, std::size_t length) {
        return sendto(fd, data, length, 0, to.address(), to.length) == static_cast<ssize_t>(length);
      });
}

// --- TCP -------------------------------------------------------------------

std::uint8_t StreamByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 0x9E3779B97F4A7C15ULL) >> 56U);
}

/// What the listening side saw.
struct StreamCheck {
  bool timed_out = false;
  std::uint64_t bytes = 0;
  std::uint64_t intact = 0;
  bool differs = false;
};

/// Accepts one connection on `listener` and reads it to its end into
/// `buffer`, checking every byte. Stops waiting for the connection once
/// `abandon` is raised.
StreamCheck ReadStream(int listener, std::vector<std::uint8_t>& buffer, Clock::time_point deadline,
                       const std::atomic<bool>& abandon) {
  StreamCheck check;
  while (!AwaitFd(listener, POLLIN, std::min<Clock::duration>(deadline - Clock::now(), milliseconds(50)))) {
    if (abandon.load(std::memory_order_relaxed)) {
      return check;
    }
    if (Clock::now() >= deadline) {
      check.timed_out = true;
      return check;
    }
  }
  const Socket peer(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer.valid()) {
    return check;
  }
  for (;;) {
    const ssize_t got = recv(peer.fd(), buffer.data(), buffer.size(), 0);
    if (got == 0) {
      return check;
    }
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return check;
      }
      if (Clock::now() >= deadline) {
        check.timed_out = true;
        return check;
      }
      (void)AwaitFd(peer.fd(), POLLIN, deadline - Clock::now());
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (!check.differs && buffer[static_cast<std::size_t>(i)] == StreamByte(check.bytes)) {
        ++check.intact;
      } else {
        check.differs = true;
      }
      ++check.bytes;
    }
  }
}

/// Connects `fd` (non-blocking) to `to` by `deadline`. Gives whether it did.
bool ConnectBy(int fd, const Loopback& to, Clock::time_point deadline, bool& timed_out) {
  if (connect(fd, to.address(), to.length) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  while (!AwaitFd(fd, POLLOUT, deadline - Clock::now())) {
    if (Clock::now() >= deadline) {
      timed_out = true;
      return false;
    }
  }
  int err = 0;
  socklen_t length = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0;
}

/// Writes `flow.bytes` of the stream pattern to the connected `fd` by
/// `deadline`, `chunk.size()` bytes at a time. Gives the bytes written.
std::uint64_t WriteStream(int fd, std::vector<std::uint8_t>& chunk, const Flow& flow, Clock::time_point deadline,
                          bool& timed_out) {
  std::uint64_t written = 0;
  while (written < flow.bytes) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), flow.bytes - written));
    for (std::size_t i = 0; i < length; ++i) {
      chunk[i] = StreamByte(written + i);
    }
    const ssize_t wrote = send(fd, chunk.data(), length, MSG_NOSIGNAL);
    if (wrote > 0) {
      written += static_cast<std::uint64_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return written;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      return written;
    }
    (void)AwaitFd(fd, POLLOUT, deadline - Clock::now());
  }
  return written;
}

Tally RunTcp(const Flow& flow) {
  const Loopback to(flow.family, flow.port);
  const Socket listener(socket(Domain(flow.family), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    return Tally{.error = Failed("socket")};
  }
  const int on = 1;
  // A run just before may have left the port in TIME_WAIT.
  (void)setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener.fd(), to.address(), to.length) != 0) {
    return Tally{.error = Failed("bind " + std::string(Name(flow.family)) + " port " + std::to_string(flow.port))};
  }
  if (listen(listener.fd(), 1) != 0) {
    return Tally{.error = Failed("listen")};
  }
  Socket client(socket(Domain(flow.family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!client.valid()) {
    return Tally{.error = Failed("socket")};
  }

  Tally tally;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + flow.timeout;
  StreamCheck check;
  std::atomic<bool> abandon{false};
  std::vector<std::uint8_t> chunk(flow.size);
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::thread reader([&] { check = ReadStream(listener.fd(), buffer, deadline, abandon); });

  bool timed_out = false;
  tally.connected = ConnectBy(client.fd(), to, deadline, timed_out);
  if (tally.connected) {
    tally.sent = WriteStream(client.fd(), chunk, flow, deadline, timed_out);
    tally.bytes_sent = tally.sent;
    (void)shutdown(client.fd(), SHUT_WR);
  } else {
    abandon.store(true, std::memory_order_relaxed);
  }
  reader.join();

  tally.received = check.intact;
  tally.bytes_received = check.bytes;
  tally.corrupt = check.differs ? 1 : 0;
  tally.timed_out = timed_out || check.timed_out;
  tally.elapsed = Clock::now() - start;
  return tally;
}

std::string Validate(const Flow& flow) {
  if (flow.timeout <= milliseconds(0) || flow.timeout > std::chrono::hours(24)) {
    return "timeout must be positive and at most a day";
  }
  if (flow.kind == Kind::kTcp) {
    if (flow.port == 0) {
      return "a TCP flow needs a port";
    }
    if (flow.size == 0) {
      return "the write size must be positive";
    }
    return "";
  }
  if (flow.kind == Kind::kUdp && flow.port == 0) {
    return "a UDP flow needs a port";
  }
  if (flow.count > 0xFFFFFFFFULL) {
    return "count must fit in 32 bits";
  }
  if (flow.size < kMinPayload || flow.size > MaxPayload(flow.kind, flow.family)) {
    return "size must be " + std::to_string(kMinPayload) + " to " + std::to_string(MaxPayload(flow.kind, flow.family));
  }
  const auto within_an_hour = [](auto d) { return d >= decltype(d)(0) && d <= std::chrono::hours(1); };
  if (!within_an_hour(flow.gap) || !within_an_hour(flow.linger) || !within_an_hour(flow.await_each) ||
      !within_an_hour(flow.spin)) {
    return "gap, linger, await and spin must be from zero to an hour";
  }
  return "";
}

}  // namespace

void Pacer::Wait(std::chrono::nanoseconds spin) const {
  if (Clock::now() + spin < due_) {
    std::this_thread::sleep_until(due_ - spin);
  }
  while (Clock::now() < due_) {
#if defined(__x86_64__) || defined(__i386__)
    // Leaves the core's other hyper-thread its share while spinning.
    __builtin_ia32_pause();
#endif
  }
}

std::size_t MaxPayload(Kind kind, Family family) {
  // The IP length field bounds a datagram at 65535 bytes, of which the IPv4
  // header takes 20 (an IPv6 header is not counted there); UDP and ICMP
  // headers take 8 each.
  constexpr std::size_t kTransport = 8;
  if (kind == Kind::kTcp) {
    return 0;
  }
  return family == Family::kIPv4 ? 0xFFFF - 20 - kTransport : 0xFFFF - kTransport;
}

Tally Run(const Flow& flow) {
  const std::string invalid = Validate(flow);
  if (!invalid.empty()) {
    return Tally{.error = invalid};
  }
  try {
    switch (flow.kind) {
      case Kind::kUdp:
        return RunUdp(flow);
      case Kind::kPing:
        return RunPing(flow);
      case Kind::kTcp:
        return RunTcp(flow);
    }
    return Tally{.error = "unknown kind"};
  } catch (const std::exception& e) {
    return Tally{.error = e.what()};
  }
}

std::string Format(const Tally& tally) {
  char elapsed[32];
  (void)std::snprintf(elapsed, sizeof elapsed, "%.3f",
                      std::chrono::duration<double, std::milli>(tally.elapsed).count());
  std::string line =
      "sent=" + std::to_string(tally.sent) + " received=" + std::to_string(tally.received) +
      " bytes_sent=" + std::to_string(tally.bytes_sent) + " bytes_received=" + std::to_string(tally.bytes_received) +
      " corrupt=" + std::to_string(tally.corrupt) + " duplicates=" + std::to_string(tally.duplicates) +
      " send_errors=" + std::to_string(tally.send_errors) + " connected=" + (tally.connected ? "1" : "0") +
      " timed_out=" + (tally.timed_out ? "1" : "0") + " elapsed_ms=" + elapsed;
  if (!tally.error.empty()) {
    // Last, as its text may hold spaces: the rest of the line is the message.
    line += " error=" + tally.error;
  }
  return line;
}

std::string_view Name(Kind kind) {
  switch (kind) {
    case Kind::kUdp:
      return "udp";
    case Kind::kPing:
      return "ping";
    case Kind::kTcp:
      return "tcp";
  }
  return "?";
}

std::string_view Name(Family family) { return family == Family::kIPv4 ? "ipv4" : "ipv6"; }

}  // namespace traffic
