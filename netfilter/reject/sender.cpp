/*
 * Opens one raw socket per IP family inside a chosen network namespace and sends finished reject
 * replies through them. Open does its namespace-bound work in one lambda run by RunInNamespace,
 * which hands back a ready sender or a Fault through captured variables. Context then supplies the
 * hop limits read at the open and the current broadcasts for BuildReply, and Send passes the built
 * bytes to the kernel and counts the outcome.
 */
#include "netfilter/reject/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "netfilter/core/descriptors.h"
#include "netfilter/core/failure.h"
#include "netfilter/core/namespace.h"

namespace netfilter::detail {
namespace {

constexpr const char* kOpenStep = "open the sockets for reject replies";

std::string Family(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

/// Opens the raw socket of one family into `fd`, marked; -1 for an IPv6 that the namespace lacks. Gives why not.
std::optional<Fault> OpenRaw(bool ipv6, std::uint32_t mark, OwnedFd& fd) {
  const std::string what = "raw " + Family(ipv6) + " socket for reject replies";
  const int domain = ipv6 ? AF_INET6 : AF_INET;
  // IPPROTO_RAW makes the socket send only and has the kernel take the IP header from the caller's
  // bytes.
  fd = OwnedFd(AboveStandard(socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_RAW)));
  if (!fd) {
    // Saved before the strings below are built, as their allocations may change errno.
    const int code = errno;
    // Success with `fd` left empty: Send later turns the empty descriptor into an error for each
    // IPv6 reply.
    if (ipv6 && code == EAFNOSUPPORT) {
      return std::nullopt;
    }
    return Fault{"open " + what, code, code == EPERM || code == EACCES ? "needs CAP_NET_RAW" : "", {}};
  }
  // Mark 0 skips the call, so an unmarked sender doesn't need the privilege that setting a mark
  // takes.
  if (mark != 0 && setsockopt(fd.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    const int code = errno;
    return Fault{
        "set mark " + std::to_string(mark) + " on " + what, code, code == EPERM ? "needs CAP_NET_ADMIN" : "", {}};
  }
  return std::nullopt;
}

/// What the namespace gives a socket of `fd`'s that sets none of its own.
std::uint8_t DefaultHops(const OwnedFd& fd, bool ipv6) {
  int hops = 64;
  socklen_t size = sizeof hops;
  if (fd) {
    (void)getsockopt(fd.fd(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_UNICAST_HOPS : IP_TTL, &hops, &size);
  }
  // Only 1 to 255 survives the narrowing: 256 would become 0. An empty `fd` or a failed getsockopt
  // leaves the initial 64.
  return static_cast<std::uint8_t>(hops > 0 && hops <= 255 ? hops : 64);
}

// IPv4 reads just the first 4 bytes of the destination; the zeroed buffer gives an empty text if
// inet_ntop fails.
std::string AddressText(const Reply& reply) {
  char text[INET6_ADDRSTRLEN] = {};
  (void)inet_ntop(reply.ipv6 ? AF_INET6 : AF_INET, reply.destination.data(), text, sizeof text);
  return text;
}

const char* SendHint(int code) {
  switch (code) {
    case EAGAIN:
    case ENOBUFS:
      return "the socket's send buffer is full: the reply is lost";
    case EPERM:
      return "a rule on the way out dropped it";
    case EACCES:
      return "its destination is a broadcast address";
    case EAFNOSUPPORT:
      return "the network namespace has no IPv6";
    default:
      return "";
  }
}

}  // namespace

Result<ReplySender> ReplySender::Open(const NetworkNamespace& where, std::uint32_t mark) {
  if (auto unsound = UnsoundNamespace(kOpenStep, where)) {
    return unsound->ToError();
  }
  std::optional<ReplySender> opened;
  std::optional<Fault> failed;
  // A socket belongs to the namespace it is created in, so both are opened in here. Each path sets
  // either `failed` or `opened`.
  const auto open = [&] {
    OwnedFd ipv4;
    OwnedFd ipv6;
    failed = OpenRaw(false, mark, ipv4);
    // IPv6 is tried only after IPv4 succeeded, so the first fault is the one reported.
    failed = failed ? failed : OpenRaw(true, mark, ipv6);
    if (failed) {
      return;
    }
    auto broadcasts = LocalBroadcasts::Open();
    if (!broadcasts) {
      // Its failures name a step and an errno, and no hint.
      failed = Fault{broadcasts.error().step(), broadcasts.error().code(), {}, {}};
      return;
    }
    const std::uint8_t ttl = DefaultHops(ipv4, false);
    const std::uint8_t hop_limit = DefaultHops(ipv6, true);
    // The private constructor is called here, where it is accessible, and emplace merely moves the
    // result in.
    opened.emplace(ReplySender(std::move(ipv4), std::move(ipv6), ttl, hop_limit, std::move(broadcasts).value()));
  };
  if (auto outside = RunInNamespace(kOpenStep, where, open)) {
    return outside->ToError();
  }
  if (failed) {
    // The faults made in the lambda leave `where` empty; it is filled in once for all of them.
    failed->where = NamespaceName(where);
    return failed->ToError();
  }
  return *std::move(opened);
}

ReplyContext ReplySender::Context() const {
  return {.ttl = ttl_, .hop_limit = hop_limit_, .broadcasts = broadcasts_.Current()};
}

Status ReplySender::Send(const Reply& reply, std::uint32_t interface) {
  int code = 0;
  // Without an IPv6 socket no system call is made, but the reply still counts as failed.
  if (reply.ipv6 && !ipv6_) {
    code = EAFNOSUPPORT;
  } else {
    // The kernel routes by this address; the destination in the reply's own header is the same.
    sockaddr_in6 six{};
    sockaddr_in four{};
    const auto* to = reinterpret_cast<const sockaddr*>(&four);
    socklen_t size = sizeof four;
    if (reply.ipv6) {
      six.sin6_family = AF_INET6;
      std::memcpy(&six.sin6_addr, reply.destination.data(), sizeof six.sin6_addr);
      // sin6_port stays 0, since a Linux raw IPv6 socket reads it as a protocol number and refuses
      // a mismatch.
      six.sin6_scope_id = interface;
      to = reinterpret_cast<const sockaddr*>(&six);
      size = sizeof six;
    } else {
      four.sin_family = AF_INET;
      std::memcpy(&four.sin_addr, reply.destination.data(), sizeof four.sin_addr);
    }
    const int fd = reply.ipv6 ? ipv6_.fd() : ipv4_.fd();
    ssize_t sent = -1;
    // Only an interrupted call is repeated; a full buffer ends the loop at once.
    do {
      sent = sendto(fd, reply.bytes.data(), reply.bytes.size(), MSG_DONTWAIT, to, size);
    } while (sent < 0 && errno == EINTR);
    code = sent < 0 ? errno : 0;
  }
  if (code == 0) {
    counters_->sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Each finished call raises exactly one counter.
  const bool full = code == EAGAIN || code == ENOBUFS;
  (full ? counters_->lost : counters_->failed).fetch_add(1, std::memory_order_relaxed);
  return Failure("send reject reply to " + AddressText(reply), code, SendHint(code));
}

// Three separate loads: with sends running in other threads, the counts may not belong to the same
// instant.
ReplyCounts ReplySender::counts() const {
  return {.sent = counters_->sent.load(std::memory_order_relaxed),
          .lost = counters_->lost.load(std::memory_order_relaxed),
          .failed = counters_->failed.load(std::memory_order_relaxed)};
}

}  // namespace netfilter::detail
