#pragma once

// The one seam between the library and libnetfilter_queue: every call the
// library makes to it, and the receive and send on a queue's socket, go through the
// table in force. The daemon runs on kRealCalls; tests put their own table in
// force with CallsOverride, so that set-up, dispatch and teardown can be
// checked without a kernel queue.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace netfilter::detail {

/// The calls, named after the C functions. Each must leave errno as the
/// call it stands for would: the set-up steps judge errno.
struct NfqCalls {
  nfq_handle* (*open)();
  int (*close)(nfq_handle* h);
  int (*unbind_pf)(nfq_handle* h, std::uint16_t family);
  int (*bind_pf)(nfq_handle* h, std::uint16_t family);
  nfq_q_handle* (*create_queue)(nfq_handle* h, std::uint16_t queue, nfq_callback* callback, void* data);
  int (*destroy_queue)(nfq_q_handle* qh);
  int (*set_queue_maxlen)(nfq_q_handle* qh, std::uint32_t length);
  int (*set_mode)(nfq_q_handle* qh, std::uint8_t mode, std::uint32_t range);
  int (*set_queue_flags)(nfq_q_handle* qh, std::uint32_t mask, std::uint32_t flags);
  int (*fd)(nfq_handle* h);
  int (*handle_packet)(nfq_handle* h, char* buffer, int length);
  int (*set_verdict)(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t length,
                     const unsigned char* buffer);
  ssize_t (*recvfrom)(int fd, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* from_size);
  /// The send of the library's own verdict messages: several in one datagram,
  /// and those that carry what libnetfilter_queue's calls cannot (a connection mark).
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  /// The send of a queue's message to its own socket, which keeps the socket
  /// readable while the queue holds something back for a later receive.
  ssize_t (*sendto)(int fd, const void* buffer, std::size_t size, int flags, const sockaddr* to, socklen_t to_size);
  /// Where the socket is bound: its netlink port, which tells its own messages from others'.
  int (*getsockname)(int fd, sockaddr* address, socklen_t* size);
  /// The clock that times how long verdicts are held back.
  std::chrono::steady_clock::time_point (*now)();
};

/// libnetfilter_queue itself, the system's recvfrom and sendmsg, and the steady clock.
extern const NfqCalls kRealCalls;

/// The table in force; only CallsOverride changes it.
extern std::atomic<const NfqCalls*> active_calls;

/// The table every call site uses: one load, no lock.
inline const NfqCalls& Calls() { return *active_calls.load(std::memory_order_acquire); }

/// Puts `calls` in force for its lifetime, then the table that was before.
/// Made and ended while no library thread runs; `calls` outlives it.
class CallsOverride {
 public:
  explicit CallsOverride(const NfqCalls& calls) : previous_(active_calls.exchange(&calls)) {}
  CallsOverride(const CallsOverride&) = delete;
  CallsOverride& operator=(const CallsOverride&) = delete;
  CallsOverride(CallsOverride&&) = delete;
  CallsOverride& operator=(CallsOverride&&) = delete;
  ~CallsOverride() { active_calls.store(previous_); }

 private:
  const NfqCalls* previous_;
};

}  // namespace netfilter::detail
