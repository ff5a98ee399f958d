#pragma once

// Loopback traffic with a count of what arrives. Every flow goes from this
// process to itself over 127.0.0.1 or ::1 and nowhere else: the addresses are
// fixed here, a caller picks only the family. Every flow is bounded in count
// and in time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace traffic {

/// The loopback address a flow uses: 127.0.0.1 or ::1.
enum class Family { kIPv4, kIPv6 };

/// What a flow sends.
enum class Kind {
  kUdp,   ///< datagrams to a receiver bound on `port`
  kPing,  ///< ICMP or ICMPv6 echo requests, answered by the kernel
  kTcp,   ///< one connection to a listener on `port` carrying `bytes` bytes
};

/// How a ping flow opens its socket.
enum class PingSocket {
  kAuto,      ///< a datagram ping socket when the group may, else a raw one
  kDatagram,  ///< SOCK_DGRAM ping socket (needs net.ipv4.ping_group_range)
  kRaw,       ///< SOCK_RAW (needs CAP_NET_RAW)
};

/// One flow of loopback traffic.
struct Flow {
  Kind kind = Kind::kUdp;
  Family family = Family::kIPv4;
  /// UDP and TCP: the receiver's port on loopback (not used by ping).
  std::uint16_t port = 0;
  /// UDP and ping: how many datagrams or echo requests to send.
  std::uint64_t count = 0;
  /// UDP and ping: payload bytes of each, at least kMinPayload. TCP: bytes per write.
  std::size_t size = 64;
  /// TCP: bytes to carry over the connection.
  std::uint64_t bytes = 0;
  /// UDP and ping: time between sends; zero sends as fast as the socket takes them.
  std::chrono::nanoseconds gap{0};
  /// UDP and ping: when non-zero, each send waits for its own arrival (up to
  /// this long) and then `gap` more before the next: the schedule follows
  /// the traffic rather than the clock, so a slow path is never sent to
  /// before it has delivered what it got.
  std::chrono::milliseconds await_each{0};
  /// UDP and ping, paced: how long before each send is due the sender stops
  /// sleeping and spins on the clock instead. A sleeping thread wakes tens of
  /// microseconds late, more than half of a short gap, and a late send moves
  /// the schedule on, so short gaps need a spin to reach their rate.
  std::chrono::nanoseconds spin{0};
  /// UDP and ping: how long the receiver keeps waiting after the last send.
  std::chrono::milliseconds linger{500};
  /// Bound on the whole flow, sending and receiving.
  std::chrono::milliseconds timeout{10000};
  /// Ping only.
  PingSocket ping_socket = PingSocket::kAuto;
};

/// What a flow sent and what came back.
struct Tally {
  /// Datagrams or echo requests sent; TCP: bytes written.
  std::uint64_t sent = 0;
  /// Distinct datagrams or echo replies that arrived with the bytes sent;
  /// TCP: bytes read that match the bytes written, in order.
  std::uint64_t received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  /// Arrivals whose bytes were not the ones sent (TCP: 1 once the stream differs).
  std::uint64_t corrupt = 0;
  /// Datagrams or replies that arrived again after their first arrival.
  std::uint64_t duplicates = 0;
  /// Sends the socket refused.
  std::uint64_t send_errors = 0;
  /// TCP: whether the connection was set up.
  bool connected = false;
  /// Whether the flow ended because its timeout passed.
  bool timed_out = false;
  /// UDP and ping: from the first send to the last intact arrival or the
  /// end of sending, whichever is later. TCP: from connecting to the end of the stream.
  std::chrono::nanoseconds elapsed{0};
  /// Why the flow could not run at all (set-up failed); empty when it ran.
  std::string error;

  /// Whether everything sent arrived intact, once.
  [[nodiscard]] bool complete() const {
    return error.empty() && sent > 0 && received == sent && corrupt == 0 && duplicates == 0;
  }
};

/// The smallest UDP or ping payload: it carries the flow's tag and the sequence number.
inline constexpr std::size_t kMinPayload = 8;

/// The largest UDP or ping payload `family` can carry in one datagram.
std::size_t MaxPayload(Kind kind, Family family);

/// Runs `flow` to its end and counts what arrived. Never throws: a flow
/// that cannot run gives a Tally with `error` set.
Tally Run(const Flow& flow);

/// Spaces sends `gap` apart on a steady clock. A send a little late (less
/// than half a gap) keeps the schedule, so the average rate holds; a send
/// later than that moves the schedule on instead of making up the missed
/// slots, so a stall is never followed by a burst. A zero gap is never due
/// later than now.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  /// The first send is due at `start`.
  Pacer(std::chrono::nanoseconds gap, Clock::time_point start) : gap_(gap), due_(start) {}

  /// When the next send is due.
  [[nodiscard]] Clock::time_point due() const { return due_; }

  /// Records a send made at `now` and schedules the next.
  void Sent(Clock::time_point now) {
    const Clock::time_point on_schedule = due_ + gap_;
    const Clock::time_point earliest = now + gap_ / 2;
    due_ = on_schedule > earliest ? on_schedule : earliest;
  }

  /// Sleeps until the next send is due; with a non-zero `spin`, sleeps only
  /// until `spin` before that and spins on the clock for the rest.
  void Wait(std::chrono::nanoseconds spin = std::chrono::nanoseconds(0)) const;

 private:
  std::chrono::nanoseconds gap_;
  Clock::time_point due_;
};

/// `tally` as one line of space-separated name=value fields, no newline.
std::string Format(const Tally& tally);

/// The lower-case name of `kind` ("udp", "ping", "tcp") and of `family` ("ipv4", "ipv6").
std::string_view Name(Kind kind);
std::string_view Name(Family family);

}  // namespace traffic
