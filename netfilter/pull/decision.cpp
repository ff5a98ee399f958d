/*
 * Builds queue verdicts and attaches marks or a replacement payload to a Decision. The rvalue
 * overloads change the object and move it out; the const ones call them on a copy, so a named
 * Decision stays reusable.
 */
#include "netfilter/decision.h"

#include <tins/pdu.h>

#include <utility>

namespace netfilter {

// The kernel's layout of a queue verdict: NF_QUEUE, the target queue in the top half, the bypass flag below it.
constexpr std::uint32_t kQueue = 3;
constexpr std::uint32_t kQueueShift = 16;
constexpr std::uint32_t kQueueBypass = 0x8000;

Decision Decision::ToQueue(std::uint16_t queue, bool bypass) {
  // Queue 5 with bypass gives 0x00058003. Widening first keeps queues from 0x8000 up out of int's
  // sign bit.
  return Decision(kQueue | (std::uint32_t{queue} << kQueueShift) | (bypass ? kQueueBypass : 0));
}

Decision Decision::WithMark(std::uint32_t mark) const& { return Decision(*this).WithMark(mark); }
Decision Decision::WithPayload(std::vector<std::uint8_t> bytes) const& {
  return Decision(*this).WithPayload(std::move(bytes));
}
Decision Decision::WithPayload(Tins::PDU& layers) const& { return Decision(*this).WithPayload(layers); }

Decision Decision::WithConnMark(std::uint32_t mark) const& { return Decision(*this).WithConnMark(mark); }

Decision Decision::WithConnMark(std::uint32_t mark) && {
  conn_mark_ = mark;
  return std::move(*this);
}

Decision Decision::WithMark(std::uint32_t mark) && {
  mark_ = mark;
  return std::move(*this);
}

Decision Decision::WithPayload(std::vector<std::uint8_t> bytes) && {
  payload_ = std::move(bytes);
  return std::move(*this);
}

Decision Decision::WithPayload(Tins::PDU& layers) && {
  // Serialized now, so later changes to layers do not reach this decision.
  payload_ = layers.serialize();
  return std::move(*this);
}

}  // namespace netfilter
