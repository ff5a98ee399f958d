#pragma once

#include <chrono>
#include <cstdint>

#include "tools/traffic/traffic.h"

namespace testsupport {

/// A packet that finds its queue's worker busy is dropped by design, so paced
/// traffic sends each packet only once the one before has arrived and then
/// waits kPacedGap more. The one before arrives from inside the worker's
/// accept verdict call (the kernel delivers it on the way), and that call now
/// and then takes milliseconds on a loaded virtual machine, so the gap is well
/// past the usual tail.
inline constexpr std::chrono::milliseconds kPacedGap{5};
/// How long a paced flow waits for each packet to arrive before it sends the next anyway.
inline constexpr std::chrono::milliseconds kAwaitEach{200};

/// `count` datagrams of 200 bytes to `port` on loopback, paced as above.
traffic::Flow PacedUdp(traffic::Family family, std::uint16_t port, std::uint64_t count = 300);

/// Even so, now and then a worker is not back in time (a verdict call or a
/// wake-up delayed past the gap) and the next packet is dropped. A fault of
/// the packet path loses far more than this: every packet, a whole family or
/// size, or all but a few in unpaced traffic.
std::uint64_t BusyDropBudget(std::uint64_t sent);

/// Checks that `tally` sent `count` and that they came back intact, bar the busy-drop budget.
void ExpectAccepted(const traffic::Tally& tally, std::uint64_t count);

}  // namespace testsupport
