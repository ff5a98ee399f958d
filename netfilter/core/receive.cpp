#include "netfilter/core/receive.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "netfilter/core/nfq_calls.h"

namespace netfilter::detail {
namespace {

constexpr auto kPacketType = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET);
/// The bytes of a packet message before its attributes.
constexpr std::size_t kBeforeAttributes = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));

/// Whether the kernel's datagram `bytes` is its answer that a request failed.
bool Refusal(std::span<const char> bytes) {
  nlmsghdr header{};
  nlmsgerr answer{};
  if (bytes.size() < NLMSG_LENGTH(sizeof answer)) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  std::memcpy(&answer, bytes.data() + NLMSG_HDRLEN, sizeof answer);
  return header.nlmsg_type == NLMSG_ERROR && answer.error != 0;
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
    if (size < sizeof sender || sender.nl_family != AF_NETLINK) {
      ++got.foreign;
    } else if (sender.nl_pid != 0) {
      // Only the socket itself can send from its own port: the kernel stamps the sender's.
      ++(own_port_ != 0 && sender.nl_pid == own_port_ ? got.own : got.foreign);
    } else if (Refusal(bytes)) {
      ++got.refused;
    } else {
      got.kind = Receipt::Kind::kDatagram;
      if (queue_) {
        at_ = bytes.data();
        left_ = bytes.size();
      } else {
        Calls().handle_packet(h_, bytes.data(), static_cast<int>(bytes.size()));
      }
      return got;
    }
  }
}

std::optional<PacketAttributes> Receiver::NextPacket() {
  if (left_ < NLMSG_HDRLEN) {
    left_ = 0;
    return std::nullopt;
  }
  nlmsghdr header{};
  std::memcpy(&header, at_, sizeof header);
  // The library stops at a message it refuses, and hands a packet message to
  // its queue's callback only when it holds a whole nfgenmsg: only those that
  // it would pass on are taken here.
  bool ours = header.nlmsg_type == kPacketType && header.nlmsg_len >= NLMSG_SPACE(sizeof(nfgenmsg)) &&
              header.nlmsg_len <= left_;
  if (ours) {
    nfgenmsg generic{};
    std::memcpy(&generic, at_ + NLMSG_HDRLEN, sizeof generic);
    ours = ntohs(generic.res_id) == *queue_;
  }
  if (!ours) {
    Calls().handle_packet(h_, at_, static_cast<int>(left_));
    left_ = 0;
    return std::nullopt;
  }
  const PacketAttributes packet(reinterpret_cast<const std::uint8_t*>(at_) + kBeforeAttributes,
                                header.nlmsg_len - kBeforeAttributes);
  const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left_);
  at_ += step;
  left_ -= step;
  return packet;
}

std::unique_ptr<char[]> MakeReceiveBuffer() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[kReceiveBufferSize]);
}

Patience Patience::For(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    return None();
  }
  const auto now = std::chrono::steady_clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)) {
    return Forever();
  }
  return {true, now + timeout};
}

int AwaitReadable(int fd, const StopSignal& stop, Spinner* spinner, std::uint32_t rounds_per_look,
                  const Patience& patience) {
  std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
  if (spinner != nullptr) {
    Spinner::Wait wait = spinner->Begin();
    for (std::uint32_t until_look = rounds_per_look; wait.Spinning();) {
      if (--until_look != 0) {
        CpuRelax();
        continue;
      }
      if (poll(watched.data(), watched.size(), 0) > 0) {
        return 0;
      }
      until_look = rounds_per_look;
    }
  }
  int timeout = -1;
  if (patience.until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*patience.until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return ETIMEDOUT;
    }
    timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
  }
  const int ready = poll(watched.data(), watched.size(), timeout);
  if (ready < 0) {
    return errno;
  }
  return ready == 0 ? ETIMEDOUT : 0;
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
