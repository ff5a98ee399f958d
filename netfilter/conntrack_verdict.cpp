// Verdicts that set the connection's mark: libnetfilter_queue's verdict calls
// carry no conntrack attribute, so this message is built here.

#include <arpa/inet.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "netfilter/decision.h"
#include "netfilter/internal/failure.h"
#include "netfilter/internal/nfq_calls.h"
#include "netfilter/internal/verdict_message.h"

namespace netfilter {

Decision Decision::WithConnMark(std::uint32_t mark) const& { return Decision(*this).WithConnMark(mark); }

Decision Decision::WithConnMark(std::uint32_t mark) && {
  conn_mark_ = mark;
  return std::move(*this);
}

namespace detail {
namespace {

constexpr std::size_t kAttributeHeader = NLA_HDRLEN;

/// Netlink headers, then the attributes before the payload's value: room for all of them.
constexpr std::size_t kHeadRoom = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + 3 * kAttributeHeader + 8 + 4 +
                                  2 * kAttributeHeader + 4 + kAttributeHeader;

/// Appends to a fixed buffer; the sizes above make room for everything put.
class Writer {
 public:
  void Put(const void* data, std::size_t size) {
    std::memcpy(bytes_.data() + length_, data, size);
    length_ += size;
  }
  /// An attribute header for `value_size` bytes of value that follow it.
  void Attribute(std::uint16_t type, std::size_t value_size) {
    const nlattr header{static_cast<std::uint16_t>(kAttributeHeader + value_size), type};
    Put(&header, sizeof header);
  }
  void Word(std::uint16_t type, std::uint32_t value) {
    const std::uint32_t big = htonl(value);
    Attribute(type, sizeof big);
    Put(&big, sizeof big);
  }
  [[nodiscard]] std::size_t Length() const { return length_; }
  std::uint8_t* Data() { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kHeadRoom> bytes_{};
  std::size_t length_ = 0;
};

}  // namespace

Status SendVerdictMessage(int fd, std::uint16_t queue, std::uint32_t id, const Decision& decision) {
  Writer head;
  head.Put(std::array<std::uint8_t, NLMSG_HDRLEN>{}.data(), NLMSG_HDRLEN);  // filled in last, with the length
  nfgenmsg generic{};
  generic.nfgen_family = AF_UNSPEC;
  generic.version = NFNETLINK_V0;
  generic.res_id = htons(queue);
  head.Put(&generic, sizeof generic);

  const nfqnl_msg_verdict_hdr verdict{htonl(decision.verdict()), htonl(id)};
  head.Attribute(NFQA_VERDICT_HDR, sizeof verdict);
  head.Put(&verdict, sizeof verdict);
  if (decision.mark()) {
    head.Word(NFQA_MARK, *decision.mark());
  }
  if (decision.conn_mark()) {
    head.Attribute(NFQA_CT | NLA_F_NESTED, kAttributeHeader + 4);
    head.Word(CTA_MARK, *decision.conn_mark());
  }
  const auto& payload = decision.payload();
  const std::size_t payload_size = payload ? payload->size() : 0;
  if (payload) {
    head.Attribute(NFQA_PAYLOAD, payload_size);
  }
  // Every attribute above is a multiple of four bytes long; only the payload needs padding.
  static constexpr std::array<std::uint8_t, 4> kPadding{};
  const std::size_t padding = NLA_ALIGN(payload_size) - payload_size;

  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(head.Length() + payload_size + padding);
  header.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8U) | NFQNL_MSG_VERDICT);
  header.nlmsg_flags = NLM_F_REQUEST;
  std::memcpy(head.Data(), &header, sizeof header);

  std::array<iovec, 3> parts{{{head.Data(), head.Length()},
                              {const_cast<std::uint8_t*>(payload ? payload->data() : nullptr), payload_size},  // NOLINT
                              {const_cast<std::uint8_t*>(kPadding.data()), padding}}};                         // NOLINT
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  msghdr message{};
  message.msg_name = &kernel;
  message.msg_namelen = sizeof kernel;
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  errno = 0;
  if (Calls().sendmsg(fd, &message, 0) < 0) {
    return Failure(VerdictStep(id, queue), errno);
  }
  return {};
}

}  // namespace detail
}  // namespace netfilter
