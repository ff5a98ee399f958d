#include "netfilter/packet.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "netfilter/core/failure.h"
#include "netfilter/pull/queue_core.h"

namespace netfilter {
namespace detail {
namespace {

/// Bodies kept per thread: enough for what Receive reads ahead (32) and a
/// few more, without holding much memory.
constexpr std::size_t kKeptBodies = 40;

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;

/// A thread's kept bodies; freed when the thread ends.
struct BodyStore {
  BodyStore() = default;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;
  BodyStore(BodyStore&&) = delete;
  BodyStore& operator=(BodyStore&&) = delete;
  ~BodyStore();

  std::array<PacketBody*, kKeptBodies> bodies{};
  std::size_t count = 0;
};

// Set once the thread's store is gone: a Packet that dies later in the
// thread's exit (held by another thread_local) frees its body.
constinit thread_local bool store_gone = false;
thread_local BodyStore store;

BodyStore::~BodyStore() {
  store_gone = true;
  for (std::size_t i = 0; i < count; ++i) {
    delete bodies[i];
  }
}

}  // namespace

void RecycleBody::operator()(PacketBody* body) const noexcept { BodyCache::Put(body); }

BodyPointer BodyCache::Take() {
  if (!store_gone && store.count > 0) {
    return BodyPointer(store.bodies[--store.count]);
  }
  return BodyPointer(new PacketBody);
}

void BodyCache::Fill(PacketBody& body, Metadata&& metadata, std::span<const std::uint8_t> bytes) {
  IpPacket& ip = body.ip;
  ip.bytes_.assign(bytes.begin(), bytes.end());
  // The kernel's EtherType rules out IP where it names another protocol; where it says IP, or nothing, the
  // version nibble decides.
  const std::uint16_t type = metadata.hw_protocol;
  const bool other = type != 0 && type != kEtherTypeIPv4 && type != kEtherTypeIPv6;
  ip.ether_type_ = other ? type : 0;
  ip.network_ = other           ? IpPacket::Network::kOther
                : bytes.empty() ? IpPacket::Network::kIPv6
                                : IpPacket::NetworkOf(bytes.front());
  body.metadata = std::move(metadata);
  body.received = {};
  body.recorded.reset();
}

void BodyCache::Put(PacketBody* body) noexcept {
  if (body == nullptr) {
    return;
  }
  // The decoded layers go with the packet; only the buffers stay.
  if (body->ip.decoded()) {
    body->ip = IpPacket(std::move(body->ip.bytes_), body->ip.network_);
  }
  if (store_gone || store.count == kKeptBodies) {
    delete body;
    return;
  }
  store.bodies[store.count++] = body;
}

}  // namespace detail

Packet::Packet(detail::PacketKey /*key*/, std::shared_ptr<detail::QueueCore> core, std::uint16_t queue,
               std::uint32_t id, detail::PacketBody* body) noexcept
    : core_(std::move(core)), id_(id), queue_(queue), body_(body) {
  core_->unanswered.fetch_add(1, std::memory_order_relaxed);
}

Packet::Packet(Packet&& other) noexcept
    : core_(std::move(other.core_)), id_(other.id_), queue_(other.queue_), body_(std::exchange(other.body_, nullptr)) {}

Packet& Packet::operator=(Packet&& other) noexcept {
  if (this != &other) {
    Release();
    core_ = std::move(other.core_);
    id_ = other.id_;
    queue_ = other.queue_;
    detail::BodyCache::Put(std::exchange(body_, std::exchange(other.body_, nullptr)));
  }
  return *this;
}

Packet::~Packet() {
  Release();
  detail::BodyCache::Put(body_);
}

const detail::PacketBody& Packet::Body() const {
  // What a moved-from Packet shows: no metadata and no bytes.
  static const detail::PacketBody kEmpty;
  return body_ ? *body_ : kEmpty;
}

const Metadata& Packet::metadata() const { return Body().metadata; }
std::span<const std::uint8_t> Packet::payload() const { return Body().ip.bytes(); }
const IpPacket& Packet::ip() const { return Body().ip; }

std::optional<Conntrack> Packet::conntrack() const {
  const Metadata& meta = metadata();
  return ParseConntrack(meta.conntrack, meta.conntrack_info, meta.hw_protocol);
}

void Packet::Release() noexcept {
  if (core_) {
    if (core_->recorder.load(std::memory_order_relaxed) != nullptr) {
      RecordedVerdict released;
      released.verdict = core_->release_verdict;
      released.release = true;
      core_->Record(Body(), queue_, id_, released);
    }
    core_->Release(id_);
    core_.reset();
  }
}

Status Packet::Give(const Decision& decision) {
  if (!core_) {
    return detail::Failure(detail::VerdictStep(id_, queue_), EALREADY, "it already has its verdict");
  }
  // Refused before anything is sent, it is no verdict: the packet is still owed.
  if (Status unsendable = core_->Sendable(id_, decision); !unsendable) {
    return unsendable;
  }
  // The verdict is this packet's even when the send fails: a second one could only repeat the failure or,
  // worse, reach the kernel twice.
  const std::shared_ptr<detail::QueueCore> core = std::move(core_);
  if (const auto with = decision.reject()) {
    core->SendReply(Body(), *with);
  }
  if (core->recorder.load(std::memory_order_relaxed) != nullptr) {
    core->Record(Body(), queue_, id_, RecordedVerdict::Of(decision));
  }
  return core->Give(id_, decision);
}

std::optional<RecordedVerdict> Packet::recorded() const { return Body().recorded; }

Status Packet::Accept() { return Give(Decision::Accept()); }
Status Packet::Drop() { return Give(Decision::Drop()); }

}  // namespace netfilter
