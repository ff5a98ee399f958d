#include "netfilter/pull/replay.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "netfilter/capture/record.h"
#include "netfilter/core/descriptors.h"
#include "netfilter/core/failure.h"
#include "netfilter/pull/queue_core.h"
#include "netfilter/queue.h"

namespace netfilter::detail {
namespace {

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;

}  // namespace

ReplaySource::ReplaySource(CaptureReader reader, OwnedFd readable, const std::string& path)
    : reader_(std::move(reader)), readable_(std::move(readable)), step_("replay " + Quoted(path)) {}

Result<ReplaySource> ReplaySource::Open(const std::string& path) {
  auto reader = CaptureReader::Open(path);
  if (!reader) {
    return std::move(reader).error();
  }
  // Counter 1, never read: readable for as long as the replay lasts.
  OwnedFd readable(AboveStandard(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!readable) {
    return Failure("replay " + Quoted(path), errno);
  }
  return ReplaySource(std::move(reader).value(), std::move(readable), path);
}

std::string ReplaySource::NameOf(std::uint32_t index) const {
  return index >= 1 && index <= names_.size() ? names_[index - 1] : std::string();
}

std::uint32_t ReplaySource::IndexOf(std::string_view name) {
  if (name.empty()) {
    return 0;
  }
  auto [at, added] = indices_.try_emplace(std::string(name), static_cast<std::uint32_t>(names_.size() + 1));
  if (added) {
    names_.push_back(at->first);
  }
  return at->second;
}

Result<std::size_t> ReplaySource::ReceiveInto(QueueCore& core, std::vector<Packet>& into, std::size_t most) {
  std::size_t took = 0;
  while (took < most && !ended_) {
    auto next = reader_.Next();
    if (!next) {
      if (took > 0) {
        // What came before the broken part goes first; the next receive reads it again and fails.
        break;
      }
      return std::move(next).error();
    }
    const ReadRecord* read = *next;
    if (read == nullptr) {
      ended_ = true;
      break;
    }
    const CaptureRecord& record = read->record;
    Metadata metadata;
    metadata.hook = read->ours || read->direction != Direction::kOutbound ? record.hook : Hook::kPostRouting;
    metadata.hw_protocol = record.hw_protocol;
    if (metadata.hw_protocol == 0 && !record.bytes.empty()) {
      metadata.hw_protocol = (record.bytes.front() >> 4U) == 4 ? kEtherTypeIPv4 : kEtherTypeIPv6;
    }
    metadata.mark = record.mark;
    metadata.in_interface = IndexOf(record.in_interface);
    metadata.out_interface = IndexOf(record.out_interface);
    metadata.phys_in_interface = IndexOf(record.phys_in_interface);
    metadata.phys_out_interface = IndexOf(record.phys_out_interface);
    metadata.timestamp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(record.timestamp_ns)));
    if (record.original_length > record.bytes.size()) {
      metadata.original_length = record.original_length;
    }
    try {
      BodyPointer body = BodyCache::Take();
      BodyCache::Fill(*body, std::move(metadata), record.bytes);
      body->recorded = record.verdict;
      PacketMaker::Emplace(into, core.shared_from_this(), record.queue, record.id, body);
    } catch (const std::bad_alloc&) {
      return Failure(step_, ENOMEM);
    }
    core.counts.Add(PullEvent::kReceived);
    ++took;
  }
  const ReaderStats read = reader_.stats();
  const std::uint64_t skipped = read.not_ip + read.cut_short;
  core.counts.Add(PullEvent::kIgnored, skipped - skipped_);
  skipped_ = skipped;
  if (took == 0 && ended_) {
    return Failure(step_, ENODATA, "the capture ends here");
  }
  return took;
}

}  // namespace netfilter::detail

namespace netfilter {

Result<Queue> Queue::Replay(const std::string& path) {
  auto source = detail::ReplaySource::Open(path);
  if (!source) {
    return std::move(source).error();
  }
  auto wake = detail::StopSignal::Make();
  if (!wake) {
    return detail::Failure("replay " + detail::Quoted(path), wake.error().code());
  }
  // A replay's packets that nobody answers are recorded as the default release verdict, a drop.
  auto core = std::make_shared<detail::QueueCore>(0, static_cast<std::uint32_t>(ReleaseVerdict::kDrop),
                                                  std::move(wake).value(), false);
  core->replay = std::make_unique<detail::ReplaySource>(std::move(source).value());
  core->binding.fd = core->replay->fd();
  return Queue(std::move(core));
}

}  // namespace netfilter
