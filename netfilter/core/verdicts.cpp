/*
 * Encodes packet verdicts as netlink messages and sends them to the kernel in one datagram. Hold
 * collects verdicts until the batcher is full; Send then sorts them by id, merges runs where
 * allowed and writes their headers back to back into wire_. The optional lone verdicts go around
 * that block as pieces of their own, so their payloads are gathered by sendmsg and not copied
 * here. The buffers belong to the batcher and are overwritten by the next Send.
 */
#include "netfilter/core/verdicts.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netfilter/core/nfq_calls.h"

namespace netfilter::detail {
namespace {

// Copies with memcpy, so the position need not be aligned for T, and gives the position just after
// the value.
template <typename T>
char* Put(char* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

// The length field counts the attribute's header and value but not the padding: a 5-byte payload
// is recorded as 9, though it takes up 12 bytes.
char* PutAttributeHeader(char* at, std::uint16_t type, std::size_t length) {
  const nfattr header{static_cast<std::uint16_t>(NFA_LENGTH(length)), type};
  return Put(at, header);
}

/// Whether `b` may join `a`'s batch message, which carries no connection mark.
bool SameDecision(const VerdictMessage& a, const VerdictMessage& b) {
  // The marks are compared as optionals, so no mark and a mark of 0 are different decisions.
  return a.verdict == b.verdict && a.mark == b.mark && !a.conn_mark && !b.conn_mark;
}

constexpr std::array<char, 4> kPadding{};

}  // namespace

// The call that fills the 64th place gives true; Send must then come before the next Hold, which
// has no room left to write to.
bool VerdictBatcher::Hold(const VerdictMessage& message) {
  held_[count_++] = message;
  return count_ == kMostHeld;
}

std::size_t VerdictBatcher::WriteHeader(char* out, std::uint16_t queue, const VerdictMessage& message) {
  const std::size_t payload = message.payload.size();
  // A plain verdict takes 16 + 4 + 12 = 32 bytes, and a mark makes it 40. This sum must match what
  // is written below, since the message length is derived from it.
  const std::size_t header = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + NFA_SPACE(sizeof(nfqnl_msg_verdict_hdr)) +
                             (message.mark ? NFA_SPACE(sizeof(std::uint32_t)) : 0) +
                             (message.conn_mark ? NFA_LENGTH(0) + NFA_SPACE(sizeof(std::uint32_t)) : 0) +
                             (payload > 0 ? NFA_LENGTH(0) : 0);
  nlmsghdr netlink{};
  // The length covers the payload and padding that Send adds as separate pieces. With 5 payload
  // bytes and no marks it is 36 + 8 = 44, while this function writes and returns 36.
  netlink.nlmsg_len = static_cast<std::uint32_t>(header + NFA_ALIGN(payload));
  const auto type = message.batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT;
  netlink.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
  // Without NLM_F_REQUEST the kernel skips the message.
  netlink.nlmsg_flags = NLM_F_REQUEST;
  char* at = Put(out, netlink);
  nfgenmsg generic{};
  generic.nfgen_family = AF_UNSPEC;
  generic.version = NFNETLINK_V0;
  generic.res_id = htons(queue);
  at = Put(at, generic);
  at = PutAttributeHeader(at, NFQA_VERDICT_HDR, sizeof(nfqnl_msg_verdict_hdr));
  // Values inside the queue's attributes travel in network byte order, unlike the netlink header's
  // own fields.
  const nfqnl_msg_verdict_hdr verdict{htonl(message.verdict), htonl(message.id)};
  at = Put(at, verdict);
  if (message.mark) {
    at = PutAttributeHeader(at, NFQA_MARK, sizeof(std::uint32_t));
    at = Put(at, htonl(*message.mark));
  }
  if (message.conn_mark) {
    // The kernel reads the connection's attributes nested, as conntrack's own messages carry them.
    at = PutAttributeHeader(at, NFQA_CT | NLA_F_NESTED, NFA_SPACE(sizeof(std::uint32_t)));
    at = PutAttributeHeader(at, CTA_MARK, sizeof(std::uint32_t));
    at = Put(at, htonl(*message.conn_mark));
  }
  if (payload > 0) {
    at = PutAttributeHeader(at, NFQA_PAYLOAD, payload);
  }
  return static_cast<std::size_t>(at - out);
}

void VerdictBatcher::Sort() {
  // Ids wrap: order them by their distance from the first held, which spans far less than half the range.
  const std::uint32_t base = held_[0].id;
  // With base 0xFFFFFFFE, id 1 is at distance 3 and sorts after it, while 0xFFFFFFFD is at -1 and
  // sorts before it.
  const auto before = [base](const VerdictMessage& a, const VerdictMessage& b) {
    return static_cast<std::int32_t>(a.id - base) < static_cast<std::int32_t>(b.id - base);
  };
  auto* const end = held_.begin() + static_cast<std::ptrdiff_t>(count_);
  if (!std::is_sorted(held_.begin(), end, before)) {
    std::sort(held_.begin(), end, before);
  }
}

int VerdictBatcher::Send(int fd, std::uint16_t queue, bool runs, const VerdictMessage* first,
                         const VerdictMessage* last) {
  // At most three pieces for each lone verdict (header, payload, padding) and one for all the held
  // ones.
  std::array<iovec, 7> pieces{};
  std::size_t used = 0;
  const auto add = [&](const void* data, std::size_t size) {
    if (size > 0) {
      pieces[used++] = {const_cast<void*>(data), size};  // NOLINT: sendmsg only reads them
    }
  };
  const auto lone = [&](const VerdictMessage& message, char* header) {
    add(header, WriteHeader(header, queue, message));
    add(message.payload.data(), message.payload.size());
    add(kPadding.data(), NFA_ALIGN(message.payload.size()) - message.payload.size());
  };
  // A lone verdict goes first: a batch message among the held ones must not answer its packet.
  if (first != nullptr) {
    lone(*first, first_header_.data());
  }
  std::size_t written = 0;
  if (count_ > 0) {
    Sort();
    for (std::size_t i = 0; i < count_;) {
      std::size_t end = i + 1;
      // Ids 5, 6, 7 and 9 with one decision give a batch message for 7 and a single one for 9. The
      // addition wraps, so 0 follows 0xFFFFFFFF.
      while (runs && end < count_ && held_[end].id == held_[end - 1].id + 1 && SameDecision(held_[end], held_[i])) {
        ++end;
      }
      // The run's last id stands for all of it, as a batch message answers every packet up to its
      // id.
      VerdictMessage message = held_[end - 1];
      message.batch = end - i > 1;
      written += WriteHeader(wire_.data() + written, queue, message);
      i = message.batch ? end : i + 1;
    }
    add(wire_.data(), written);
  }
  if (last != nullptr) {
    lone(*last, last_header_.data());
  }
  // Emptied before the send, so a failure does not leave verdicts behind; a retry still has their
  // bytes in wire_.
  count_ = 0;
  if (used == 0) {
    return 0;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  msghdr datagram{};
  datagram.msg_name = &kernel;
  datagram.msg_namelen = sizeof kernel;
  datagram.msg_iov = pieces.data();
  datagram.msg_iovlen = used;
  for (;;) {
    // Cleared so that a failure which sets no errno is reported as EIO, not as an old error or as
    // success.
    errno = 0;
    if (Calls().sendmsg(fd, &datagram, 0) >= 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno != 0 ? errno : EIO;
    }
  }
}

}  // namespace netfilter::detail
