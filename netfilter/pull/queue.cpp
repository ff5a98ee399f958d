#include "netfilter/queue.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>

#include "netfilter/core/attributes.h"
#include "netfilter/core/failure.h"
#include "netfilter/core/namespace.h"
#include "netfilter/core/nfq_calls.h"
#include "netfilter/core/step_text.h"
#include "netfilter/pull/queue_core.h"
#include "netfilter/reject/reply.h"

namespace netfilter {
namespace detail {
namespace {

/// Takes one packet message of `core`'s queue: puts the packet into the
/// receiving call's inbox; outside a receive (teardown drains the socket) it
/// gives the release verdict at once.
void TakePacket(QueueCore& core, std::span<const std::uint8_t> attributes) noexcept {
  auto message = ParsePacketAttributes(attributes);
  if (!message) {
    // Without a whole header there is no id to give a verdict for.
    core.counts.Add(PullEvent::kIgnored);
    return;
  }
  if (core.inbox == nullptr) {
    core.Release(message->id);
    return;
  }
  try {
    BodyPointer body = BodyCache::Take();
    BodyCache::Fill(*body, std::move(message->metadata), message->payload);
    if (core.recorder.load(std::memory_order_relaxed) != nullptr) {
      body->received = std::chrono::system_clock::now();
    }
    PacketMaker::Emplace(*core.inbox, core.shared_from_this(), message->id, body);
    core.counts.Add(PullEvent::kReceived);
  } catch (...) {
    // Out of memory, for the copy or the room in the inbox: no packet was made.
    core.Release(message->id);
  }
}

/// The callback of every Queue, for what the library dispatches: `data` is its QueueCore.
int PullCallback(nfq_q_handle* /*qh*/, nfgenmsg* nfmsg, nfq_data* /*nfa*/, void* data) noexcept {
  TakePacket(*static_cast<QueueCore*>(data), AttributesOf(nfmsg));
  return 0;
}

/// The queues this thread receives from. Before it waits in a receive of
/// one, what it holds back for all of them goes: a verdict held for one
/// queue must not wait while the thread waits on another (one that ToQueue
/// sent the packet on to, say).
thread_local std::vector<std::pair<const QueueCore*, std::weak_ptr<QueueCore>>> served;

/// Notes that this thread receives from `core`.
void Serve(QueueCore& core) {
  std::erase_if(served, [](const auto& entry) { return entry.second.expired(); });
  if (std::none_of(served.begin(), served.end(), [&core](const auto& entry) { return entry.first == &core; })) {
    served.emplace_back(&core, core.weak_from_this());
  }
}

/// Sends what this thread holds back for `current`, and for the other
/// queues it receives from all of it when it is `waiting` next, else what
/// has waited kHoldAtMost: a loop that takes turns at several queues comes
/// back to each soon, and a verdict must not wait for one that stays away.
void SendHeldOnThisThread(QueueCore& current, bool waiting) {
  current.SendHeld(false);
  if (served.size() < 2) {
    return;
  }
  const auto me = std::this_thread::get_id();
  for (const auto& [raw, weak] : served) {
    if (raw == &current) {
      continue;
    }
    if (const auto other = weak.lock(); other && other->receiver.load(std::memory_order_relaxed) == me) {
      other->SendHeld(!waiting);
    }
  }
}

/// A receive's report that the socket overflowed.
Error OverflowFailure(const std::string& step) {
  return Failure(step, ENOBUFS, "the socket overflowed: the kernel dropped packets; see user_dropped");
}

/// Pause rounds between two looks at the socket while spinning: a look is a
/// system call, about as long as these.
constexpr std::uint32_t kRoundsPerLook = 16;

/// The step named by a failed send of held verdicts.
std::string HeldStep(std::uint16_t number) { return "send held verdicts for queue " + std::to_string(number); }

/// The steps a receive and a batch verdict name; made only when one fails, off the way of every packet.
std::string ReceiveStep(std::uint16_t number) { return "receive from queue " + std::to_string(number); }
std::string BatchStep(std::uint16_t number) { return "batch verdict on queue " + std::to_string(number); }

/// What to do about a failed step, where its cause is plain.
std::string HintFor(Step step, int code, std::uint16_t number) {
  const std::string queue = "queue " + std::to_string(number);
  if (code == EPERM && step == Step::kCreateQueue) {
    // Without CAP_NET_ADMIN an earlier step fails: here the kernel has the queue bound to another socket.
    return QueueHold::Held(number) ? queue + " is already open in this process"
                                   : queue + " is bound by another process";
  }
  if (code == EPERM) {
    return "needs CAP_NET_ADMIN";
  }
  if (step == Step::kFlags && (code == EOPNOTSUPP || code == EINVAL)) {
    return "this kernel does not offer it";
  }
  return {};
}

const char* CopyModeName(CopyMode mode) {
  switch (mode) {
    case CopyMode::kNone:
      return "none";
    case CopyMode::kMeta:
      return "meta";
    case CopyMode::kPacket:
      break;
  }
  return "packet";
}

/// The library's message for a failed step of Queue::Open.
Fault Describe(const StepFailure& failed, std::uint16_t number, const Options& options, const char* flag) {
  std::string value;
  switch (failed.step) {
    case Step::kQueueLength:
      value = std::to_string(options.queue_length);
      break;
    case Step::kCopyMode:
      value = std::string(CopyModeName(options.copy_mode)) + ", range " + std::to_string(options.copy_range);
      break;
    case Step::kFlags:
      value = flag;
      break;
    case Step::kReceiveBuffer:
      value = std::to_string(options.receive_buffer);
      break;
    case Step::kOpen:
    case Step::kUnbindInet:
    case Step::kUnbindInet6:
    case Step::kBindInet:
    case Step::kBindInet6:
    case Step::kCreateQueue:
    case Step::kDescriptor:
      break;
  }
  return {LibraryStep(failed.step, number, value), failed.code, HintFor(failed.step, failed.code, number), {}};
}

/// Binds `core`'s queue as `options` say; names the flag that failed in `flag`.
StepResult Bind(QueueCore& core, const Options& options, const char*& flag) {
  Binding& b = core.binding;
  StepResult failed = b.Open();
  failed = failed ? failed : b.Create(core.number, &PullCallback, &core);
  failed = failed ? failed : b.SetQueueLength(options.queue_length);
  failed = failed ? failed : b.SetCopyMode(static_cast<std::uint8_t>(options.copy_mode), options.copy_range);
  failed = failed ? failed : b.TakeDescriptor();
  const struct {
    bool wanted;
    std::uint32_t bit;
    const char* name;
  } flags[] = {
      {options.fail_open, NFQA_CFG_F_FAIL_OPEN, "fail-open"},
      {options.gso, NFQA_CFG_F_GSO, "gso"},
      {options.conntrack, NFQA_CFG_F_CONNTRACK, "conntrack"},
      {options.uid_gid, NFQA_CFG_F_UID_GID, "uid-gid"},
      {options.security_context, NFQA_CFG_F_SECCTX, "security-context"},
  };
  // One flag at a time, so that a refusal names the flag the kernel refused.
  for (const auto& wanted : flags) {
    if (!failed && wanted.wanted) {
      flag = wanted.name;
      failed = b.SetFlags(wanted.bit, wanted.bit);
    }
  }
  if (!failed) {
    const bool required = options.receive_buffer > 0;
    const std::uint64_t room =
        required ? static_cast<std::uint64_t>(options.receive_buffer)
                 : ReceiveRoom(options.queue_length,
                               CopiedBytes(static_cast<std::uint8_t>(options.copy_mode), options.copy_range));
    failed = b.PrepareSocket(room, required, options.report_overflow);
  }
  if (!failed) {
    core.own_port = PortOf(b.fd);
    core.reader = core.Reader();
  }
  return failed;
}

}  // namespace

QueueCore::~QueueCore() {
  {
    const std::lock_guard guard(lock_);
    (void)SendLocked();
  }
  if (binding.qh && binding.fd >= 0) {
    // Outside a receive, a packet still waiting gets the release verdict.
    inbox = nullptr;
    Receiver draining = Reader();
    Drain(draining, [this](PacketAttributes packet) { TakePacket(*this, packet); });
  }
}

Receiver QueueCore::Reader() {
  return {binding.h.get(), binding.fd, number, own_port, {buffer.get(), kReceiveBufferSize}, &passed};
}

bool QueueCore::NoneOwedLocked() const {
  return unanswered.load(std::memory_order_acquire) - ahead.load(std::memory_order_acquire) <= 0;
}

void QueueCore::AnsweredLocked(std::uint32_t id) {
  unanswered.fetch_sub(1, std::memory_order_release);
  if (latest_owed_ > 0 && id - latest_first_ <= latest_last_ - latest_first_) {
    --latest_owed_;
  }
}

int QueueCore::SendLocked(const VerdictMessage* first, const VerdictMessage* last) {
  const std::size_t count = held_.held() + (first != nullptr ? 1 : 0) + (last != nullptr ? 1 : 0);
  if (count == 0) {
    return 0;
  }
  const int code = held_.Send(binding.fd, number, NoneOwedLocked(), first, last);
  const std::size_t promised = std::exchange(promised_, 0);
  if (code != 0) {
    counts.Add(PullEvent::kUnsent, count);
    if (promised > 0 && !unreported_) {
      try {
        unreported_ = Failure(HeldStep(number), code);
        send_failed.store(true, std::memory_order_release);
      } catch (...) {
        // Out of memory for the message: the count in stats() still tells.
      }
    }
  }
  return code;
}

void QueueCore::TookLatest(std::span<const Packet> packets) {
  const std::lock_guard guard(lock_);
  if (packets.empty()) {
    latest_owed_ = 0;
    return;
  }
  latest_first_ = packets.front().id();
  latest_last_ = packets.back().id();
  latest_owed_ = packets.size();
  paced_ = Calls().now();
}

bool QueueCore::PromptLocked() {
  const auto now = Calls().now();
  const bool prompt = now - std::exchange(paced_, now) < kHoldAtMost;
  if (held_.held() == 1) {
    held_since_ = now;
  }
  return prompt && now - held_since_ < kHoldAtMost;
}

bool QueueCore::MayHoldLocked() {
  return latest_owed_ > 0 && !closed.load(std::memory_order_relaxed) &&
         receiver.load(std::memory_order_relaxed) == std::this_thread::get_id() && PromptLocked();
}

void QueueCore::SendHeld(bool aged) noexcept {
  const std::lock_guard guard(lock_);
  if (aged && (held_.held() == 0 || Calls().now() - held_since_ < kHoldAtMost)) {
    return;
  }
  (void)SendLocked();
}

void QueueCore::Announce() noexcept {
  if (!announced.load(std::memory_order_relaxed) && own_port != 0 && SendToSelf(binding.fd, own_port) == 0) {
    announced.store(true, std::memory_order_relaxed);
  }
}

std::optional<Error> QueueCore::TakeUnreported() {
  if (send_failed.load(std::memory_order_acquire)) {
    const std::lock_guard guard(lock_);
    send_failed.store(false, std::memory_order_relaxed);
    if (auto failed = std::exchange(unreported_, std::nullopt)) {
      return failed;
    }
  }
  Recorder* writing = recorder.load(std::memory_order_acquire);
  return writing != nullptr ? writing->TakeFailure() : std::nullopt;
}

void QueueCore::Release(std::uint32_t id) noexcept {
  const std::lock_guard guard(lock_);
  AnsweredLocked(id);
  counts.Add(PullEvent::kReleased);
  if (replay) {
    return;
  }
  (void)held_.Hold({id, release_verdict, std::nullopt, {}, false, std::nullopt});
  (void)SendLocked();
}

void QueueCore::SendReply(const PacketBody& body, RejectWith with) const noexcept {
  ReplySender* sender = rejects.load(std::memory_order_acquire);
  if (sender == nullptr) {
    return;
  }
  // A reply that cannot be sent (a full socket buffer, no route) is lost, as the kernel's would be; the
  // packet is dropped all the same.
  if (auto reply = BuildReply(body.ip.bytes(), with, sender->Context())) {
    // A link-local destination is reached through the interface the packet came by, or leaves by.
    const Metadata& meta = body.metadata;
    (void)sender->Send(*reply, meta.in_interface != 0 ? meta.in_interface : meta.out_interface);
  }
}

void QueueCore::Record(const PacketBody& body, std::uint16_t queue, std::uint32_t id,
                       RecordedVerdict verdict) const noexcept {
  Recorder* writing = recorder.load(std::memory_order_acquire);
  if (writing == nullptr) {
    return;
  }
  verdict.after_close = closed.load(std::memory_order_relaxed);
  writing->Add(body, queue, id, verdict);
}

Status QueueCore::Sendable(std::uint32_t id, const Decision& decision) const {
  const auto& payload = decision.payload();
  // A netlink attribute's length is 16 bits, its own header included.
  constexpr std::size_t kLargestPayload = 0xFFFF - 4;
  if (payload && payload->size() > kLargestPayload) {
    return Failure(VerdictStep(id, number), EMSGSIZE, "a payload holds at most 65531 bytes");
  }
  // The library sends no payload attribute for no bytes: the packet would go on unchanged.
  if (payload && payload->empty()) {
    return Failure(VerdictStep(id, number), EINVAL, "a payload needs at least one byte");
  }
  if (decision.conn_mark() && !conntrack) {
    return Failure(VerdictStep(id, number), EINVAL, kConnMarkNeedsConntrack);
  }
  if (decision.reject() && !replay && rejects.load(std::memory_order_acquire) == nullptr) {
    return Failure(VerdictStep(id, number), EINVAL, kRejectNeedsSockets);
  }
  return {};
}

Status QueueCore::Give(std::uint32_t id, const Decision& decision) {
  VerdictMessage message{id, decision.verdict(), decision.mark(), {}, false, decision.conn_mark()};
  int code = 0;
  bool held = false;
  {
    const std::lock_guard guard(lock_);
    AnsweredLocked(id);
    if (replay) {
      return {};
    }
    if (const auto& payload = decision.payload()) {
      // Its bytes are the caller's: the verdict goes now, the held ones with it.
      message.payload = *payload;
      code = SendLocked(&message);
    } else if (!held_.Hold(message) && MayHoldLocked()) {
      ++promised_;
      held = true;
    } else {
      code = SendLocked();
    }
  }
  if (held) {
    // The receiving thread will answer the rest of what it took, or come back to receive: either sends this.
    // An event loop comes back when the socket is readable.
    Announce();
    return {};
  }
  if (code != 0) {
    return Failure(VerdictStep(id, number), code);
  }
  return {};
}

Status QueueCore::Flush() {
  int code = 0;
  if (!replay) {
    const std::lock_guard guard(lock_);
    code = SendLocked();
  }
  if (auto earlier = TakeUnreported()) {
    return *std::move(earlier);
  }
  if (code != 0) {
    return Failure(HeldStep(number), code);
  }
  if (Recorder* writing = recorder.load(std::memory_order_acquire)) {
    return writing->Flush();
  }
  return {};
}

Status QueueCore::GiveBatch(std::span<Packet> packets, const Decision& decision) {
  const std::lock_guard guard(lock_);
  std::int64_t open = 0;
  std::uint32_t highest = 0;
  for (const Packet& packet : packets) {
    if (!packet.answered()) {
      highest = open == 0 ? packet.id() : std::max(highest, packet.id());
      ++open;
    }
  }
  if (open == 0) {
    return {};
  }
  if (replay) {
    for (Packet& packet : packets) {
      if (!packet.answered()) {
        AnsweredLocked(packet.id());
        PacketMaker::Answered(packet);
      }
    }
    return {};
  }
  // A batch message answers every packet of the queue up to its id, so it
  // may be sent only when these are all the packets still owed: then none
  // that another thread holds is among them, and packets received after
  // them (those read ahead included) have higher ids. What is held goes
  // in the same send, before it.
  // The kernel's batch message takes no connection mark.
  const bool whole = !decision.conn_mark() &&
                     unanswered.load(std::memory_order_acquire) - ahead.load(std::memory_order_acquire) == open;
  int code = 0;
  for (Packet& packet : packets) {
    if (packet.answered()) {
      continue;
    }
    AnsweredLocked(packet.id());
    PacketMaker::Answered(packet);
    if (!whole && held_.Hold({packet.id(), decision.verdict(), decision.mark(), {}, false, decision.conn_mark()})) {
      const int sent = SendLocked();
      code = code != 0 ? code : sent;
    }
  }
  const VerdictMessage batch{highest, decision.verdict(), decision.mark(), {}, true, std::nullopt};
  const int sent = whole ? SendLocked(nullptr, &batch) : SendLocked();
  code = code != 0 ? code : sent;
  return code != 0 ? Status(Failure(BatchStep(number), code)) : Status();
}

std::optional<Error> QueueCore::Interrupted() {
  if (!interrupt.raised()) {
    return std::nullopt;
  }
  SendHeldOnThisThread(*this, false);
  return Failure(ReceiveStep(number), ECANCELED, "the queue was interrupted");
}

std::optional<Error> QueueCore::Unready() {
  if (auto canceled = Interrupted()) {
    return canceled;
  }
  std::optional<Error> unready;
  if (overflowed) {
    // Packets were in hand when the kernel reported it: this receive is the report.
    overflowed = false;
    unready = OverflowFailure(ReceiveStep(number));
  } else {
    unready = TakeUnreported();
  }
  if (unready) {
    SendHeldOnThisThread(*this, false);
  }
  return unready;
}

namespace {

/// What a receive that failed with `error` ends on: an overflow is noted
/// for the report (0), any other errno is the failure.
int Failed(QueueCore& core, int error) {
  if (error != ENOBUFS) {
    return error;
  }
  // Reported once per overflow, and only without NETLINK_NO_ENOBUFS (Options::report_overflow).
  core.counts.Add(PullEvent::kOverflows);
  core.overflowed = true;
  return 0;
}

/// Takes the packet messages of the datagram just received into the inbox.
void TakeDatagram(QueueCore& core) {
  while (const std::optional<PacketAttributes> packet = core.reader.NextPacket()) {
    TakePacket(core, *packet);
  }
}

/// With nothing taken yet: sends what the thread holds back and waits for
/// more as `patience` allows; gives whether to look again, with the
/// wait's errno in `failed` or a failed send not reported yet in `unsent`.
bool AwaitMore(QueueCore& core, const Patience& patience, int& failed, std::optional<Error>& unsent) {
  // No held verdict may wait for more traffic, which may well wait for it, nor for this thread to come back
  // from a wait.
  SendHeldOnThisThread(core, patience.waits);
  unsent = core.TakeUnreported();
  if (unsent || !patience.waits) {
    return false;
  }
  failed =
      AwaitReadable(core.binding.fd, core.interrupt, core.spin ? &core.spinner : nullptr, kRoundsPerLook, patience);
  return failed == 0 && !core.interrupt.raised();
}

/// What a receive that took nothing gives, having ended with `failed`.
Result<std::size_t> NothingCame(QueueCore& core, int failed) {
  SendHeldOnThisThread(core, false);
  if (core.overflowed) {
    core.overflowed = false;
    return OverflowFailure(ReceiveStep(core.number));
  }
  if (core.interrupt.raised()) {
    return Failure(ReceiveStep(core.number), ECANCELED, "the queue was interrupted");
  }
  if (failed != 0 && failed != ETIMEDOUT) {
    return Failure(ReceiveStep(core.number), failed);
  }
  return std::size_t{0};
}

}  // namespace

Result<std::size_t> QueueCore::ReceiveInto(std::vector<Packet>& into, std::size_t most, Patience patience) {
  if (auto unready = Unready()) {
    return *std::move(unready);
  }
  if (replay) {
    return replay->ReceiveInto(*this, into, most);
  }
  if (receiver.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    receiver.store(std::this_thread::get_id(), std::memory_order_relaxed);
    Serve(*this);
  }
  const std::size_t before = into.size();
  inbox = &into;
  int failed = 0;
  std::optional<Error> unsent;
  while (into.size() - before < most) {
    // Never blocking in the receive itself, so that a wait can be interrupted or timed.
    const Receipt got = reader.Receive(MSG_DONTWAIT);
    if (got.own) {
      announced.store(false, std::memory_order_relaxed);
    }
    if (got.kind == Receipt::Kind::kDatagram) {
      TakeDatagram(*this);
      continue;
    }
    if (got.kind == Receipt::Kind::kFailed) {
      failed = Failed(*this, got.error);
      break;
    }
    // Once a packet is in hand, take only what is already there.
    if (got.kind == Receipt::Kind::kEnd || into.size() > before || !AwaitMore(*this, patience, failed, unsent)) {
      break;
    }
  }
  inbox = nullptr;
  if (unsent) {
    return *std::move(unsent);
  }
  if (into.size() == before) {
    return NothingCame(*this, failed);
  }
  const std::span<const Packet> took(into.data() + before, into.size() - before);
  spinner.Arrived(took.size());
  TookLatest(took);
  return took.size();
}

}  // namespace detail

void detail::PacketMaker::Answered(Packet& packet) noexcept { packet.core_.reset(); }

Queue::Queue(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
Queue::Queue(Queue&&) noexcept = default;

Queue& Queue::operator=(Queue&& other) noexcept {
  if (this != &other) {
    Queue gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

Queue::~Queue() {
  if (!core_) {
    return;
  }
  core_->closed.store(true, std::memory_order_relaxed);
  if (core_->receiving.load(std::memory_order_acquire) > 0) {
    // Another thread is in a receive of this Queue: it is woken, and this waits until it is out, so that it
    // uses nothing of the Queue once it is gone.
    core_->interrupt.Raise();
    while (core_->receiving.load(std::memory_order_acquire) > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Packets left over from a message hold the core too: without this the
  // core would hold itself, and the queue would stay bound.
  core_->single.clear();
  core_->ahead.store(0, std::memory_order_release);
  (void)core_->Flush();
}

namespace {

/// The option among `options` that the kernel cannot honour, as an Error.
std::optional<Error> Unsound(std::uint16_t number, const Options& options) {
  const std::string queue = "queue " + std::to_string(number);
  if (options.queue_length == 0) {
    return detail::Failure("set " + queue + " length to 0", EINVAL, "Options::queue_length is at least 1");
  }
  if (options.copy_mode != CopyMode::kNone && options.copy_mode != CopyMode::kMeta &&
      options.copy_mode != CopyMode::kPacket) {
    return detail::Failure("set " + queue + " copy mode", EINVAL, "Options::copy_mode is kNone, kMeta or kPacket");
  }
  if (options.receive_buffer < 0) {
    return detail::Failure("set " + queue + " receive buffer to " + std::to_string(options.receive_buffer) + " bytes",
                           EINVAL, "Options::receive_buffer is 0 or a size");
  }
  if (options.release_verdict != ReleaseVerdict::kDrop && options.release_verdict != ReleaseVerdict::kAccept) {
    return detail::Failure("open " + queue, EINVAL, "Options::release_verdict is kDrop or kAccept");
  }
  return std::nullopt;
}

Error MovedFrom(const char* what) { return detail::Failure(what, EBADF, "the Queue was moved from"); }

}  // namespace

Result<Queue> Queue::Open(std::uint16_t number, const Options& options) {
  if (auto unsound = Unsound(number, options)) {
    return *std::move(unsound);
  }
  const std::string open_step = "open queue " + std::to_string(number);
  if (auto twice = detail::NamedTwice(open_step, options)) {
    return twice->ToError();
  }
  const NetworkNamespace where = NetworkNamespace::Of(options);
  if (auto unsound = detail::UnsoundNamespace(open_step, where)) {
    return unsound->ToError();
  }
  auto wake = detail::StopSignal::Make();
  if (!wake) {
    return detail::Failure(open_step, wake.error().code());
  }
  // ReleaseVerdict's values are the kernel's NF_DROP and NF_ACCEPT.
  const auto release = static_cast<std::uint32_t>(options.release_verdict);
  auto core = std::make_shared<detail::QueueCore>(number, release, std::move(wake).value(), options.spin);
  core->buffer = detail::MakeReceiveBuffer();
  if (!core->buffer) {
    return detail::Failure(open_step, ENOMEM);
  }
  std::optional<detail::Fault> failed;
  // Described where it was bound: whether this process holds the queue is a question about that namespace.
  const auto bind = [&] {
    const char* flag = "";
    if (const auto step = detail::Bind(*core, options, flag)) {
      failed = detail::Describe(*step, number, options, flag);
    }
  };
  if (auto outside = detail::RunInNamespace(open_step, where, bind)) {
    return outside->ToError();
  }
  if (failed) {
    failed->where = detail::NamespaceName(where);
    return failed->ToError();
  }
  core->conntrack = options.conntrack;
  return Queue(std::move(core));
}

Result<std::vector<Queue>> Queue::OpenRange(std::uint16_t first, std::uint16_t count, const Options& options) {
  std::vector<Queue> queues;
  queues.reserve(count);
  for (std::uint32_t number = first; number < std::uint32_t{first} + count; ++number) {
    if (number > UINT16_MAX) {
      return detail::Failure("open queue " + std::to_string(number), EINVAL, "queue numbers end at 65535");
    }
    auto queue = Open(static_cast<std::uint16_t>(number), options);
    if (!queue) {
      return std::move(queue).error();
    }
    queues.push_back(std::move(queue).value());
  }
  return queues;
}

std::uint16_t Queue::number() const { return core_ ? core_->number : 0; }
int Queue::fd() const { return core_ ? core_->binding.fd : -1; }

Result<std::optional<Packet>> Queue::Next(detail::Patience patience) {
  if (!core_) {
    return MovedFrom("receive");
  }
  detail::QueueCore& core = *core_;
  const detail::ReceiveUnderWay under_way(core);
  if (auto failed = core.Interrupted()) {
    return *std::move(failed);
  }
  if (auto failed = core.TakeUnreported()) {
    return *std::move(failed);
  }
  // What the last receive read ahead goes first: taking what is already
  // there in one go lets the verdicts for it leave together.
  std::vector<Packet>& single = core.single;
  if (core.next == single.size()) {
    single.clear();
    core.next = 0;
    auto got = core.ReceiveInto(single, detail::kReadAhead, patience);
    if (!got) {
      return std::move(got).error();
    }
    if (single.empty()) {
      return std::optional<Packet>();
    }
  }
  Result<std::optional<Packet>> taken(std::in_place, std::move(single[core.next++]));
  core.ahead.store(static_cast<std::int64_t>(single.size() - core.next), std::memory_order_release);
  if (core.next < single.size()) {
    core.Announce();
  }
  return taken;
}

Result<Packet> Queue::Receive() {
  auto next = Next(detail::Patience::Forever());
  if (!next) {
    return std::move(next).error();
  }
  if (!*next) {
    // A wait forever ends empty only on the socket's end, which a bound netlink socket never reports.
    return detail::Failure(detail::ReceiveStep(core_->number), ENOTCONN);
  }
  return std::move(**next);
}

Result<std::optional<Packet>> Queue::TryReceive() { return Next(detail::Patience::None()); }

Result<std::optional<Packet>> Queue::ReceiveFor(std::chrono::milliseconds timeout) {
  return Next(detail::Patience::For(timeout));
}

Result<std::size_t> Queue::ReceiveBatch(std::vector<Packet>& into, std::size_t most, Wait wait) {
  if (!core_) {
    return MovedFrom("receive");
  }
  detail::QueueCore& core = *core_;
  const detail::ReceiveUnderWay under_way(core);
  if (auto failed = core.Interrupted()) {
    return *std::move(failed);
  }
  std::vector<Packet>& single = core.single;
  const std::size_t left = std::min(most, single.size() - core.next);
  const auto from = single.begin() + static_cast<std::ptrdiff_t>(core.next);
  std::move(from, from + static_cast<std::ptrdiff_t>(left), std::back_inserter(into));
  core.next += left;
  core.ahead.store(static_cast<std::int64_t>(single.size() - core.next), std::memory_order_release);
  if (core.next < single.size()) {
    core.Announce();
  }
  if (left > 0 || most == 0) {
    return left;
  }
  return core.ReceiveInto(into, most, wait == Wait::kBlock ? detail::Patience::Forever() : detail::Patience::None());
}

void Queue::Interrupt() {
  if (core_) {
    const int saved = errno;
    core_->interrupt.Raise();
    // An event loop waiting on fd() wakes too, and its receive fails as every later one does.
    if (core_->own_port != 0) {
      (void)detail::SendToSelf(core_->binding.fd, core_->own_port);
    }
    errno = saved;
  }
}

Status Queue::GiveBatch(std::span<Packet> packets, const Decision& decision) {
  if (!core_) {
    return MovedFrom("batch verdict");
  }
  if (decision.payload()) {
    return detail::Failure(detail::BatchStep(core_->number), EINVAL, "a batch verdict carries no payload");
  }
  if (decision.conn_mark() && !core_->conntrack) {
    return detail::Failure(detail::BatchStep(core_->number), EINVAL, detail::kConnMarkNeedsConntrack);
  }
  if (decision.reject() && !core_->replay && core_->rejects.load(std::memory_order_acquire) == nullptr) {
    return detail::Failure(detail::BatchStep(core_->number), EINVAL, detail::kRejectNeedsSockets);
  }
  for (const Packet& packet : packets) {
    const auto& core = detail::PacketMaker::CoreOf(packet);
    if (core && core != core_) {
      return detail::Failure(detail::BatchStep(core_->number), EXDEV, "a packet of another queue is among them");
    }
  }
  const auto with = decision.reject();
  const bool recording = core_->recorder.load(std::memory_order_relaxed) != nullptr;
  if (with || recording) {
    const RecordedVerdict recorded = RecordedVerdict::Of(decision);
    for (const Packet& packet : packets) {
      if (packet.answered()) {
        continue;
      }
      const detail::PacketBody& body = detail::PacketMaker::BodyOf(packet);
      if (with) {
        core_->SendReply(body, *with);
      }
      if (recording) {
        core_->Record(body, packet.queue(), packet.id(), recorded);
      }
    }
  }
  return core_->GiveBatch(packets, decision);
}

Status Queue::Flush() {
  if (!core_) {
    return MovedFrom("flush");
  }
  return core_->Flush();
}

ReceiveStats Queue::stats() const {
  ReceiveStats stats;
  if (!core_) {
    return stats;
  }
  stats.received = core_->counts[detail::PullEvent::kReceived];
  stats.ignored = core_->counts[detail::PullEvent::kIgnored] + core_->passed.foreign.load(std::memory_order_relaxed);
  stats.refused = core_->passed.refused.load(std::memory_order_relaxed);
  stats.released = core_->counts[detail::PullEvent::kReleased];
  stats.overflows = core_->counts[detail::PullEvent::kOverflows];
  stats.unsent = core_->counts[detail::PullEvent::kUnsent];
  return stats;
}

}  // namespace netfilter
