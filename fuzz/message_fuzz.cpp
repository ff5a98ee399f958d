// Fuzzes the packet message path: netlink messages, built from the input
// around fuzzed attribute bytes or taken as they are, go through the real
// libnetfilter_queue parser (nfq_handle_packet, straight or from our receive
// loop Run, which must pass on only what the kernel sent) into our
// nf_callback and dispatch_packet, for two real queue
// handles bound in a network namespace of the fuzzer's own:
//
//   queue 0  its key has a hand-off point in theTable, with a taker thread
//            waiting on it when the input asks for one;
//   queue 1  its key has no table entry.
//
// The verdict call, the queue's creation and the receive are replaced behind
// the library's seam (netfilter/nfq_calls.h), so verdicts are recorded and
// never sent, and every callback is watched: a queue is created with a
// callback of the fuzzer's, which reads the message with the library's own
// accessors before our nf_callback reads it with ours. The fuzzer aborts
// unless every callback where the library found a whole packet header gave
// that packet exactly one verdict with the header's id: a drop on the
// receiving thread, or an accept from the taker that received it (with the
// library's payload bytes, the right queue handle and the first layer chosen
// from its first byte); no verdict at all for a callback without one; and no
// drop while a taker was waiting for a packet with a payload on queue 0.
//
// Run may also read queue 0's messages itself, past the library's parse, as
// the daemon's receive thread does. No callback marks those messages, so the
// library's view of each datagram is taken first (the library gets a copy,
// and the fuzzer's callback only notes each message): every message it would
// hand a callback must then come to what that view says, in order.
//
// Input (read front to back; what is missing reads as absent):
//
//   mode byte   bit 0: each receive buffer goes through Run over a socket
//                      pair, else straight to nfq_handle_packet from a heap
//                      copy of exactly its size (so reading past its end is
//                      caught);
//               bit 1: raw: the rest of the input is one receive buffer;
//               bit 2: raw only: a taker is waiting for every callback;
//               bit 3: with bit 0: the datagrams come from a process, not
//                      from the kernel (they must reach no callback);
//               bit 4: with bit 0: Run reads queue 0's messages itself. A
//                      taker then waits as each receive buffer arrives when
//                      its first message asks for one (with bit 2, always).
//   then, unless raw, messages until the input ends, each:
//     control   bits 0-1: res_id: 0 or 2 queue 0, 1 queue 1, 3 two bytes follow;
//               bit 2: a packet header attribute (four id bytes follow, as on
//                      the wire);
//               bit 3: a payload attribute (a two-byte big-endian length
//                      follows, then that many bytes, cut at the input's end);
//               bit 4: a taker is waiting when this message's callback runs;
//               bit 5: this message ends its receive buffer;
//               bit 6: the header attribute is cut to the next byte & 7 (0-6)
//                      bytes of its 7;
//               bit 7: a length byte and that many raw bytes follow, appended
//                      after the attributes (more, duplicate or broken ones).

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/core/nfq_calls.h"
#include "netfilter/core/stop_signal.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/table.h"
#include "netfilter/ip_packet.h"
#include "netfilter/nfqueue.h"
#include "tests/support/encoder.h"

