#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netfilter/capture/capture_reader.h"
#include "netfilter/core/owned_fd.h"
#include "netfilter/packet.h"
#include "netfilter/result.h"

namespace netfilter::detail {

struct QueueCore;

/// Where a Queue::Replay's packets come from: a capture file, read by the
/// receiving thread, and the interface names it holds, which its packets'
/// metadata give as indices of its own (1, 2, ... in the order the file
/// names them).
class ReplaySource {
 public:
  /// Opens the capture at `path`; fails as CaptureReader::Open does, or
  /// with eventfd's errno for the replay's descriptor.
  static Result<ReplaySource> Open(const std::string& path);

  /// The replay's descriptor (Queue::fd): always readable, since a receive
  /// never waits for a replay's packets, or for its end.
  [[nodiscard]] int fd() const { return readable_.fd(); }
  /// The name the file gives interface `index`; empty for none.
  [[nodiscard]] std::string NameOf(std::uint32_t index) const;

  /// Appends up to `most` of the file's next packets to `into`, each made
  /// for `core`. Gives how many; fails, once the file has no more and
  /// nothing was taken, with ENODATA, or with the read's failure.
  Result<std::size_t> ReceiveInto(QueueCore& core, std::vector<Packet>& into, std::size_t most);

 private:
  ReplaySource(CaptureReader reader, OwnedFd readable, const std::string& path);
  /// The index of interface `name` in this replay; 0 for none.
  std::uint32_t IndexOf(std::string_view name);

  CaptureReader reader_;
  OwnedFd readable_;
  std::string step_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> indices_;
  /// Frames the reader has skipped so far, counted as the queue's ignored.
  std::uint64_t skipped_ = 0;
  bool ended_ = false;
};

}  // namespace netfilter::detail
