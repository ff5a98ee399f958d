#include "netfilter/pull/recorder.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "netfilter/capture/record.h"
#include "netfilter/core/failure.h"
#include "netfilter/pull/interfaces.h"
#include "netfilter/pull/queue_core.h"

namespace netfilter::detail {
namespace {

/// When `body`'s packet came: the kernel's stamp, else the receive's; for a packet received before the queue
/// began to record, which has neither, the time of its verdict, the nearest there is.
std::chrono::system_clock::time_point StampOf(const PacketBody& body) {
  if (body.metadata.timestamp) {
    return *body.metadata.timestamp;
  }
  if (body.received != std::chrono::system_clock::time_point{}) {
    return body.received;
  }
  return std::chrono::system_clock::now();
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Create(const std::string& path, NameOf name_of) {
  auto writer = PcapngWriter::Create(path);
  if (!writer) {
    return std::move(writer).error();
  }
  return std::make_unique<Recorder>(std::move(writer).value(), std::move(name_of));
}

const std::string& Recorder::NameLocked(std::uint32_t index) {
  static const std::string kNone;
  if (index == 0) {
    return kNone;
  }
  // Looked up once per interface: a rename while recording keeps the old name, which a capture shows anyway.
  auto [at, added] = names_.try_emplace(index);
  if (added) {
    at->second = name_of_(index);
  }
  return at->second;
}

void Recorder::Add(const PacketBody& body, std::uint16_t queue, std::uint32_t id,
                   const RecordedVerdict& verdict) noexcept {
  const Metadata& meta = body.metadata;
  const std::chrono::system_clock::time_point stamp = StampOf(body);
  const auto bytes = body.ip.bytes();
  try {
    const std::lock_guard guard(lock_);
    CaptureRecord record;
    record.bytes = bytes;
    record.original_length = meta.original_length.value_or(static_cast<std::uint32_t>(bytes.size()));
    record.timestamp_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count());
    record.in_interface = NameLocked(meta.in_interface);
    record.out_interface = NameLocked(meta.out_interface);
    record.phys_in_interface = NameLocked(meta.phys_in_interface);
    record.phys_out_interface = NameLocked(meta.phys_out_interface);
    record.mark = meta.mark;
    record.hook = meta.hook;
    record.hw_protocol = meta.hw_protocol;
    record.queue = queue;
    record.id = id;
    record.verdict = verdict;
    const std::uint64_t lost = writer_.stats().lost;
    writer_.Append(record);
    if (writer_.stats().lost > lost && !reported_) {
      unreported_.store(true, std::memory_order_release);
    }
  } catch (...) {
    // Out of memory for an interface's name: this record is lost, the verdict is not.
  }
}

Status Recorder::Flush() {
  const std::lock_guard guard(lock_);
  Status flushed = writer_.Flush();
  if (!flushed) {
    reported_ = true;
    unreported_.store(false, std::memory_order_relaxed);
  }
  return flushed;
}

std::optional<Error> Recorder::TakeFailure() {
  if (!unreported_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  Status flushed = Flush();
  return flushed ? std::nullopt : std::optional<Error>(std::move(flushed).error());
}

}  // namespace netfilter::detail

namespace netfilter {

Status Queue::Record(const std::string& path) {
  if (!core_) {
    return detail::Failure("record", EBADF, "the Queue was moved from");
  }
  if (core_->recorder.load(std::memory_order_acquire) != nullptr) {
    return detail::Failure("record queue " + std::to_string(core_->number) + " to " + detail::Quoted(path), EBUSY,
                           "the queue records already");
  }
  detail::Recorder::NameOf name_of;
  if (const detail::ReplaySource* replay = core_->replay.get()) {
    name_of = [replay](std::uint32_t index) { return replay->NameOf(index); };
  } else {
    // The core outlives its recorder, which it owns.
    name_of = [core = core_.get()](std::uint32_t index) { return detail::NameInNamespace(core->binding.fd, index); };
  }
  auto made = detail::Recorder::Create(path, std::move(name_of));
  if (!made) {
    return std::move(made).error();
  }
  core_->recording = std::move(made).value();
  core_->recorder.store(core_->recording.get(), std::memory_order_release);
  return {};
}

}  // namespace netfilter