namespace {

using netfilter::IpPacket;
using netfilter::NFPacket;

constexpr std::uint16_t kTakenQueue = 0;
constexpr std::uint16_t kUnknownQueue = 1;
constexpr std::uint32_t kTakenKey = 0x5eed0001;
constexpr std::uint32_t kUnknownKey = 0x5eed0002;

/// How long an owed verdict, or a taker coming to wait, may take before it
/// counts as never happening. Generous: sanitizers and a loaded machine are slow.
constexpr auto kDeadline = std::chrono::seconds(10);

/// The largest receive buffer that is copied up against a guard page.
constexpr std::size_t kGuardedSize = 256 * 1024;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  (void)std::fputs("message_fuzz: ", stderr);
  (void)std::vfprintf(stderr, format, args);
  (void)std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

using netfilter::detail::kRealCalls;

/// One call of nf_callback, as the library's accessors see its message.
struct Callback {
  nfq_q_handle* qh = nullptr;
  /// The library found a whole packet header, with this id.
  bool header = false;
  std::uint32_t id = 0;
  int payload_length = -1;
  std::vector<std::uint8_t> payload;
  /// A taker was parked on queue 0's hand-off point when the callback began.
  bool taker_waiting = false;
  int drops = 0;
  int accepts = 0;
};

/// The data length of the attribute whose data `header` points at (its own
/// header is right before it; the library checked that it lies in the message).
std::size_t HeaderLength(const nfqnl_msg_packet_hdr* header) {
  nfattr attribute{};
  std::memcpy(&attribute, reinterpret_cast<const std::uint8_t*>(header) - NFA_LENGTH(0), sizeof attribute);
  return attribute.nfa_len - std::min<std::size_t>(attribute.nfa_len, NFA_LENGTH(0));
}

/// What one message that Run reads for queue 0 itself must come to.
struct Owed {
  std::uint32_t id = 0;
  nfq_q_handle* qh = nullptr;
  /// Accepted by the taker, else dropped on the receiving thread.
  bool to_taker = false;
  std::vector<std::uint8_t> payload;
};

/// One verdict given while Run reads queue 0 itself.
struct Given {
  std::uint32_t id = 0;
  std::uint32_t verdict = 0;
  nfq_q_handle* qh = nullptr;
  bool receiving_thread = false;
};

/// What a queue's creation registered: the fuzzer's callback passes each message on to it.
struct Registered {
  nfq_callback* callback = nullptr;
  void* data = nullptr;
};

/// Everything the fuzzer keeps from one input to the next: made once, never
/// destroyed (the taker thread waits on it until the process ends).
struct Harness {
  nfq_handle* h = nullptr;
  nfq_q_handle* taken = nullptr;
  nfq_q_handle* unknown = nullptr;
  std::shared_ptr<netfilter::detail::HandoffPoint> handoff = std::make_shared<netfilter::detail::HandoffPoint>();
  std::optional<netfilter::detail::StopSignal> stop;  // never raised: Run ends at the socket's end of file
  std::thread::id fuzz_thread;
  /// One per queue made; never shrinks, so that each callback's data stays where it is.
  std::deque<Registered> registered;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Callback> callbacks;  // this input's, in order
  std::vector<bool> plan;           // whether a taker waits, per callback in order
  std::size_t next_plan = 0;
  bool taker_for_all = false;
  bool taker_token = false;    // the taker may take one packet
  bool taker_parked = false;   // and it has been seen parked on the hand-off point
  bool taker_holding = false;  // the taker has received a packet and owes its verdict
  long taker_tid = 0;
  std::thread taker;
  /// The end of kGuardedSize writable bytes, where a page that faults on any access begins.
  std::uint8_t* guarded_end = nullptr;
  /// The socket Run reads, and the netlink port its datagrams claim to come from (0: the kernel).
  int run_fd = -1;
  std::uint32_t run_sender = 0;

