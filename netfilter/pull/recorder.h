#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "netfilter/capture/pcapng_writer.h"
#include "netfilter/recorded.h"
#include "netfilter/result.h"

namespace netfilter::detail {

struct PacketBody;

/// What Queue::Record writes: each packet, with its verdict, to a pcapng
/// file, from whichever thread gives the verdict. Locked: verdicts come from
/// any thread. Adding makes no system call but the writer's write-out of a
/// full buffer (PcapngWriter::kWriteOutSize), and the first look-up of each
/// interface's name.
class Recorder {
 public:
  /// The name of interface `index`, empty where there is none: the queue's
  /// namespace's, or the file's for a replay.
  using NameOf = std::function<std::string(std::uint32_t index)>;

  /// Creates the file at `path` for the records; fails as PcapngWriter::Create does.
  static Result<std::unique_ptr<Recorder>> Create(const std::string& path, NameOf name_of);

  Recorder(PcapngWriter writer, NameOf name_of) : writer_(std::move(writer)), name_of_(std::move(name_of)) {}

  /// Adds packet `id` of queue `queue`, as `body` holds it, with `verdict`.
  /// A write-out that fails loses this record and every later one, and is
  /// kept for TakeFailure and Flush.
  void Add(const PacketBody& body, std::uint16_t queue, std::uint32_t id, const RecordedVerdict& verdict) noexcept;
  /// Writes out what is buffered; gives the failure of this write-out or of
  /// an earlier one.
  Status Flush();
  /// The failure of a write-out that no receive has reported yet, taken:
  /// each failure is reported once.
  std::optional<Error> TakeFailure();

 private:
  /// The name of interface `index`, looked up once; empty for 0 or none.
  const std::string& NameLocked(std::uint32_t index);

  std::mutex lock_;
  PcapngWriter writer_;
  NameOf name_of_;
  std::unordered_map<std::uint32_t, std::string> names_;
  /// A failed write-out waits to be reported (TakeFailure).
  std::atomic<bool> unreported_{false};
  bool reported_ = false;
};

}  // namespace netfilter::detail
