#include "rates.h"

#include <cstdint>

namespace nfqstat {
namespace {

// Wrapping takes the counter past 2^32 to a small value; a fresh binding
// starts again from 0, mostly far below where it was. A step of half the
// range or more is taken for the latter.
constexpr std::uint32_t kLargestStep = 0x7FFFFFFFU;

std::optional<std::uint32_t> Step(std::uint32_t before, std::uint32_t now) {
  const std::uint32_t step = now - before;
  return step <= kLargestStep ? std::optional<std::uint32_t>(step) : std::nullopt;
}

}  // namespace

std::optional<Rates> RatesBetween(const netfilter::KernelQueueStats& before, const netfilter::KernelQueueStats& now,
                                  double seconds) {
  if (!(seconds > 0) || before.peer_portid != now.peer_portid) {
    return std::nullopt;
  }
  const auto queued = Step(before.id_sequence, now.id_sequence);
  const auto full = Step(before.queue_dropped, now.queue_dropped);
  const auto socket = Step(before.user_dropped, now.user_dropped);
  if (!queued || !full || !socket) {
    return std::nullopt;
  }
  return Rates{.queued = *queued / seconds, .full_drops = *full / seconds, .socket_drops = *socket / seconds};
}

}  // namespace nfqstat
