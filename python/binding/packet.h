#pragma once

// nfqueue.Packet: a received packet as Python holds it.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "netfilter/decision.h"
#include "netfilter/options.h"
#include "netfilter/packet.h"
#include "netfilter/recorded.h"

namespace nfqueue_python {

/// What one nfqueue.Packet holds: the library's Packet, never moved out
/// while the object lives, so that a view of its bytes stays valid.
struct PacketObject {
  PacketObject(netfilter::Packet received, netfilter::ReleaseVerdict verdict)
      : packet(std::move(received)), release(verdict) {}
  PacketObject(const PacketObject&) = delete;
  PacketObject& operator=(const PacketObject&) = delete;
  PacketObject(PacketObject&&) = delete;
  PacketObject& operator=(PacketObject&&) = delete;
  /// A packet collected unanswered gets its release verdict, sent with the
  /// interpreter lock released.
  ~PacketObject();

  /// Gives `decision` with the interpreter lock released, and keeps what it
  /// records as `given`. Raises RuntimeError for a second verdict, and
  /// OSError as the library fails.
  void Give(const netfilter::Decision& decision);
  /// Gives the queue's release verdict unless the packet has its verdict.
  void Release();

  netfilter::Packet packet;
  netfilter::ReleaseVerdict release;
  /// Set while a thread gives a verdict without the lock: the packet is its
  /// until then, and a second verdict on another thread is refused.
  bool busy = false;
  /// The verdict given here, as a recording holds it: also for one whose
  /// send failed, which counts as the packet's all the same.
  std::optional<netfilter::RecordedVerdict> given;
  /// The conntrack entry as Python reads it, parsed on first use.
  std::optional<pybind11::object> conntrack;
};

/// A verdict as nfqueue.Verdict names it, numbered as <linux/netfilter.h> numbers them.
enum class Verdict : std::uint8_t {
  kDrop = 0,
  kAccept = 1,
  kQueue = 3,
  kRepeat = 4,
  kStop = 5,
};

/// The library's Decision for `verdict`: ValueError for Verdict.QUEUE, which needs a queue number.
netfilter::Decision DecisionOf(Verdict verdict);

/// `verdict` as nfqueue.RecordedVerdict.
pybind11::object RecordedObject(const netfilter::RecordedVerdict& verdict);

/// The decision `verdict` refined by the keyword arguments of a verdict
/// method: a mark and a connection mark (None or an unsigned 32-bit number)
/// and a payload (None, a bytes-like object or anything with __bytes__).
netfilter::Decision Refined(netfilter::Decision verdict, const pybind11::object& mark, const pybind11::object& connmark,
                            const pybind11::object& payload);

/// `value` as an unsigned 32-bit number named `what`: TypeError or OverflowError otherwise.
std::uint32_t Unsigned32(const pybind11::handle& value, const char* what);

/// `value` as a queue number: TypeError or OverflowError unless it is 0 to 65535.
std::uint16_t QueueNumber(const pybind11::handle& value);

/// Defines nfqueue.Packet in `module`.
void DefinePacket(pybind11::module_& module);

}  // namespace nfqueue_python
