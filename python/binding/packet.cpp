#include "python/binding/packet.h"

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/errors.h"
#include "python/binding/interpreter.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace nfqueue_python {
namespace {

/// An interface index as Python shows it: None for none.
py::object Interface(std::uint32_t index) {
  if (index == 0) {
    return py::none();
  }
  return py::int_(index);
}

/// Bytes of the kernel's as Python shows them: None where it sent none.
py::object BytesOrNone(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return py::none();
  }
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/// The bytes a verdict carries on with, from a bytes-like object or one with __bytes__ (a scapy packet).
std::vector<std::uint8_t> PayloadBytes(const py::object& payload) {
  if (PyObject_CheckBuffer(payload.ptr()) != 0) {
    // A simple buffer is contiguous: a view with strides is refused (BufferError), not read past its bytes.
    Py_buffer view{};
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
    const auto* first = static_cast<const std::uint8_t*>(view.buf);
    std::vector<std::uint8_t> bytes(first, first + view.len);
    PyBuffer_Release(&view);
    return bytes;
  }
  // Only a type's own __bytes__: bytes(5) would make five zero bytes of a number.
  if (py::hasattr(py::type::handle_of(payload), "__bytes__")) {
    const py::bytes made = py::reinterpret_steal<py::bytes>(PyObject_Bytes(payload.ptr()));
    if (!made) {
      throw py::error_already_set();
    }
    const std::string_view bytes = made;
    return {bytes.begin(), bytes.end()};
  }
  throw py::type_error("payload must be a bytes-like object or have __bytes__, not " +
                       std::string(py::str(py::type::handle_of(payload).attr("__name__"))));
}

/// The conntrack entry of `self` as Python reads it, parsed once.
py::object ConntrackOf(PacketObject& self) {
  if (!self.conntrack) {
    auto entry = self.packet.conntrack();
    self.conntrack = entry ? py::cast(std::move(*entry)) : py::none();
  }
  return *self.conntrack;
}

const char* HookName(netfilter::Hook hook) {
  switch (hook) {
    case netfilter::Hook::kPreRouting:
      return "PRE_ROUTING";
    case netfilter::Hook::kLocalIn:
      return "LOCAL_IN";
    case netfilter::Hook::kForward:
      return "FORWARD";
    case netfilter::Hook::kLocalOut:
      return "LOCAL_OUT";
    case netfilter::Hook::kPostRouting:
      break;
  }
  return "POST_ROUTING";
}

// The keyword arguments of a verdict that goes on with the packet.
#define NFQUEUE_REFINEMENTS py::kw_only(), "mark"_a = py::none(), "connmark"_a = py::none(), "payload"_a = py::none()

constexpr const char* kRefinementsDoc =
    "With mark, the packet's firewall mark becomes that (an unsigned 32-bit number); with connmark, the mark of\n"
    "its connection (a queue opened with conntrack=True); with payload, the packet carries on with those bytes\n"
    "(any bytes-like object, or anything with __bytes__ such as a scapy packet) from its network header on:\n"
    "lengths and checksums must be right, the kernel fixes nothing in them.\n";

}  // namespace

PacketObject::~PacketObject() {
  if (busy || packet.answered()) {
    return;
  }
  // The release verdict is a send: without the lock, but with it while the
  // interpreter shuts down, when the lock cannot be given back.
  if (Finalizing()) {
    return;
  }
  const py::gil_scoped_release unlocked;
  const netfilter::Packet gone(std::move(packet));
}

void PacketObject::Give(const netfilter::Decision& decision) {
  if (busy) {
    PyErr_SetString(PyExc_RuntimeError, ("verdict for packet " + std::to_string(packet.id()) + " of queue " +
                                         std::to_string(packet.queue()) + ": another thread is giving it its verdict")
                                            .c_str());
    throw py::error_already_set();
  }
  busy = true;
  const bool owed = !packet.answered();
  netfilter::Status sent;
  {
    const py::gil_scoped_release unlocked;
    sent = packet.Give(decision);
  }
  busy = false;
  // A refused decision (EINVAL, EMSGSIZE) leaves the packet owed, and is none.
  if (owed && packet.answered()) {
    given = netfilter::RecordedVerdict::Of(decision);
  }
  Check(sent);
}

void PacketObject::Release() {
  if (busy || packet.answered()) {
    return;
  }
  Give(release == netfilter::ReleaseVerdict::kAccept ? netfilter::Decision::Accept() : netfilter::Decision::Drop());
}

