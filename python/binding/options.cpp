/*
 * Turns the keyword arguments of the Python binding into the library's Options, and holds the help
 * text that describes them. OptionsOf copies plain values straight across and converts just the
 * two namespace arguments, which may be None in Python. A bad descriptor argument leaves as a
 * Python exception before any Options is returned.
 */
#include "python/binding/options.h"

namespace py = pybind11;

namespace nfqueue_python {

// Must run with the interpreter lock held, because it inspects `netns_fd` and may call its fileno
// method.
netfilter::Options OptionsOf(std::uint32_t queue_length, netfilter::CopyMode copy_mode, std::uint32_t copy_range,
                             bool fail_open, bool gso, bool conntrack, bool uid_gid, bool security_context,
                             int receive_buffer, netfilter::ReleaseVerdict release_verdict, bool report_overflow,
                             const std::optional<std::string>& netns, const py::object& netns_fd, bool spin) {
  netfilter::Options options;
  options.queue_length = queue_length;
  options.copy_mode = copy_mode;
  options.copy_range = copy_range;
  options.fail_open = fail_open;
  options.gso = gso;
  options.conntrack = conntrack;
  options.uid_gid = uid_gid;
  options.security_context = security_context;
  options.receive_buffer = receive_buffer;
  options.release_verdict = release_verdict;
  options.report_overflow = report_overflow;
  // None and an empty string both end up as the empty name.
  options.netns = netns.value_or("");
  // With None, netns_fd keeps the default that Options gives it. Otherwise only the number is
  // stored and no reference to the object, so the caller must keep the file open until the options
  // have been used.
  if (!netns_fd.is_none()) {
    // An int, or an open file of /proc/PID/ns/net or /run/netns/NAME: what os.open and open() give.
    options.netns_fd = PyObject_AsFileDescriptor(netns_fd.ptr());
    // On -1 Python has already set the exception, a TypeError for an object without fileno for
    // instance, and error_already_set carries that one on.
    if (options.netns_fd < 0) {
      throw py::error_already_set();
    }
  }
  options.spin = spin;
  return options;
}

// The defaults shown are plain text, tied to nothing in the code: a changed default or a new
// option has to be edited here too.
const char* const kOptionsDoc =
    "Keyword options, each a field of the library's Options:\n"
    "  queue_length=1024       the kernel-side limit in packets (at least 1)\n"
    "  copy_mode=CopyMode.PACKET  META copies the metadata alone; NONE makes the kernel drop every packet\n"
    "  copy_range=65535        bytes copied per packet (the kernel keeps it at most 65531)\n"
    "  fail_open=False         accept packets that find the queue full instead of dropping them\n"
    "  gso=False               queue GSO aggregates whole (larger than the MTU, checksums maybe not filled in)\n"
    "  conntrack=False         send each packet's conntrack entry; lets verdicts set connmark\n"
    "  uid_gid=False           send the owning socket's uid and gid\n"
    "  security_context=False  send the security context\n"
    "  receive_buffer=0        the socket's receive buffer in bytes; 0 makes room for a full queue\n"
    "  release_verdict=ReleaseVerdict.DROP  the verdict of a packet released without one\n"
    "  report_overflow=False   report an overflow of the socket's buffer as OSError(ENOBUFS), once each\n"
    "  netns=None              bind in the network namespace that `ip netns` named so (/run/netns/NAME)\n"
    "  netns_fd=None           bind in the network namespace of this descriptor, or of this open file\n"
    "  spin=True               let a receive spin briefly before it sleeps while packets come close together\n";

}  // namespace nfqueue_python