  /// While the library's view of a datagram is taken: each message's, in order.
  bool observing = false;
  std::vector<Callback> observed;
  /// While Run reads queue 0 itself: what each message must come to, and the verdicts given.
  bool own_queue = false;
  std::vector<Owed> owed;
  std::vector<Given> given;
};

Harness* harness = nullptr;

Harness& TheHarness() {
  if (harness == nullptr) {
    Fail("a library call before LLVMFuzzerInitialize");
  }
  return *harness;
}

/// Whether thread `tid` of this process sleeps in a futex wait on a word of
/// `object` (the hand-off point's state word is its first member). This is
/// how the fuzzer knows an offer made now will find the taker waiting.
bool ParkedOn(long tid, const void* object, std::size_t size) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[256] = {};
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  long number = -1;
  unsigned long address = 0;
  if (length <= 0 || std::sscanf(text, "%ld %lx", &number, &address) != 2) {
    return false;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(object);
  return number == SYS_futex && address >= begin && address < begin + size;
}

/// Makes the taker wait on the hand-off point, if it is not already.
void ReadyTaker(Harness& hs, std::unique_lock<std::mutex>& lock) {
  if (!hs.taker_token) {
    hs.taker_token = true;
    hs.taker_parked = false;
    hs.changed.notify_all();
  }
  if (hs.taker_parked) {
    return;
  }
  lock.unlock();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool parked = false;
  while (!(parked = ParkedOn(hs.taker_tid, hs.handoff.get(), sizeof *hs.handoff)) &&
         std::chrono::steady_clock::now() < deadline) {
    sched_yield();
  }
  lock.lock();
  if (!parked) {
    Fail("the taker did not come to wait on the hand-off point within %lld s",
         static_cast<long long>(kDeadline.count()));
  }
  hs.taker_parked = hs.taker_token;
}

/// Checks that the latest callback's packet has had its verdict, waiting for
/// the taker's when the packet may be with it.
void Settle(Harness& hs, std::unique_lock<std::mutex>& lock) {
  if (hs.callbacks.empty()) {
    return;
  }
  Callback& last = hs.callbacks.back();
  // A callback without a header must give no verdict; the verdict call refuses one at once.
  if (!last.header || last.drops + last.accepts == 1) {
    return;
  }
  if (!hs.taker_token && !hs.taker_holding) {
    Fail("packet %u got no verdict: not dropped, and no taker was there to take it", last.id);
  }
  if (!hs.changed.wait_for(lock, kDeadline, [&last] { return last.accepts > 0; })) {
    Fail("packet %u got no verdict: not dropped, and the taker gave none within %lld s", last.id,
         static_cast<long long>(kDeadline.count()));
  }
}

/// The taker: waits on queue 0's hand-off point whenever it is allowed to,
/// checks the packet it receives against what the callback saw, and accepts it.
void TakerLoop(Harness& hs) {
  for (;;) {
    {
      std::unique_lock lock(hs.mutex);
      hs.changed.wait(lock, [&hs] { return hs.taker_token; });
    }
    std::optional<NFPacket> packet = hs.handoff->Take();
    if (!packet) {
      Fail("the hand-off point closed under the taker");
    }
    std::unique_lock lock(hs.mutex);
    hs.taker_token = false;
    hs.taker_parked = false;
    hs.changed.notify_all();
    if (packet->qh == nullptr) {
      continue;  // the end-of-input call-off, not a packet
    }
    hs.taker_holding = true;
    const std::vector<std::uint8_t>* payload = nullptr;
    if (hs.own_queue) {
      const auto owed = std::find_if(hs.owed.begin(), hs.owed.end(), [](const Owed& o) { return o.to_taker; });
      if (owed == hs.owed.end() || packet->id != owed->id) {
        Fail("the taker received packet %u, which no message owed it", packet->id);
      }
      payload = &owed->payload;
    } else {
      if (hs.callbacks.empty()) {
        Fail("the taker received packet %u outside of any callback", packet->id);
      }
      Callback& source = hs.callbacks.back();
      if (!source.header || packet->id != source.id) {
        Fail("the taker received packet %u, but the callback had %s %u", packet->id,
             source.header ? "packet" : "no header, id", source.id);
      }
      payload = &source.payload;
    }
    if (packet->qh != hs.taken) {
      Fail("packet %u reached queue 0's taker with another queue's handle", packet->id);
    }
    const auto bytes = packet->Packet.bytes();
    if (payload->empty() || !std::equal(bytes.begin(), bytes.end(), payload->begin(), payload->end())) {
      Fail("packet %u reached the taker with %zu bytes that are not its payload's %zu", packet->id, bytes.size(),
           payload->size());
    }
    if (packet->Packet.network() != IpPacket::NetworkOf(bytes[0]) || packet->Packet.decoded()) {
      Fail("packet %u: first layer not chosen from its first byte, or decoded before it was asked", packet->id);
    }
    lock.unlock();
    // As a consumer would: decode it on this thread, then give the verdict.
    (void)packet->Packet.TCP();
    (void)packet->Packet.UDP();
    packet->SetVerdict(NF_ACCEPT);
  }
}

/// Ends an input: the last verdict is owed, and a taker still waiting is
/// called off with an empty record, so each input starts from the same state.
void FinishInput(Harness& hs) {
  std::unique_lock lock(hs.mutex);
  Settle(hs, lock);
  if (hs.taker_token) {
    ReadyTaker(hs, lock);
    NFPacket calloff{IpPacket(), nullptr, 0};
    lock.unlock();
    if (!hs.handoff->TryOffer(calloff)) {
      Fail("an offer failed although the taker was parked on the hand-off point");
    }
    lock.lock();
    if (!hs.changed.wait_for(lock, kDeadline, [&hs] { return !hs.taker_token; })) {
      Fail("the taker did not take the call-off record");
    }
  }
  hs.callbacks.clear();
  hs.plan.clear();
  hs.next_plan = 0;
  hs.taker_for_all = false;
}

/// Reads the input front to back; past its end every read gives nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}
  [[nodiscard]] bool empty() const { return input_.empty(); }
  std::uint8_t Byte() {
    if (input_.empty()) {
      return 0;
    }
    const std::uint8_t byte = input_.front();
    input_ = input_.subspan(1);
    return byte;
  }
  /// Up to `count` bytes.
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const auto taken = input_.first(std::min(count, input_.size()));
    input_ = input_.subspan(taken.size());
    return taken;
  }

 private:
  std::span<const std::uint8_t> input_;
};

