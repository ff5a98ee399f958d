/*
 * Exposes the library's enums and plain result structs to Python, as enumerations and read-only
 * records. One function registers the enums and the other the records, and both must have run
 * before a value that uses their types reaches Python, since pybind11 raises TypeError for a type
 * it does not know. Enums are best registered first, because pybind11 writes signatures at
 * definition time and names a type not yet registered by its C++ name. Records keep no Python
 * state: attributes read the wrapped struct, and each repr reads those same attributes back by
 * name. Including pybind11/stl.h is what lets std::optional pass as a value or None.
 */
#include "python/binding/values.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netfilter/conntrack.h"
#include "netfilter/decision.h"
#include "netfilter/kernel_stats.h"
#include "netfilter/metadata.h"
#include "netfilter/options.h"
#include "netfilter/queue.h"
#include "python/binding/packet.h"

namespace py = pybind11;

namespace nfqueue_python {
namespace {

/// An address of a tuple as the standard library's ipaddress object; None for none.
py::object Address(const netfilter::ConntrackAddress& address) {
  // The view carries its own length, and that length alone tells the address family further down.
  const auto bytes = address.view();
  // This must come before the call below: ip_address() raises ValueError for an empty bytes
  // object, and a tuple without an address would then fail on a plain attribute read or repr.
  if (bytes.empty()) {
    return py::none();
  }
  return py::module_::import("ipaddress")
      .attr("ip_address")(py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// "name=value" for each field named, as a repr shows them.
template <typename Record>
std::string Fields(const Record& record, std::initializer_list<const char*> names) {
  // Record must be registered with pybind11, or this cast throws. When called from a __repr__,
  // pybind11 finds the Python object that already wraps this address and returns it; it copies the
  // record only if there is none.
  const py::object object = py::cast(record);
  std::string text;
  // The names are those given to Python, not the C++ members, so properties such as "source" work
  // too. The compiler does not check them: a misspelt or renamed one raises AttributeError only
  // when somebody prints the record.
  for (const char* name : names) {
    // An empty text marks the first field, which gets no comma. A VLAN tag with protocol 0x8100,
    // id 5 and priority 3 gives "protocol=33024, id=5, priority=3"; integers come out in decimal
    // because Python's own repr writes them.
    text += (text.empty() ? "" : ", ") + std::string(name) + "=" + std::string(py::repr(object.attr(name)));
  }
  return text;
}

}  // namespace

// No enum here calls export_values(), so members are reached only through their type, as in
// Verdict.DROP. That matters because DROP and ACCEPT occur in two of them and would overwrite each
// other at module level. None is declared arithmetic either: a member never equals a plain
// integer, and an integer is not accepted where an enum is expected; int() converts explicitly.
void DefineEnums(py::module_& module) {
  py::enum_<netfilter::Hook>(module, "Hook", "The netfilter hook a packet was queued from.")
      .value("PRE_ROUTING", netfilter::Hook::kPreRouting)
      .value("LOCAL_IN", netfilter::Hook::kLocalIn)
      .value("FORWARD", netfilter::Hook::kForward)
      .value("LOCAL_OUT", netfilter::Hook::kLocalOut)
      .value("POST_ROUTING", netfilter::Hook::kPostRouting);
  // The third argument of value() ends up in the type's __doc__, beside the member's name.
  py::enum_<netfilter::CopyMode>(module, "CopyMode", "What the kernel copies to the program for each packet.")
      .value("NONE", netfilter::CopyMode::kNone, "nothing: the kernel then drops every packet sent to the queue")
      .value("META", netfilter::CopyMode::kMeta, "the metadata only")
      .value("PACKET", netfilter::CopyMode::kPacket, "the metadata and up to copy_range bytes");
  // Kept apart from Verdict although the names overlap: pybind11 does not convert one to the
  // other, so QUEUE, REPEAT or STOP cannot be passed as a release verdict.
  py::enum_<netfilter::ReleaseVerdict>(module, "ReleaseVerdict",
                                       "The verdict of a packet released without one: collected, or left by an "
                                       "exception in a `with packet:` block.")
      .value("DROP", netfilter::ReleaseVerdict::kDrop)
      .value("ACCEPT", netfilter::ReleaseVerdict::kAccept);
  // The kernel header gives DROP 0, ACCEPT 1, QUEUE 3, REPEAT 4 and STOP 5. Its 2, NF_STOLEN, has
  // no member here, so the members cannot be treated as a gapless range.
  py::enum_<Verdict>(module, "Verdict",
                     "A verdict, numbered as <linux/netfilter.h> does: for Queue.give_batch(), and as RecordedVerdict "
                     "names what a packet got.")
      .value("DROP", Verdict::kDrop)
      .value("ACCEPT", Verdict::kAccept)
      .value("QUEUE", Verdict::kQueue, "to another queue (Packet.to_queue()); not for give_batch()")
      .value("REPEAT", Verdict::kRepeat)
      .value("STOP", Verdict::kStop);
  py::enum_<netfilter::RejectWith>(module, "RejectWith",
                                   "The answer a rejected packet's sender gets (Packet.reject()), as the kernel's "
                                   "REJECT target sends it.")
      .value("TCP_RESET", netfilter::RejectWith::kTcpReset,
             "a TCP reset; a packet that is not TCP gets the port unreachable instead")
      .value("PORT_UNREACHABLE", netfilter::RejectWith::kPortUnreachable,
             "ICMP port unreachable (ICMPv6 code 4): a UDP sender's next call fails with ECONNREFUSED")
      .value("HOST_UNREACHABLE", netfilter::RejectWith::kHostUnreachable,
             "ICMP host unreachable (ICMPv6 address unreachable)")
      .value("ADMIN_PROHIBITED", netfilter::RejectWith::kAdminProhibited,
             "ICMP communication administratively prohibited (ICMPv6 code 1)");
  // The reply direction has states of its own, so a test for an established connection in both
  // directions must accept ESTABLISHED and ESTABLISHED_REPLY.
  py::enum_<netfilter::ConntrackState>(module, "ConntrackState",
                                       "How a packet stands to its connection (the kernel's enum ip_conntrack_info).")
      .value("ESTABLISHED", netfilter::ConntrackState::kEstablished)
      .value("RELATED", netfilter::ConntrackState::kRelated)
      .value("NEW", netfilter::ConntrackState::kNew)
      .value("ESTABLISHED_REPLY", netfilter::ConntrackState::kEstablishedReply)
      .value("RELATED_REPLY", netfilter::ConntrackState::kRelatedReply)
      .value("UNTRACKED", netfilter::ConntrackState::kUntracked);
}

// None of these classes defines a constructor, so Python code cannot create one and gets them only
// from C++. Their properties have no setter, and assigning to one raises AttributeError.
void DefineRecords(py::module_& module) {
  // By 802.1Q the tag control information holds the priority in its top 3 bits, then the drop
  // eligible bit, then the id in the low 12. For example, 0x6005 is priority 3 and id 5.
  py::class_<netfilter::VlanTag>(module, "VlanTag", "A VLAN tag the kernel took off a packet and keeps beside it.")
      .def_readonly("protocol", &netfilter::VlanTag::protocol, "The tag's protocol (TPID), such as 0x8100.")
      .def_readonly("tci", &netfilter::VlanTag::tci, "The tag control information.")
      .def_property_readonly("id", &netfilter::VlanTag::id, "The VLAN id, 0 to 4095.")
      .def_property_readonly("priority", &netfilter::VlanTag::priority, "The priority code point, 0 to 7.")
      .def("__repr__", [](const netfilter::VlanTag& tag) {
        // The tci is left out, so the drop eligible bit does not show in the repr; read tci for
        // it.
        return "VlanTag(" + Fields(tag, {"protocol", "id", "priority"}) + ")";
      });

  // The addresses go through Address() because the C++ type has no Python class of its own. Every
  // read builds a new ipaddress object, so compare them with == and not with "is".
  py::class_<netfilter::ConntrackTuple>(module, "ConntrackTuple",
                                        "One direction of a connection: who sends to whom, over what.")
      .def_property_readonly(
          "source", [](const netfilter::ConntrackTuple& tuple) { return Address(tuple.source); },
          "The source address (ipaddress.IPv4Address or IPv6Address), or None.")
      .def_property_readonly(
          "destination", [](const netfilter::ConntrackTuple& tuple) { return Address(tuple.destination); },
          "The destination address, or None.")
      .def_readonly("protocol", &netfilter::ConntrackTuple::protocol,
                    "The transport protocol (socket.IPPROTO_TCP, ...); 0 when the entry names none.")
      .def_readonly("source_port", &netfilter::ConntrackTuple::source_port,
                    "The source port for TCP, UDP, SCTP and DCCP; else 0.")
      .def_readonly("destination_port", &netfilter::ConntrackTuple::destination_port,
                    "The destination port for TCP, UDP, SCTP and DCCP; else 0.")
      .def("__repr__", [](const netfilter::ConntrackTuple& tuple) {
        return "ConntrackTuple(" +
               Fields(tuple, {"source", "destination", "protocol", "source_port", "destination_port"}) + ")";
      });

  py::class_<netfilter::Conntrack>(module, "Conntrack",
                                   "A packet's conntrack entry; a field the kernel did not send is None, or 0.")
      .def_readonly("state", &netfilter::Conntrack::state,
                    "How the packet stands to the connection (ConntrackState), or None.")
      .def_readonly("id", &netfilter::Conntrack::id, "The entry's id, as conntrack -L -o id shows it, or None.")
      .def_readonly("mark", &netfilter::Conntrack::mark, "The connection's mark (-m connmark, ct mark).")
      .def_readonly("zone", &netfilter::Conntrack::zone, "The conntrack zone.")
      .def_readonly("status", &netfilter::Conntrack::status, "The kernel's status bits (ConntrackStatus).")
      .def_readonly("timeout", &netfilter::Conntrack::timeout, "Seconds until the entry expires, or None.")
      .def_readonly("original", &netfilter::Conntrack::original, "The direction that started the connection.")
      .def_readonly("reply", &netfilter::Conntrack::reply, "The direction of its replies.")
      .def_readonly("labels", &netfilter::Conntrack::labels, "The connection's labels that are set, by bit number.")
      .def("__repr__", [](const netfilter::Conntrack& entry) {
        // Timeout and labels are readable but not shown here. The two directions print through the
        // repr of ConntrackTuple, nested inside this one.
        return "Conntrack(" + Fields(entry, {"state", "id", "mark", "zone", "status", "original", "reply"}) + ")";
      });

  // Defined after Conntrack so that the signature in its docstring can use the Python name. An
  // info of None differs from 0, which is the kernel's number for an established connection. The
  // default hw_protocol means IPv4, so a caller with an IPv6 packet has to pass 0x86DD.
  module.def(
      "parse_conntrack",
      [](const py::bytes& attributes, std::optional<std::uint32_t> info, std::uint16_t hw_protocol) {
        // The view points into the Python bytes object without a copy. It stays valid for the call
        // because the caller's argument keeps that object alive and bytes cannot change.
        const std::string_view bytes = attributes;
        // Pointer and length go together, so zero bytes inside the attributes do not cut them
        // short.
        return netfilter::ParseConntrack({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, info,
                                         hw_protocol);
      },
      py::arg("attributes"), py::arg("info") = py::none(), py::arg("hw_protocol") = 0x0800,
      "Reads a conntrack entry from `attributes`, the kernel's nested netlink attributes of one (a packet's\n"
      "conntrack_attributes), with `info` (its conntrack_info) and `hw_protocol` (0x0800 for IPv4, 0x86DD\n"
      "for IPv6), as Packet.conntrack does. None when they cannot be read; any bytes are safe to give.");

  py::class_<netfilter::ReceiveStats>(module, "ReceiveStats", "How a Queue's messages have fared so far.")
      .def_readonly("received", &netfilter::ReceiveStats::received, "Packets handed to the program.")
      .def_readonly("ignored", &netfilter::ReceiveStats::ignored,
                    "Messages without a whole packet header or not sent by the kernel.")
      .def_readonly("refused", &netfilter::ReceiveStats::refused,
                    "Verdicts the kernel answered with an error after they were sent.")
      .def_readonly("released", &netfilter::ReceiveStats::released,
                    "Packets collected without a verdict, which got the release verdict.")
      .def_readonly("overflows", &netfilter::ReceiveStats::overflows,
                    "Overflows of the socket's receive buffer reported (report_overflow=True).")
      .def_readonly("unsent", &netfilter::ReceiveStats::unsent, "Verdicts whose send failed.")
      .def("__repr__", [](const netfilter::ReceiveStats& stats) {
        // Lists every field defined above; a counter added there appears in the repr only if it is
        // named here too.
        return "ReceiveStats(" + Fields(stats, {"received", "ignored", "refused", "released", "overflows", "unsent"}) +
               ")";
      });

  // These numbers come from the kernel, while ReceiveStats holds the library's own counts. The two
  // drop counters point to different limits: queue_dropped to the queue's length, user_dropped to
  // the socket's buffer.
  py::class_<netfilter::KernelQueueStats>(module, "KernelQueueStats",
                                          "The kernel's own counters of a queue (/proc/net/netfilter/nfnetlink_queue).")
      .def_readonly("queue", &netfilter::KernelQueueStats::queue, "The queue number.")
      .def_readonly("peer_portid", &netfilter::KernelQueueStats::peer_portid,
                    "The netlink port id of the socket that has it bound.")
      .def_readonly("queue_total", &netfilter::KernelQueueStats::queue_total, "Packets waiting for a verdict now.")
      .def_readonly("copy_mode", &netfilter::KernelQueueStats::copy_mode, "The copy mode in force (0, 1 or 2).")
      .def_readonly("copy_range", &netfilter::KernelQueueStats::copy_range, "The copy range in force.")
      .def_readonly("queue_dropped", &netfilter::KernelQueueStats::queue_dropped,
                    "Packets dropped because the queue was full.")
      .def_readonly("user_dropped", &netfilter::KernelQueueStats::user_dropped,
                    "Packets dropped because the socket's buffer was full.")
      .def_readonly("id_sequence", &netfilter::KernelQueueStats::id_sequence, "The last packet id handed out.")
      .def("__repr__", [](const netfilter::KernelQueueStats& stats) {
        return "KernelQueueStats(" +
               Fields(stats, {"queue", "peer_portid", "queue_total", "copy_mode", "copy_range", "queue_dropped",
                              "user_dropped", "id_sequence"}) +
               ")";
      });
}

}  // namespace nfqueue_python
