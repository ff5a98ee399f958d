#pragma once

#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "netfilter/core/spinner.h"
#include "netfilter/core/stop_signal.h"

struct nfq_handle;

namespace netfilter::detail {

/// One whole packet message of a queue: the bytes that follow its nfgenmsg,
/// as AttributesOf gives them to the queue's callback.
using PacketAttributes = std::span<const std::uint8_t>;

/// What a queue's receives pass over, counted as they go; any thread may read it.
struct PassedOver {
  /// Datagrams sent by another process.
  std::atomic<std::uint64_t> foreign{0};
  /// The kernel's answers that a request failed (a verdict for a packet it
  /// no longer held).
  std::atomic<std::uint64_t> refused{0};
};

/// What one Receiver::Receive came to. Small, so that it comes back in a register.
struct Receipt {
  enum class Kind : std::uint8_t {
    /// A datagram the kernel sent: NextPacket gives its packet messages of the queue.
    kDatagram,
    /// Nothing waits on the socket now.
    kNothing,
    /// The socket reported its end.
    kEnd,
    /// The receive failed with `error`.
    kFailed,
  };
  Kind kind = Kind::kNothing;
  /// A message the socket sent itself (SendToSelf) was among what it passed over.
  bool own = false;
  /// The receive's errno, with kFailed.
  int error = 0;
};

/// A queue's socket as its receives read it: a datagram at a time, and of a
/// datagram the kernel sent, its packet messages one by one. Any process
/// with CAP_NET_ADMIN in the namespace may send to a queue's socket; what it
/// sends must not turn into verdicts for packets the kernel queued, so only
/// what the kernel sent gets this far. Of that, the leading whole packet
/// messages of the queue come out of NextPacket, in order, and the library
/// dispatches the rest of the datagram from the first other message on (to
/// the queue's callback, for a packet message): the same messages reach the
/// same place as through the library alone, without its second parse of
/// the queue's own. What it passes over it counts. Used by one thread at a
/// time.
class Receiver {
 public:
  Receiver() = default;
  /// Reads `fd`, the socket of library handle `h`, into `buffer`, for
  /// queue `queue` (none: the library dispatches all the kernel sends);
  /// datagrams from `own_port` (the socket's own, PortOf; 0 for none) are
  /// the socket's messages to itself. Counts what it passes over in
  /// `passed`, where given.
  Receiver(nfq_handle* h, int fd, std::optional<std::uint16_t> queue, std::uint32_t own_port, std::span<char> buffer,
           PassedOver* passed = nullptr)
      : h_(h), fd_(fd), queue_(queue), own_port_(own_port), buffer_(buffer), passed_(passed) {}

  /// Receives with recvfrom `flags` until a datagram from the kernel comes,
  /// passing over (and counting) the others; a signal does not end it.
  /// Walk the datagram's packets with NextPacket, to the end, before the
  /// next Receive.
  Receipt Receive(int flags);
  /// The next packet message of the queue in the datagram received last;
  /// empty at its end, once the library has had the rest of it.
  std::optional<PacketAttributes> NextPacket() {
    if (left_ < NLMSG_HDRLEN) {
      left_ = 0;
      return std::nullopt;
    }
    nlmsghdr header{};
    std::memcpy(&header, at_, sizeof header);
    // The library stops at a message it refuses, and hands a packet message
    // to its queue's callback only when it holds a whole nfgenmsg: only those
    // that it would pass on are taken here. The nfgenmsg's queue number is in
    // network order, in its third and fourth byte.
    const auto* generic = reinterpret_cast<const std::uint8_t*>(at_) + NLMSG_HDRLEN;
    if (header.nlmsg_type != kPacketType || header.nlmsg_len < NLMSG_SPACE(sizeof(nfgenmsg)) ||
        header.nlmsg_len > left_ || ((generic[2] << 8) | generic[3]) != *queue_) {
      PassTheRestOn();
      return std::nullopt;
    }
    constexpr std::size_t kBefore = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    const PacketAttributes packet(reinterpret_cast<const std::uint8_t*>(at_) + kBefore, header.nlmsg_len - kBefore);
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left_);
    at_ += step;
    left_ -= step;
    return packet;
  }

 private:
  static constexpr auto kPacketType = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET);

  /// Hands what is left of the datagram to the library, which ends the walk.
  void PassTheRestOn();

  nfq_handle* h_ = nullptr;
  int fd_ = -1;
  std::optional<std::uint16_t> queue_;
  std::uint32_t own_port_ = 0;
  std::span<char> buffer_;
  PassedOver* passed_ = nullptr;
  /// What is left of the datagram's walk.
  char* at_ = nullptr;
  std::size_t left_ = 0;
};

/// Receives what already waits on `receiver`'s socket, without waiting for
/// more, and gives each of its packet messages of the queue to `take`; the
/// library dispatches what else the kernel sent. Teardown drains first:
/// while unbinding, the library reads the socket for the kernel's answer and
/// would dispatch what waits there, or take a stale error (the answer to a
/// verdict for a packet the kernel no longer held) for that answer, and then
/// fail to free the queue handle.
template <typename Take>
void Drain(Receiver& receiver, Take take) {
  while (receiver.Receive(MSG_DONTWAIT).kind == Receipt::Kind::kDatagram) {
    while (const std::optional<PacketAttributes> packet = receiver.NextPacket()) {
      take(*packet);
    }
  }
}

/// How long a receive may wait for its first packet.
struct Patience {
  /// Whether it may wait at all.
  bool waits = false;
  /// Until when; forever when empty.
  std::optional<std::chrono::steady_clock::time_point> until;

  static constexpr Patience None() { return {}; }
  static constexpr Patience Forever() { return {true, std::nullopt}; }
  /// At most `timeout`: none for 0 or less, forever for more than the clock can count to.
  static Patience For(std::chrono::milliseconds timeout);
};

/// Waits until `fd` is readable or `stop` is raised: first, while `spinner`
/// says so (never without one), spinning in user space, because a thread
/// woken from a sleep comes back late and finds evenly spaced packets
/// bunched, with a look at both every `rounds_per_look` rounds of the spin
/// (1: every round is a look); then sleeping in poll as `patience` allows.
/// Gives 0 when either is readable (a closed or failed socket shows so: the
/// next receive reports it), ETIMEDOUT when `patience` ran out, or poll's
/// errno (EINTR for a signal).
inline int AwaitReadable(int fd, const StopSignal& stop, Spinner* spinner, std::uint32_t rounds_per_look,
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

/// The netlink port `fd` is bound to, 0 where it cannot be told. The kernel
/// is port 0, so no socket of a process has it.
std::uint32_t PortOf(int fd);

/// Sends `fd` an empty message (NLMSG_NOOP) from itself, to `port`, its own
/// (PortOf), without waiting: the socket is readable until a receive takes
/// it, which counts it in Receipt::own. Gives 0 or the send's errno. Needs
/// CAP_NET_ADMIN, as every verdict does.
int SendToSelf(int fd, std::uint32_t port);

/// One whole packet message at the largest copy range: 65535 bytes of
/// payload plus the netlink, nfgenmsg and attribute headers (well under
/// 4 KiB). A shorter buffer cuts large packets short, the library then
/// cannot parse them, and they stay in the kernel queue without a verdict.
/// The kernel cuts even a GSO aggregate to the copy range.
constexpr std::size_t kReceiveBufferSize = 0xFFFF + 4096;

/// A buffer of kReceiveBufferSize bytes for a Receiver, or nullptr when there is no memory for one.
std::unique_ptr<char[]> MakeReceiveBuffer();

}  // namespace netfilter::detail