using Buffer = std::vector<std::uint8_t>;

/// One packet message as the kernel would send it, from one control byte
/// and what follows it.
Buffer BuildMessage(std::uint8_t control, Reader& in) {
  std::uint16_t res_id = (control & 3U) == 1 ? kUnknownQueue : kTakenQueue;
  if ((control & 3U) == 3) {
    res_id = static_cast<std::uint16_t>(in.Byte() << 8U);
    res_id = static_cast<std::uint16_t>(res_id | in.Byte());
  }
  // The id's bytes as on the wire; those past the input's end are zeros.
  std::uint32_t id = 0;
  std::size_t header_length = sizeof(nfqnl_msg_packet_hdr);
  if ((control & 0x04U) != 0) {
    const auto bytes = in.Bytes(4);
    for (std::size_t i = 0; i < 4; ++i) {
      id = (id << 8U) | (i < bytes.size() ? bytes[i] : 0U);
    }
    if ((control & 0x40U) != 0) {
      header_length = in.Byte() & 7U;
      header_length = std::min(header_length, sizeof(nfqnl_msg_packet_hdr) - 1);
    }
  }
  std::span<const std::uint8_t> payload;
  if ((control & 0x08U) != 0) {
    std::size_t length = static_cast<std::size_t>(in.Byte()) << 8U;
    length |= in.Byte();
    payload = in.Bytes(length);
  }
  std::span<const std::uint8_t> extra;
  if ((control & 0x80U) != 0) {
    extra = in.Bytes(in.Byte());
  }

  const bool ipv4 = !payload.empty() && IpPacket::NetworkOf(payload[0]) == IpPacket::Network::kIPv4;
  testsupport::encode::Attributes attributes;
  if ((control & 0x04U) != 0) {
    const Buffer header = testsupport::encode::PacketHeader(id, ipv4 ? 0x0800 : 0x86DD, 3);  // NF_INET_LOCAL_OUT
    attributes.Add(NFQA_PACKET_HDR, std::span(header).first(header_length));
  }
  if ((control & 0x08U) != 0) {
    attributes.Add(NFQA_PAYLOAD, payload);
  }
  attributes.Raw(extra);
  return testsupport::encode::PacketMessage(res_id, ipv4 ? AF_INET : AF_INET6, attributes.bytes());
}