std::uint32_t Unsigned32(const py::handle& value, const char* what) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < 0 || number > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, (std::string(what) + " must be 0 to 4294967295").c_str());
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(number);
}

netfilter::Decision DecisionOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kDrop:
      return netfilter::Decision::Drop();
    case Verdict::kRepeat:
      return netfilter::Decision::Repeat();
    case Verdict::kStop:
      return netfilter::Decision::Stop();
    case Verdict::kQueue:
      throw py::value_error("Verdict.QUEUE needs a queue number: give each packet to_queue()");
    case Verdict::kAccept:
      break;
  }
  return netfilter::Decision::Accept();
}

py::object RecordedObject(const netfilter::RecordedVerdict& verdict) {
  // NF_QUEUE carries its queue number in the top 16 bits and the bypass flag beside it.
  constexpr std::uint32_t kQueueWord = 3;
  constexpr std::uint32_t kBypass = 0x8000;
  constexpr unsigned kQueueShift = 16;
  const std::uint32_t word = verdict.verdict;
  py::object kind = py::int_(word);
  py::object queue = py::none();
  bool bypass = false;
  if ((word & 0xFFFFU & ~kBypass) == kQueueWord) {
    kind = py::cast(Verdict::kQueue);
    queue = py::int_(word >> kQueueShift);
    bypass = (word & kBypass) != 0;
  } else if (word == 0 || word == 1 || word == 4 || word == 5) {
    kind = py::cast(static_cast<Verdict>(word));
  }
  return py::module_::import("nfqueue").attr("RecordedVerdict")(
      kind, "queue"_a = queue, "bypass"_a = bypass, "reject"_a = verdict.reject, "mark"_a = verdict.mark,
      "connmark"_a = verdict.conn_mark, "payload_replaced"_a = verdict.payload_replaced, "release"_a = verdict.release,
      "after_close"_a = verdict.after_close);
}

std::uint16_t QueueNumber(const py::handle& value) {
  const std::uint32_t number = Unsigned32(value, "a queue number");
  if (number > 0xFFFF) {
    PyErr_SetString(PyExc_OverflowError, "a queue number must be 0 to 65535");
    throw py::error_already_set();
  }
  return static_cast<std::uint16_t>(number);
}

netfilter::Decision Refined(netfilter::Decision verdict, const py::object& mark, const py::object& connmark,
                            const py::object& payload) {
  if (!mark.is_none()) {
    verdict = std::move(verdict).WithMark(Unsigned32(mark, "mark"));
  }
  if (!connmark.is_none()) {
    verdict = std::move(verdict).WithConnMark(Unsigned32(connmark, "connmark"));
  }
  if (!payload.is_none()) {
    verdict = std::move(verdict).WithPayload(PayloadBytes(payload));
  }
  return verdict;
}

