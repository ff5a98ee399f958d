#include "netfilter/packet.h"

#include <cerrno>
#include <string>
#include <utility>

#include "netfilter/failure.h"
#include "netfilter/queue_core.h"

namespace netfilter {

Packet::Packet(detail::PacketKey /*key*/, std::shared_ptr<detail::QueueCore> core, std::uint16_t queue,
               std::uint32_t id, Metadata&& metadata, IpPacket&& ip) noexcept
    : core_(std::move(core)), id_(id), queue_(queue), metadata_(std::move(metadata)), ip_(std::move(ip)) {
  core_->unanswered.fetch_add(1, std::memory_order_relaxed);
}

Packet::Packet(Packet&& other) noexcept
    : core_(std::move(other.core_)),
      id_(other.id_),
      queue_(other.queue_),
      metadata_(std::move(other.metadata_)),
      ip_(std::move(other.ip_)) {}

Packet& Packet::operator=(Packet&& other) noexcept {
  if (this != &other) {
    Release();
    core_ = std::move(other.core_);
    id_ = other.id_;
    queue_ = other.queue_;
    metadata_ = std::move(other.metadata_);
    ip_ = std::move(other.ip_);
  }
  return *this;
}

Packet::~Packet() { Release(); }

void Packet::Release() noexcept {
  if (core_) {
    core_->Release(id_);
    core_->unanswered.fetch_sub(1, std::memory_order_release);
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
  // worse, reach the kernel twice. It stops counting as owed only once the kernel has handled the send,
  // so that no batch verdict covers it meanwhile.
  const std::shared_ptr<detail::QueueCore> core = std::move(core_);
  Status sent = core->Send(id_, decision);
  core->unanswered.fetch_sub(1, std::memory_order_release);
  return sent;
}

Status Packet::Accept() { return Give(Decision::Accept()); }
Status Packet::Drop() { return Give(Decision::Drop()); }

}  // namespace netfilter