/// The receive buffers an input describes; the taker plan goes to `hs`, and
/// whether each buffer's first message asks for a taker to `takers`.
std::vector<Buffer> BuildBuffers(Reader& in, bool raw, Harness& hs, std::vector<bool>& takers) {
  std::vector<Buffer> buffers(1);
  takers.assign(1, hs.taker_for_all);
  if (raw) {
    const auto rest = in.Bytes(SIZE_MAX);
    buffers[0].assign(rest.begin(), rest.end());
    return buffers;
  }
  while (!in.empty()) {
    const std::uint8_t control = in.Byte();
    Buffer& buffer = buffers.back();
    if (buffer.empty()) {
      takers.back() = (control & 0x10U) != 0;
    }
    // Messages start aligned; the last one's padding is left off, so that
    // a read past it leaves the heap block.
    buffer.resize(NLMSG_ALIGN(buffer.size()), 0);
    const Buffer message = BuildMessage(control, in);
    buffer.insert(buffer.end(), message.begin(), message.end());
    hs.plan.push_back((control & 0x10U) != 0);
    if ((control & 0x20U) != 0) {
      buffers.emplace_back();
      takers.push_back(false);
    }
  }
  return buffers;
}

/// Hands one receive buffer to the library straight. The copy ends where an
/// inaccessible page begins, so that a read past its end faults at once, in
/// the (uninstrumented) library as much as in our code; the up to three bytes
/// that keep its start aligned are poisoned for our code.
void HandleStraight(Harness& hs, const Buffer& buffer) {
  const std::size_t room = NLMSG_ALIGN(buffer.size());
  if (room > kGuardedSize) {
    const std::unique_ptr<char[]> copy(new char[buffer.size()]);
    std::memcpy(copy.get(), buffer.data(), buffer.size());
    (void)nfq_handle_packet(hs.h, copy.get(), static_cast<int>(buffer.size()));
    return;
  }
  std::uint8_t* start = hs.guarded_end - room;
  std::memcpy(start, buffer.data(), buffer.size());
  ASAN_POISON_MEMORY_REGION(start + buffer.size(), room - buffer.size());
  (void)nfq_handle_packet(hs.h, reinterpret_cast<char*>(start), static_cast<int>(buffer.size()));
  ASAN_UNPOISON_MEMORY_REGION(start + buffer.size(), room - buffer.size());
}

/// What each message of `buffer` that the library would hand a callback
/// must come to when Run reads queue 0's messages itself, a taker waiting
/// as the buffer arrives or not: the library's view of the buffer, taken
/// from a copy, in order.
std::vector<Owed> OwedFor(Harness& hs, const Buffer& buffer, bool taker) {
  {
    const std::scoped_lock lock(hs.mutex);
    hs.observing = true;
    hs.observed.clear();
  }
  HandleStraight(hs, buffer);
  std::vector<Owed> owed;
  const std::scoped_lock lock(hs.mutex);
  hs.observing = false;
  for (const Callback& seen : hs.observed) {
    if (!seen.header) {
      continue;
    }
    // Queue 1 has no table entry; a packet without a payload byte is malformed.
    const bool offered = seen.qh == hs.taken && seen.payload_length > 0;
    owed.push_back({seen.id, seen.qh, offered && taker, seen.payload});
    taker = taker && !offered;
  }
  return owed;
}