void DefinePacket(py::module_& module) {
  py::class_<PacketObject>(module, "Packet", py::buffer_protocol(), R"(A packet that a Queue received.

Its bytes are payload (a copy, as bytes) or, without a copy, memoryview(packet), valid while the
packet lives; its metadata are attributes, None where the kernel sent none. It owes the kernel
exactly one verdict: accept(), drop(), reject(), repeat(), stop() or to_queue(). A second one raises
RuntimeError. A packet collected without a verdict, or left by an exception in a
``with packet:`` block, gets the queue's release_verdict.
)")
      .def_buffer([](PacketObject& self) {
        static const std::uint8_t kNothing = 0;
        const auto bytes = self.packet.payload();
        // A view of a packet never changes it: its verdict's payload does.
        auto* first = const_cast<std::uint8_t*>(bytes.empty() ? &kNothing : bytes.data());  // NOLINT
        return py::buffer_info(first, 1, py::format_descriptor<std::uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(bytes.size())}, {1}, true);
      })
      .def_property_readonly(
          "id", [](const PacketObject& self) { return self.packet.id(); }, "The kernel's id for this packet.")
      .def_property_readonly(
          "queue", [](const PacketObject& self) { return self.packet.queue(); }, "The queue number it came from.")
      .def_property_readonly(
          "payload",
          [](const PacketObject& self) {
            const auto bytes = self.packet.payload();
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          "Its bytes from the network (IPv4 or IPv6) header on, as far as the copy range reached, as bytes;\n"
          "empty with copy_mode=CopyMode.META.")
      .def("__bytes__",
           [](const PacketObject& self) {
             const auto bytes = self.packet.payload();
             return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
           })
      .def("__len__", [](const PacketObject& self) { return self.packet.payload().size(); })
      .def_property_readonly(
          "answered", [](const PacketObject& self) { return self.busy || self.packet.answered(); },
          "Whether it has had its verdict.")
      .def_property_readonly(
          "verdict",
          [](const PacketObject& self) -> py::object { return self.given ? RecordedObject(*self.given) : py::none(); },
          "The verdict it was given here (RecordedVerdict), as a recording holds it; None until it has one.\n"
          "Compare it with recorded to check a filter against what an earlier one decided.")
      .def_property_readonly(
          "recorded",
          [](const PacketObject& self) -> py::object {
            const auto recorded = self.packet.recorded();
            return recorded ? RecordedObject(*recorded) : py::none();
          },
          "The verdict the recording gave it (RecordedVerdict), for a packet that Queue.replay() gives from a\n"
          "recording (record=); None for the kernel's packets and for captures that hold none.")
      .def_property_readonly(
          "hook", [](const PacketObject& self) { return self.packet.metadata().hook; },
          "The netfilter hook it was queued from (Hook).")
      .def_property_readonly(
          "hw_protocol", [](const PacketObject& self) { return self.packet.metadata().hw_protocol; },
          "The link-layer protocol, an EtherType such as 0x0800.")
      .def_property_readonly(
          "mark", [](const PacketObject& self) { return self.packet.metadata().mark; }, "Its firewall mark.")
      .def_property_readonly(
          "in_interface", [](const PacketObject& self) { return Interface(self.packet.metadata().in_interface); },
          "The index of the interface it came in on, or None; Queue.interface_name() names it.")
      .def_property_readonly(
          "out_interface", [](const PacketObject& self) { return Interface(self.packet.metadata().out_interface); },
          "The index of the interface it goes out on, or None.")
      .def_property_readonly(
          "phys_in_interface",
          [](const PacketObject& self) { return Interface(self.packet.metadata().phys_in_interface); },
          "The bridge port it came in on, or None.")
      .def_property_readonly(
          "phys_out_interface",
          [](const PacketObject& self) { return Interface(self.packet.metadata().phys_out_interface); },
          "The bridge port it goes out on, or None.")
      .def_property_readonly(
          "hw_address",
          [](const PacketObject& self) -> py::object {
            const auto& address = self.packet.metadata().hw_address;
            return address ? BytesOrNone(address->view()) : py::none();
          },
          "The link-layer source address as bytes, where the kernel knows it; else None.")
      .def_property_readonly(
          "timestamp",
          [](const PacketObject& self) -> std::optional<double> {
            const auto& stamp = self.packet.metadata().timestamp;
            if (!stamp) {
              return std::nullopt;
            }
            return std::chrono::duration<double>(stamp->time_since_epoch()).count();
          },
          "When it was received, in seconds since the epoch as time.time() gives them, where the kernel\n"
          "stamped it (it does while some socket on the host asks for time stamps); else None.")
      .def_property_readonly(
          "uid", [](const PacketObject& self) { return self.packet.metadata().uid; },
          "The owning socket's user, with uid_gid=True and a local socket; else None.")
      .def_property_readonly(
          "gid", [](const PacketObject& self) { return self.packet.metadata().gid; },
          "The owning socket's group, with uid_gid=True and a local socket; else None.")
      .def_property_readonly(
          "original_length", [](const PacketObject& self) { return self.packet.metadata().original_length; },
          "Its whole length when the copy range cut its bytes short; else None.")
      .def_property_readonly(
          "gso", [](const PacketObject& self) { return self.packet.metadata().gso; },
          "Whether it is a GSO aggregate larger than the MTU (a queue opened with gso=True).")
      .def_property_readonly(
          "checksum_not_ready", [](const PacketObject& self) { return self.packet.metadata().checksum_not_ready; },
          "Whether its checksum is still to be computed (by the device).")
      .def_property_readonly(
          "checksum_not_verified",
          [](const PacketObject& self) { return self.packet.metadata().checksum_not_verified; },
          "Whether its checksum has not been verified.")
      .def_property_readonly(
          "conntrack_info", [](const PacketObject& self) { return self.packet.metadata().conntrack_info; },
          "The kernel's conntrack state number (enum ip_conntrack_info), with conntrack=True; else None.")
      .def_property_readonly("conntrack", &ConntrackOf,
                             "Its connection's conntrack entry (Conntrack), with conntrack=True; None without it,\n"
                             "for a packet of no tracked connection and where the entry cannot be read.")
      .def_property_readonly(
          "conntrack_attributes",
          [](const PacketObject& self) { return BytesOrNone(self.packet.metadata().conntrack); },
          "The conntrack entry as the kernel's nested netlink attributes (bytes), or None.")
      .def_property_readonly(
          "security_context",
          [](const PacketObject& self) -> std::optional<std::string> {
            const auto& context = self.packet.metadata().security_context;
            return context.empty() ? std::nullopt : std::optional<std::string>(context);
          },
          "Its security context, with security_context=True; else None.")
      .def_property_readonly(
          "vlan", [](const PacketObject& self) { return self.packet.metadata().vlan; },
          "The VLAN tag the kernel holds apart from its bytes (VlanTag, bridge queues), or None.")
      .def_property_readonly(
          "l2_header", [](const PacketObject& self) { return BytesOrNone(self.packet.metadata().l2_header); },
          "The link-layer header up to the network header (bridge queues), or None.")
      .def_property_readonly(
          "priority", [](const PacketObject& self) { return self.packet.metadata().priority; },
          "Its priority (SO_PRIORITY, tc) when it is not 0; else None.")
      .def(
          "accept",
          [](PacketObject& self, const py::object& mark, const py::object& connmark, const py::object& payload) {
            self.Give(Refined(netfilter::Decision::Accept(), mark, connmark, payload));
          },
          NFQUEUE_REFINEMENTS, (std::string("Lets the packet continue on its way.\n\n") + kRefinementsDoc).c_str())
      .def(
          "drop", [](PacketObject& self) { self.Give(netfilter::Decision::Drop()); }, "Discards the packet.")
      .def(
          "reject",
          [](PacketObject& self, netfilter::RejectWith reply) { self.Give(netfilter::Decision::Reject(reply)); },
          "reply"_a = netfilter::RejectWith::kPortUnreachable,
          "Discards the packet and answers its sender with `reply` (RejectWith), built from the packet's headers\n"
          "and sent at once, as the kernel's REJECT target does: a TCP connect then fails with ECONNREFUSED, a\n"
          "UDP sender's next call too. No answer goes to an ICMP error, a reset, a broadcast or multicast\n"
          "packet, or a fragment other than the first. Needs a queue opened with allow_rejects=True (else\n"
          "OSError EINVAL, and the packet is still owed); a replay takes it without and answers nobody.")
      .def(
          "repeat",
          [](PacketObject& self, const py::object& mark, const py::object& connmark, const py::object& payload) {
            self.Give(Refined(netfilter::Decision::Repeat(), mark, connmark, payload));
          },
          NFQUEUE_REFINEMENTS,
          (std::string("Sends the packet through the same hook again, from its first rule: mark it, or the\n"
                       "same rule queues it again.\n\n") +
           kRefinementsDoc)
              .c_str())
      .def(
          "stop",
          [](PacketObject& self, const py::object& mark, const py::object& connmark, const py::object& payload) {
            self.Give(Refined(netfilter::Decision::Stop(), mark, connmark, payload));
          },
          NFQUEUE_REFINEMENTS,
          (std::string("Accepts the packet and skips the rest of the hook's tables.\n\n") + kRefinementsDoc).c_str())
      .def(
          "to_queue",
          [](PacketObject& self, const py::int_& number, bool bypass, const py::object& mark,
             const py::object& connmark, const py::object& payload) {
            self.Give(Refined(netfilter::Decision::ToQueue(QueueNumber(number), bypass), mark, connmark, payload));
          },
          "number"_a, "bypass"_a = false, NFQUEUE_REFINEMENTS,
          (std::string("Queues the packet to queue `number`. With bypass, it is accepted instead when no\n"
                       "program has that queue bound; else it is dropped then.\n\n") +
           kRefinementsDoc)
              .c_str())
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](PacketObject& self, const py::args& /*exception*/) { self.Release(); },
          "Gives the release verdict unless the packet has had its verdict.")
      .def("__repr__", [](const PacketObject& self) {
        return "<nfqueue.Packet id=" + std::to_string(self.packet.id()) +
               " queue=" + std::to_string(self.packet.queue()) + " hook=" + HookName(self.packet.metadata().hook) +
               " " + std::to_string(self.packet.payload().size()) + " bytes" +
               (self.busy || self.packet.answered() ? " answered" : "") + ">";
      });
}

#undef NFQUEUE_REFINEMENTS

}  // namespace nfqueue_python
