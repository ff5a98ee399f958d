#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "netfilter/core/owned_fd.h"
#include "netfilter/result.h"

namespace netfilter::detail {

/// The IPv4 directed broadcast addresses of a network namespace's
/// interfaces, kept current: each address's broadcast (IFA_BROADCAST) and,
/// below a /31, its subnet's all-ones address, as the kernel routes them.
/// rtnetlink announces every address change on a socket this owns, and the
/// next look after one reads the addresses again; a look with no change
/// costs one non-blocking receive. Safe for use from several threads.
class LocalBroadcasts {
 public:
  /// Reads them in the calling thread's network namespace and watches it
  /// from there, whichever thread looks later.
  static Result<LocalBroadcasts> Open();

  /// The addresses as they are now, each as its four bytes read in network
  /// order. If they cannot be read again after a change, the last known.
  [[nodiscard]] std::shared_ptr<const std::vector<std::uint32_t>> Current() const;

 private:
  struct State {
    std::mutex lock;
    std::shared_ptr<const std::vector<std::uint32_t>> addresses;
    bool stale = false;
  };

  LocalBroadcasts(OwnedFd watch, std::unique_ptr<State> state) : watch_(std::move(watch)), state_(std::move(state)) {}

  OwnedFd watch_;
  std::unique_ptr<State> state_;
};

/// The directed broadcasts that an RTM_GETADDR dump's messages (whole
/// netlink messages, as received) name, added to `into`. Messages and
/// attributes that do not fit their lengths are skipped. Gives 0 once the
/// dump's end is in `messages`, the errno of the error it reports (EPROTO
/// for a message that overruns the bytes), or none while more is to come.
std::optional<int> ReadAddressDump(std::span<const std::uint8_t> messages, std::vector<std::uint32_t>& into);

}  // namespace netfilter::detail