/// Checks what the verdicts given while Run read queue 0 itself against what was owed.
void CheckOwed(Harness& hs, std::unique_lock<std::mutex>& lock) {
  const auto all_given = [&hs] { return hs.given.size() >= hs.owed.size(); };
  // The taker's accept may come after Run has ended.
  if (!hs.changed.wait_for(lock, kDeadline, all_given)) {
    Fail("%zu verdicts owed, %zu given within %lld s", hs.owed.size(), hs.given.size(),
         static_cast<long long>(kDeadline.count()));
  }
  if (hs.given.size() != hs.owed.size()) {
    Fail("%zu verdicts given, but %zu owed", hs.given.size(), hs.owed.size());
  }
  std::vector<const Given*> drops;
  for (const Given& given : hs.given) {
    if (given.receiving_thread) {
      drops.push_back(&given);
    }
  }
  std::size_t next_drop = 0;
  for (const Owed& owed : hs.owed) {
    if (owed.to_taker) {
      continue;
    }
    const Given* drop = next_drop < drops.size() ? drops[next_drop++] : nullptr;
    if (drop == nullptr || drop->id != owed.id || drop->qh != owed.qh || drop->verdict != NF_DROP) {
      Fail("packet %u owed a drop on the receiving thread, which gave %s %u", owed.id,
           drop ? "verdict for packet" : "none, nor for any later", drop ? drop->id : 0);
    }
  }
  if (next_drop != drops.size()) {
    Fail("%zu drops given on the receiving thread, but %zu owed", drops.size(), next_drop);
  }
  for (const Given& given : hs.given) {
    if (!given.receiving_thread && (given.verdict != NF_ACCEPT || given.qh != hs.taken)) {
      Fail("verdict %u for packet %u from the taker, which only accepts queue 0's packets", given.verdict, given.id);
    }
  }
}

