#pragma once

// A stand-in for libnetfilter_queue behind the library's seam
// (netfilter/nfq_calls.h): no kernel, no privileges. It records every call,
// fails the calls a test names, hands out handles of its own whose later
// misuse it notes, and delivers packet messages, real netlink bytes, on a
// socket pair whose reading end is the queue's descriptor.

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/core/nfq_calls.h"

namespace testsupport {

/// The smallest IPv4 packet: a bare 20-byte header, UDP, from 127.0.0.1 to 127.0.0.1.
inline const std::vector<std::uint8_t> kIpv4 = {0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                                0x00, 0x00, 127,  0,    0,    1,    127,  0,    0,    1};

/// One packet message as the kernel would send it for queue `queue`.
struct FakeMessage {
  std::uint16_t queue = 0;
  /// The packet header attribute's id; none leaves the attribute out.
  std::optional<std::uint32_t> id = 1;
  /// How many of the packet header's bytes are sent: fewer cut it short.
  std::size_t header_length = sizeof(nfqnl_msg_packet_hdr);
  std::uint16_t hw_protocol = 0x0800;
  std::uint8_t hook = 3;
  /// The payload attribute; none leaves it out.
  std::optional<std::vector<std::uint8_t>> payload;
  std::optional<std::uint32_t> mark;
  /// The VLAN tag's protocol and TCI, as the nested attribute a bridge queue sends.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> vlan;
  /// The link-layer header attribute; empty leaves it out.
  std::vector<std::uint8_t> l2_header;
  /// The priority attribute.
  std::optional<std::uint32_t> priority;
  /// The conntrack attributes (NFQA_CT's nested value) and state (NFQA_CT_INFO); none leaves each out.
  std::optional<std::vector<std::uint8_t>> conntrack;
  std::optional<std::uint32_t> conntrack_info;
  /// Raw bytes after the attributes: more attributes, or broken ones.
  std::vector<std::uint8_t> extra;
};

/// The bytes of `message`: nlmsghdr, nfgenmsg (res_id = queue), attributes.
std::vector<std::uint8_t> Encode(const FakeMessage& message);
/// The kernel's error answer (NLMSG_ERROR) with `error` (negative errno).
std::vector<std::uint8_t> EncodeRefusal(int error);

/// How an injected fault changes a call.
enum class FaultKind : std::uint8_t {
  /// It gives its failure value (nullptr or -1) with errno set to the
  /// fault's, 0 included; nfq_open and nfq_create_queue make nothing.
  kFail,
  /// It succeeds as usual but leaves errno set to the fault's.
  kErrnoOnly,
};

/// The `nth` call (from 1) of `call` (the C name, "nfq_bind_pf") fails so.
struct Fault {
  Fault(std::string call_name, int nth_call, FaultKind how, int errno_code)
      : call(std::move(call_name)), nth(nth_call), kind(how), code(errno_code) {}

  std::string call;
  int nth;
  FaultKind kind;
  int code;
};

/// One call as recorded: the name and the arguments that matter, handles
/// named "h<n>" for the n-th nfq_open (from 1) and "q<queue number>".
struct FakeCall {
  std::string text;
  std::thread::id thread;
};

/// One verdict, whole or batch: a call, or a message of a send.
struct FakeVerdict {
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::uint32_t verdict = 0;
  std::optional<std::uint32_t> mark;
  std::vector<std::uint8_t> payload;
  bool batch = false;

  friend bool operator==(const FakeVerdict&, const FakeVerdict&) = default;
};

/// One verdict message the library built itself (sendmsg), read as the kernel would.
struct FakeVerdictMessage {
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::uint32_t verdict = 0;
  std::optional<std::uint32_t> mark;
  std::optional<std::uint32_t> conn_mark;
  std::vector<std::uint8_t> payload;
  /// Its attributes in order: "hdr", "mark", "ct{mark}" (a nested one's
  /// inside braces), "payload"; others by number, "broken" for a bad length.
  std::string layout;

  friend bool operator==(const FakeVerdictMessage&, const FakeVerdictMessage&) = default;
};

/// Puts its own table in force for its lifetime; one at a time.
class FakeNfq {
 public:
  FakeNfq();
  FakeNfq(const FakeNfq&) = delete;
  FakeNfq& operator=(const FakeNfq&) = delete;
  FakeNfq(FakeNfq&&) = delete;
  FakeNfq& operator=(FakeNfq&&) = delete;
  ~FakeNfq();

  void Inject(Fault fault);
  /// Moves the clock the library times held verdicts by; it stands still otherwise.
  void Advance(std::chrono::nanoseconds by);
  /// Runs `hook` after every receive that took a datagram, on the receiving
  /// thread, before the datagram goes on to be dispatched.
  void OnReceive(std::function<void()> hook);

  /// The calls so far, in order; with `names`, only calls of those.
  [[nodiscard]] std::vector<std::string> Log(std::initializer_list<std::string_view> names = {}) const;
  [[nodiscard]] std::vector<FakeCall> Calls() const;
  [[nodiscard]] std::vector<FakeVerdict> Verdicts() const;
  [[nodiscard]] std::vector<FakeVerdictMessage> VerdictMessages() const;
  /// The verdict messages of each sendmsg so far, one entry per send. The
  /// log shows a send as "sendmsg h<n> <messages>" followed by one entry
  /// per message: "verdict q<queue> <id> <verdict>" (or "verdict_batch"),
  /// then " mark <mark>" and " payload <bytes>" where it has them.
  [[nodiscard]] std::vector<std::vector<FakeVerdict>> Sends() const;
  /// Calls made on a handle after its release, or on one never made.
  [[nodiscard]] std::vector<std::string> Misuses() const;

  /// The latest queue handle made for `queue`.
  [[nodiscard]] nfq_q_handle* QueueHandle(std::uint16_t queue) const;

  /// Makes `bytes` one datagram waiting on `h`'s descriptor (the latest
  /// handle's when null), sent by netlink port `sender` (0: the kernel).
  void Deliver(std::span<const std::uint8_t> bytes, std::uint32_t sender = 0, nfq_handle* h = nullptr);

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::optional<netfilter::detail::CallsOverride> in_force_;
};

}  // namespace testsupport
