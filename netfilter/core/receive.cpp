/*
 * Reads a netlink socket one datagram at a time and lets through only what the kernel sent.
 * Receive loops over recvfrom, judging each datagram by its sender's port and, from port 0, by
 * whether it reports a failed request. An accepted datagram either stays in the buffer for
 * NextPacket to walk or goes straight to the library. The free functions supply the buffer, the
 * wait limit, the socket's own port and the message to itself.
 */
#include "netfilter/core/receive.h"

#include <linux/netlink.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "netfilter/core/nfq_calls.h"

namespace netfilter::detail {
namespace {

/// Whether the kernel's datagram `bytes` is its answer that a request failed.
bool Refusal(std::span<const char> bytes) {
  nlmsghdr header{};
  nlmsgerr answer{};
  // The size test comes first, so neither copy below reads past the datagram; memcpy is used
  // because the buffer need not be aligned for these structs.
  if (bytes.size() < NLMSG_LENGTH(sizeof answer)) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.nlmsg_type != NLMSG_ERROR) {
    return false;
  }
  // An error of 0 is an acknowledgement, so it is not a refusal and still reaches the library.
  std::memcpy(&answer, bytes.data() + NLMSG_HDRLEN, sizeof answer);
  return answer.error != 0;
}

/// Counts one more in `counter`, where there is one.
void Count(std::atomic<std::uint64_t>* counter) {
  if (counter != nullptr) {
    counter->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

Receipt Receiver::Receive(int flags) {
  assert(left_ == 0 && "the datagram before was not walked to its end");
  Receipt got;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t size = sizeof sender;
    const ssize_t length =
        Calls().recvfrom(fd_, buffer_.data(), buffer_.size(), flags, reinterpret_cast<sockaddr*>(&sender), &size);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length < 0) {
      got.kind = errno == EAGAIN || errno == EWOULDBLOCK ? Receipt::Kind::kNothing : Receipt::Kind::kFailed;
      got.error = got.kind == Receipt::Kind::kFailed ? errno : 0;
      return got;
    }
    if (length == 0) {
      got.kind = Receipt::Kind::kEnd;
      return got;
    }
    const std::span<char> bytes = buffer_.first(static_cast<std::size_t>(length));
    const bool netlink = size >= sizeof sender && sender.nl_family == AF_NETLINK;
    if (netlink && sender.nl_pid == 0 && !Refusal(bytes)) {
      got.kind = Receipt::Kind::kDatagram;
      // Only a walk leaves bytes in `left_`; without a queue it stays 0, so the next Receive may
      // follow at once.
      if (queue_) {
        at_ = bytes.data();
        left_ = bytes.size();
      } else {
        Calls().handle_packet(h_, bytes.data(), static_cast<int>(bytes.size()));
      }
      return got;
    }
    if (netlink && sender.nl_pid == 0) {
      Count(passed_ != nullptr ? &passed_->refused : nullptr);
    } else if (netlink && own_port_ != 0 && sender.nl_pid == own_port_) {
      // Only the socket itself can send from its own port: the kernel stamps the sender's.
      got.own = true;
    } else {
      Count(passed_ != nullptr ? &passed_->foreign : nullptr);
    }
  }
}

// Clearing `left_` makes the next NextPacket give empty and lets Receive run again.
void Receiver::PassTheRestOn() {
  Calls().handle_packet(h_, at_, static_cast<int>(left_));
  left_ = 0;
}

std::unique_ptr<char[]> MakeReceiveBuffer() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[kReceiveBufferSize]);
}

Patience Patience::For(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    return None();
  }
  // Compares against the room left on the clock before adding, since `now + timeout` would
  // overflow for a value such as milliseconds::max().
  const auto now = std::chrono::steady_clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)) {
    return Forever();
  }
  return {true, now + timeout};
}

std::uint32_t PortOf(int fd) {
  sockaddr_nl own{};
  socklen_t size = sizeof own;
  if (Calls().getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0 || size < sizeof own ||
      own.nl_family != AF_NETLINK) {
    return 0;
  }
  return own.nl_pid;
}

// The message is a bare header, so its length is just that of nlmsghdr; a full socket gives an
// errno instead of blocking.
int SendToSelf(int fd, std::uint32_t port) {
  nlmsghdr message{};
  message.nlmsg_len = sizeof message;
  message.nlmsg_type = NLMSG_NOOP;
  message.nlmsg_pid = port;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  const ssize_t sent =
      Calls().sendto(fd, &message, sizeof message, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent < 0 ? errno : 0;
}

}  // namespace netfilter::detail