/// Hands one receive buffer to our receive loop as one datagram on a socket
/// pair, claiming to come from netlink port `sender`; the loop ends at the
/// end of file that follows it. A datagram not from the kernel (port 0) must
/// reach no callback. With `own_queue`, Run reads queue 0's messages itself,
/// a taker waiting as the datagram arrives when `taker` says so.
void HandleThroughRun(Harness& hs, const Buffer& buffer, std::uint32_t sender, bool own_queue, bool taker) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    Fail("socketpair: %s", std::strerror(errno));
  }
  const ssize_t sent = send(pair[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
  close(pair[1]);
  if (sent != static_cast<ssize_t>(buffer.size())) {
    // Larger than a datagram may be here: the library still gets it.
    close(pair[0]);
    HandleStraight(hs, buffer);
    return;
  }
  bool taker_waiting = false;
  if (own_queue) {
    std::unique_lock lock(hs.mutex);
    Settle(hs, lock);
    if (taker) {
      ReadyTaker(hs, lock);
    }
    // One readied for an earlier datagram and left waiting counts too.
    taker_waiting = hs.taker_token;
  }
  std::vector<Owed> owed = own_queue && sender == 0 ? OwedFor(hs, buffer, taker_waiting) : std::vector<Owed>();
  std::size_t callbacks_before = 0;
  {
    const std::scoped_lock lock(hs.mutex);
    callbacks_before = hs.callbacks.size();
    hs.run_fd = pair[0];
    hs.run_sender = sender;
    hs.own_queue = own_queue;
    hs.owed = std::move(owed);
    hs.given.clear();
  }
  const netfilter::detail::OwnQueue queue0{kTakenQueue, hs.taken, kTakenKey};
  const int err = netfilter::Run(hs.h, pair[0], *hs.stop, own_queue ? &queue0 : nullptr);
  std::size_t callbacks_after = 0;
  {
    std::unique_lock lock(hs.mutex);
    callbacks_after = hs.callbacks.size();
    hs.run_fd = -1;
    if (own_queue) {
      CheckOwed(hs, lock);
      hs.own_queue = false;
    }
  }
  close(pair[0]);
  if (err != 0) {
    Fail("the receive loop ended with errno %d at the end of its input", err);
  }
  if (sender != 0 && callbacks_after != callbacks_before) {
    Fail("a datagram from netlink port %u reached the callback", sender);
  }
}

// The socket pair Run reads in the fuzzer has no netlink sender: this gives
// its datagrams the sender the input chose.
ssize_t Recvfrom(int fd, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* from_size) {
  std::uint32_t sender = 0;
  {
    Harness& hs = TheHarness();
    const std::scoped_lock lock(hs.mutex);
    if (fd != hs.run_fd) {
      return kRealCalls.recvfrom(fd, buffer, size, flags, from, from_size);
    }
    sender = hs.run_sender;
  }
  const ssize_t length = kRealCalls.recvfrom(fd, buffer, size, flags, nullptr, nullptr);
  if (length >= 0 && from != nullptr && from_size != nullptr && *from_size >= sizeof(sockaddr_nl)) {
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    netlink.nl_pid = sender;
    std::memcpy(from, &netlink, sizeof netlink);
    *from_size = sizeof netlink;
  }
  return length;
}

int SetVerdict(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t data_len,
               const unsigned char* buf) {
  Harness& hs = TheHarness();
  const std::unique_lock lock(hs.mutex);
  if (data_len != 0 || buf != nullptr) {
    Fail("the verdict for packet %u rewrites the packet", id);
  }
  if (qh != hs.taken && qh != hs.unknown) {
    Fail("verdict for packet %u through a queue handle that was never made", id);
  }
  const bool receiving = std::this_thread::get_id() == hs.fuzz_thread;
  if (hs.own_queue) {
    // Checked against what was owed once the datagram is through.
    hs.given.push_back({id, verdict, qh, receiving});
    hs.taker_holding = hs.taker_holding && receiving;
    hs.changed.notify_all();
    return 0;
  }
  if (hs.callbacks.empty()) {
    Fail("verdict %u for packet %u outside of any callback", verdict, id);
  }
  Callback& source = hs.callbacks.back();
  if (!source.header) {
    Fail("verdict %u for packet %u from a message without a packet header", verdict, id);
  }
  if (id != source.id) {
    Fail("verdict %u for packet %u, but the message carried packet %u", verdict, id, source.id);
  }
  if (source.drops + source.accepts != 0) {
    Fail("a second verdict (%u) for packet %u", verdict, id);
  }
  if (receiving) {
    if (verdict != NF_DROP) {
      Fail("verdict %u for packet %u on the receiving thread; only drops belong there", verdict, id);
    }
    if (qh == hs.taken && source.taker_waiting && source.payload_length > 0) {
      Fail("packet %u dropped although a taker was waiting for it", id);
    }
    ++source.drops;
  } else {
    if (verdict != NF_ACCEPT || qh != hs.taken) {
      Fail("verdict %u for packet %u from the taker, which only accepts queue 0's packets", verdict, id);
    }
    ++source.accepts;
    hs.taker_holding = false;
  }
  hs.changed.notify_all();
  return 0;
}

/// Each callback the library makes: settles the message before, readies the
/// taker as the input plans it, notes what the library's accessors find in
/// the message, then hands it to the callback its queue registered.
int Watched(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) {
  Harness& hs = TheHarness();
  if (std::this_thread::get_id() != hs.fuzz_thread) {
    Fail("a callback ran on another thread than the one that handed over the message");
  }
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(nfa, &payload);
  const auto* target = static_cast<const Registered*>(data);
  std::unique_lock lock(hs.mutex);
  if (hs.own_queue) {
    // What the library hands on past Run's own reading was noted with the rest of its datagram.
    lock.unlock();
    return target->callback(qh, nfmsg, nfa, target->data);
  }
  if (!hs.observing) {
    Settle(hs, lock);
    const bool taker_wanted = hs.taker_for_all || (hs.next_plan < hs.plan.size() && hs.plan[hs.next_plan]);
    ++hs.next_plan;
    if (taker_wanted) {
      ReadyTaker(hs, lock);
    }
  }
  Callback& callback = hs.observing ? hs.observed.emplace_back() : hs.callbacks.emplace_back();
  callback.qh = qh;
  // A header attribute shorter than the kernel's carries no packet id: it counts as none.
  if (header != nullptr && HeaderLength(header) >= sizeof *header) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, &header->packet_id, sizeof raw);
    callback.header = true;
    callback.id = ntohl(raw);
  }
  callback.taker_waiting = hs.taker_parked;
  callback.payload_length = length;
  if (length > 0 && payload != nullptr) {
    callback.payload.assign(payload, payload + length);
  }
  if (hs.observing) {
    // Only noted: the buffer is handed over again.
    return 0;
  }
  lock.unlock();
  return target->callback(qh, nfmsg, nfa, target->data);
}

nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, nfq_callback* callback, void* data) {
  Registered& target = TheHarness().registered.emplace_back(Registered{callback, data});
  return kRealCalls.create_queue(h, queue, &Watched, &target);
}

/// The real calls, but for the three above.
netfilter::detail::NfqCalls FuzzCalls() {
  netfilter::detail::NfqCalls calls = kRealCalls;
  calls.recvfrom = &Recvfrom;
  calls.set_verdict = &SetVerdict;
  calls.create_queue = &CreateQueue;
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Queues bound here must never see real traffic: a namespace of our own has none.
  if (unshare(CLONE_NEWNET) != 0) {
    Fail("cannot enter a network namespace of its own (unshare: %s); run it as root", std::strerror(errno));
  }
  harness = new Harness;  // never freed: see Harness
  Harness& hs = *harness;
  // In force until the process ends, as the harness is.
  static const netfilter::detail::NfqCalls kCalls = FuzzCalls();
  static const netfilter::detail::CallsOverride kInForce(kCalls);
  hs.fuzz_thread = std::this_thread::get_id();
  auto stop = netfilter::detail::StopSignal::Make();
  if (!stop) {
    Fail("%s", stop.error().text().c_str());
  }
  hs.stop.emplace(std::move(stop).value());
  hs.h = nfq_open();
  if (hs.h == nullptr) {
    Fail("cannot open a netfilter queue handle: %s", std::strerror(errno));
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* guarded = mmap(nullptr, kGuardedSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (guarded == MAP_FAILED) {
    Fail("mmap: %s", std::strerror(errno));
  }
  hs.guarded_end = static_cast<std::uint8_t*>(guarded) + kGuardedSize;
  if (mprotect(hs.guarded_end, page, PROT_NONE) != 0) {
    Fail("mprotect: %s", std::strerror(errno));
  }
  netfilter::detail::RegisterHandoff(kTakenKey, hs.handoff);
  hs.taken = netfilter::CreateQueue(hs.h, kTakenQueue, kTakenKey);
  hs.unknown = netfilter::CreateQueue(hs.h, kUnknownQueue, kUnknownKey);
  if (hs.taken == nullptr || hs.unknown == nullptr) {
    Fail("cannot bind queues %u and %u: %s", kTakenQueue, kUnknownQueue, std::strerror(errno));
  }
  std::mutex started;
  std::condition_variable ready;
  hs.taker = std::thread([&hs, &started, &ready] {
    {
      const std::scoped_lock lock(started);
      hs.taker_tid = syscall(SYS_gettid);
    }
    ready.notify_one();
    TakerLoop(hs);
  });
  std::unique_lock lock(started);
  ready.wait(lock, [&hs] { return hs.taker_tid != 0; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& hs = TheHarness();
  Reader in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t mode = in.Byte();
  const bool through_run = (mode & 1U) != 0;
  const bool raw = (mode & 2U) != 0;
  const bool foreign_sender = (mode & 8U) != 0;
  const bool own_queue = (mode & 0x10U) != 0;
  std::vector<Buffer> buffers;
  std::vector<bool> takers;
  {
    const std::scoped_lock lock(hs.mutex);
    hs.taker_for_all = raw && (mode & 4U) != 0;
    buffers = BuildBuffers(in, raw, hs, takers);
  }
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // An empty datagram would read as the end of file.
    if (buffers[i].empty()) {
      continue;
    }
    if (through_run) {
      HandleThroughRun(hs, buffers[i], foreign_sender ? 4242 : 0, own_queue, takers[i]);
    } else {
      HandleStraight(hs, buffers[i]);
    }
  }
  FinishInput(hs);
  return 0;
}
