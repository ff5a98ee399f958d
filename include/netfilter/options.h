#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace netfilter {

/// What the kernel copies to the program for each packet.
enum class CopyMode : std::uint8_t {
  /// Nothing: the kernel then queues no packet at all and drops every
  /// packet a rule sends to the queue. For metadata alone, use kMeta.
  kNone = 0,
  /// The metadata only, no bytes.
  kMeta = 1,
  /// The metadata and up to Options::copy_range bytes.
  kPacket = 2,
};

/// The verdict a packet gets when it is released without one.
enum class ReleaseVerdict : std::uint8_t {
  /// Discard it.
  kDrop = 0,
  /// Let it continue on its way.
  kAccept = 1,
};

/// How a Queue is bound. The defaults bind a queue that copies whole packets
/// and lets them wait in the kernel until the consumer reads them.
struct Options {
  /// The kernel-side queue length limit, in packets, at least 1; packets
  /// beyond it are dropped by the kernel (or accepted, with `fail_open`).
  std::uint32_t queue_length = 1024;
  /// What the kernel copies for each packet.
  CopyMode copy_mode = CopyMode::kPacket;
  /// How many bytes of each packet the kernel copies, with CopyMode::kPacket.
  std::uint32_t copy_range = 0xFFFF;
  /// Accept packets the queue has no room for, instead of dropping them.
  bool fail_open = false;
  /// Queue GSO aggregates whole instead of segmenting them first. The
  /// consumer must then handle packets larger than the MTU and checksums
  /// that are not filled in yet (Metadata::checksum_not_ready).
  bool gso = false;
  /// Send each packet's conntrack entry (Metadata::conntrack).
  bool conntrack = false;
  /// Send the owning socket's uid and gid (Metadata::uid, Metadata::gid).
  bool uid_gid = false;
  /// Send the packet's security context (Metadata::security_context).
  bool security_context = false;
  /// The socket's receive buffer in bytes. 0 makes room for a full queue
  /// of the largest copies (queue_length times copy_range and headers, at
  /// most 64 MiB), past the system's rmem_max where CAP_NET_ADMIN allows and
  /// else as it was; memory is taken only as messages wait. Any other value
  /// is set as it is, past rmem_max (which needs CAP_NET_ADMIN), and a
  /// refusal fails the open; the kernel raises a value below its own minimum
  /// (about 2 KiB) to that minimum. A negative value is refused.
  int receive_buffer = 0;
  /// The verdict a packet gets when it is released without one: destroyed,
  /// or its owner threw.
  ReleaseVerdict release_verdict = ReleaseVerdict::kDrop;
  /// Report an overflow of the socket's receive buffer: a receive then
  /// fails once with ENOBUFS (counted in ReceiveStats::overflows) and the
  /// next goes on. Without it the kernel's report is turned off; either
  /// way the kernel drops what did not fit (or accepts it, with
  /// `fail_open`) and counts it as KernelStats::user_dropped.
  bool report_overflow = false;
  /// Bind the queue in another network namespace, given as a descriptor of
  /// it (from /proc/PID/ns/net or /run/netns/NAME; the caller keeps it), or
  /// -1 for the calling thread's own. Needs CAP_SYS_ADMIN over that
  /// namespace. Only a short-lived thread of the library's enters it; the
  /// queue stays there after the open.
  int netns_fd = -1;
  /// Bind the queue in the network namespace that `ip netns` named so
  /// (/run/netns/NAME); empty for none. A name holds no '/' and is not "."
  /// or "..". Not together with `netns_fd`.
  std::string netns;
  /// Let a receive that would sleep spin on the socket first, for a few
  /// tens of microseconds at most, while packets have been arriving close
  /// together and a CPU is spare: that saves the wake-up. An idle queue
  /// never spins. false sleeps at once.
  bool spin = true;
};

/// The network namespace a queue or a read of the kernel's counters is
/// about: the calling thread's own, the one `ip netns` named, or one given
/// as a descriptor. Options name it with Options::netns or
/// Options::netns_fd; Of gives it as one value.
class NetworkNamespace {
 public:
  /// The calling thread's own.
  NetworkNamespace() = default;
  /// The one `ip netns` named `name` (/run/netns/NAME); needs CAP_SYS_ADMIN
  /// over it. A name holds no '/' and is not "." or ".."; empty names the
  /// calling thread's own.
  static NetworkNamespace Named(std::string name) {
    NetworkNamespace where;
    where.name_ = std::move(name);
    return where;
  }
  /// The one `fd` is a descriptor of (from /proc/PID/ns/net or
  /// /run/netns/NAME, opened for reading; the caller keeps it); needs
  /// CAP_SYS_ADMIN over it. -1 names the calling thread's own.
  static NetworkNamespace AtDescriptor(int fd) {
    NetworkNamespace where;
    where.fd_ = fd;
    return where;
  }
  /// The one `options` name: Options::netns, else Options::netns_fd.
  static NetworkNamespace Of(const Options& options) {
    return options.netns.empty() ? AtDescriptor(options.netns_fd) : Named(options.netns);
  }

  /// Whether it is the calling thread's own.
  [[nodiscard]] bool own() const { return name_.empty() && fd_ == -1; }
  /// The name given to Named; empty otherwise.
  [[nodiscard]] const std::string& name() const { return name_; }
  /// The descriptor given to AtDescriptor; -1 otherwise.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace netfilter
