#include "netfilter/reject/broadcasts.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "netfilter/core/failure.h"

namespace netfilter::detail {
namespace {

constexpr const char* kWatchStep = "watch the network namespace's addresses";
constexpr const char* kReadStep = "read the network namespace's addresses";

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

constexpr std::size_t Aligned(std::size_t length) { return (length + 3U) & ~std::size_t{3}; }

/// One RTM_NEWADDR message's payload: the ifaddrmsg, then its attributes.
void ReadAddress(std::span<const std::uint8_t> payload, std::vector<std::uint32_t>& into) {
  if (payload.size() < sizeof(ifaddrmsg)) {
    return;
  }
  ifaddrmsg header{};
  std::memcpy(&header, payload.data(), sizeof header);
  if (header.ifa_family != AF_INET) {
    return;
  }
  std::optional<std::uint32_t> local;
  std::optional<std::uint32_t> address;
  for (std::size_t at = Aligned(sizeof header); at + sizeof(rtattr) <= payload.size();) {
    const std::size_t length = Read16(payload, at);
    const std::uint16_t type = Read16(payload, at + 2);
    if (length < sizeof(rtattr) || length > payload.size() - at) {
      return;
    }
    if (length == sizeof(rtattr) + 4) {
      const std::uint32_t value = Read32(payload, at + sizeof(rtattr));
      if (type == IFA_BROADCAST) {
        into.push_back(value);
      } else if (type == IFA_LOCAL) {
        local = value;
      } else if (type == IFA_ADDRESS) {
        address = value;
      }
    }
    at += Aligned(length);
  }
  // IFA_ADDRESS is the peer's on a point-to-point link; IFA_LOCAL is ours.
  const std::optional<std::uint32_t> own = local ? local : address;
  if (own && header.ifa_prefixlen < 31) {
    const std::uint32_t host = ~std::uint32_t{0} >> header.ifa_prefixlen;
    into.push_back(*own | htonl(host));
  }
}

/// Reads the addresses anew on a socket of its own, so that no announcement mixes with the dump.
Result<std::vector<std::uint32_t>> Dump() {
  const OwnedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    return Failure(kReadStep, errno);
  }
  // The kernel answers a dump at once; this only bounds a wait that should never come.
  const timeval patience{.tv_sec = 1, .tv_usec = 0};
  (void)setsockopt(fd.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  struct {
    nlmsghdr header;
    ifaddrmsg request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = RTM_GETADDR;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.ifa_family = AF_INET;
  if (send(fd.fd(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    return Failure(kReadStep, errno);
  }
  std::vector<std::uint32_t> addresses;
  // The kernel fills a dump's datagrams up to a page or 32 KiB; a larger buffer is never cut.
  std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
  for (;;) {
    const ssize_t got = recv(fd.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return Failure(kReadStep, got < 0 ? errno : EPROTO);
    }
    const std::optional<int> end = ReadAddressDump(std::span(buffer).first(static_cast<std::size_t>(got)), addresses);
    if (end) {
      if (*end != 0) {
        return Failure(kReadStep, *end);
      }
      std::sort(addresses.begin(), addresses.end());
      addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
      return addresses;
    }
  }
}

}  // namespace

std::optional<int> ReadAddressDump(std::span<const std::uint8_t> messages, std::vector<std::uint32_t>& into) {
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= messages.size();) {
    nlmsghdr header{};
    std::memcpy(&header, messages.data() + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > messages.size() - at) {
      return EPROTO;
    }
    const std::span<const std::uint8_t> payload =
        messages.subspan(at + sizeof header, header.nlmsg_len - sizeof header);
    if (header.nlmsg_type == NLMSG_DONE) {
      return 0;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      std::int32_t code = EPROTO;
      if (payload.size() >= sizeof code) {
        std::memcpy(&code, payload.data(), sizeof code);
      }
      return code < 0 ? -code : EPROTO;
    }
    if (header.nlmsg_type == RTM_NEWADDR) {
      ReadAddress(payload, into);
    }
    at += Aligned(header.nlmsg_len);
  }
  return std::nullopt;
}

Result<LocalBroadcasts> LocalBroadcasts::Open() {
  // Subscribed before the first dump, so that no change falls between them.
  OwnedFd watch(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!watch) {
    return Failure(kWatchStep, errno);
  }
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(watch.fd(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    return Failure(kWatchStep, errno);
  }
  auto addresses = Dump();
  if (!addresses) {
    return std::move(addresses).error();
  }
  auto state = std::make_unique<State>();
  state->addresses = std::make_shared<const std::vector<std::uint32_t>>(std::move(addresses).value());
  return LocalBroadcasts(std::move(watch), std::move(state));
}

std::shared_ptr<const std::vector<std::uint32_t>> LocalBroadcasts::Current() const {
  const std::lock_guard guard(state_->lock);
  // Any announcement, or one lost to a full buffer (ENOBUFS), means a change: what it says is read by the dump.
  // Bounded, so that another program's storm of changes cannot hold a verdict here.
  std::array<std::uint8_t, 64> discard{};
  for (int taken = 0; taken < 256; ++taken) {
    const ssize_t got = recv(watch_.fd(), discard.data(), discard.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got >= 0 || errno == ENOBUFS) {
      state_->stale = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  if (state_->stale) {
    if (auto addresses = Dump()) {
      state_->addresses = std::make_shared<const std::vector<std::uint32_t>>(std::move(addresses).value());
      state_->stale = false;
    }
  }
  return state_->addresses;
}

}  // namespace netfilter::detail
