// What the reject's broadcast watch reads of an rtnetlink address dump: each
// address's directed broadcast, as the kernel routes them, and nothing read
// past a message or an attribute that overruns its bytes.

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "netfilter/reject/broadcasts.h"
#include "tests/support/bytes.h"

namespace {

using netfilter::detail::ReadAddressDump;
using Bytes = std::vector<std::uint8_t>;

using testsupport::Cat;

template <typename Value>
Bytes Raw(const Value& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

Bytes Padded(Bytes bytes) {
  bytes.resize((bytes.size() + 3) & ~std::size_t{3});
  return bytes;
}

/// An attribute with the length it claims (by default its own).
Bytes Attr(std::uint16_t type, const Bytes& value, std::optional<std::uint16_t> length = std::nullopt) {
  const rtattr header{.rta_len = length.value_or(static_cast<std::uint16_t>(sizeof(rtattr) + value.size())),
                      .rta_type = type};
  return Padded(Cat({Raw(header), value}));
}

Bytes Address(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return Raw(address.s_addr);
}

/// A netlink message of `type` with the length it claims (by default its own).
Bytes Message(std::uint16_t type, const Bytes& payload, std::optional<std::uint32_t> length = std::nullopt) {
  const nlmsghdr header{.nlmsg_len = length.value_or(static_cast<std::uint32_t>(sizeof(nlmsghdr) + payload.size())),
                        .nlmsg_type = type,
                        .nlmsg_flags = NLM_F_MULTI,
                        .nlmsg_seq = 1,
                        .nlmsg_pid = 0};
  return Padded(Cat({Raw(header), payload}));
}

Bytes NewAddress(std::uint8_t prefix, const Bytes& attributes, std::uint8_t family = AF_INET) {
  const ifaddrmsg header{.ifa_family = family, .ifa_prefixlen = prefix, .ifa_flags = 0, .ifa_scope = 0, .ifa_index = 2};
  return Message(RTM_NEWADDR, Cat({Raw(header), attributes}));
}

const Bytes kDone = Message(NLMSG_DONE, Raw(std::int32_t{0}));

std::set<std::string> Dotted(const std::vector<std::uint32_t>& addresses) {
  std::set<std::string> texts;
  for (const std::uint32_t address : addresses) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr raw{.s_addr = address};
    texts.insert(inet_ntop(AF_INET, &raw, text, sizeof text));
  }
  return texts;
}

struct DumpCase {
  const char* name;
  Bytes bytes;
  std::set<std::string> want;
  std::optional<int> want_end;
};

TEST(RejectBroadcastsTest, ReadsEachAddresssDirectedBroadcast) {
  const Bytes lan = NewAddress(24, Cat({Attr(IFA_ADDRESS, Address("10.1.2.3")), Attr(IFA_LOCAL, Address("10.1.2.3")),
                                        Attr(IFA_BROADCAST, Address("10.1.2.255"))}));
  const std::vector<DumpCase> cases = {
      {"a /24 with its broadcast", Cat({lan, kDone}), {"10.1.2.255"}, 0},
      {"a broadcast set apart from the subnet's",
       Cat({NewAddress(16, Cat({Attr(IFA_LOCAL, Address("172.16.5.1")), Attr(IFA_BROADCAST, Address("172.16.5.255"))})),
            kDone}),
       {"172.16.255.255", "172.16.5.255"},
       0},
      {"IFA_ADDRESS alone",
       Cat({NewAddress(8, Attr(IFA_ADDRESS, Address("127.0.0.1"))), kDone}),
       {"127.255.255.255"},
       0},
      // On a point-to-point link IFA_ADDRESS is the peer's.
      {"point to point: IFA_LOCAL is ours",
       Cat({NewAddress(24, Cat({Attr(IFA_ADDRESS, Address("10.9.9.1")), Attr(IFA_LOCAL, Address("10.0.0.1"))})),
            kDone}),
       {"10.0.0.255"},
       0},
      {"a /31 has none", Cat({NewAddress(31, Attr(IFA_LOCAL, Address("10.0.0.0"))), kDone}), {}, 0},
      {"a /32 has none", Cat({NewAddress(32, Attr(IFA_LOCAL, Address("10.0.0.7"))), kDone}), {}, 0},
      {"IPv6 addresses are not looked at", Cat({NewAddress(64, Attr(IFA_ADDRESS, Bytes(16)), AF_INET6), kDone}), {}, 0},
      {"an address of the wrong size is left out",
       Cat({NewAddress(24, Attr(IFA_BROADCAST, Bytes{10, 1, 2})), kDone}),
       {},
       0},
      {"an attribute past its message ends that message",
       Cat({NewAddress(24, Attr(IFA_LOCAL, Address("10.3.0.1"), 40)), lan, kDone}),
       {"10.1.2.255"},
       0},
      {"several datagrams: more to come", lan, {"10.1.2.255"}, std::nullopt},
      {"a message past the bytes", Message(RTM_NEWADDR, Bytes(20), 400), {}, EPROTO},
      {"a message shorter than its header", Message(RTM_NEWADDR, {}, 8), {}, EPROTO},
      {"an error", Message(NLMSG_ERROR, Raw(std::int32_t{-EPERM})), {}, EPERM},
      {"a cut error", Message(NLMSG_ERROR, Bytes(2)), {}, EPROTO},
  };
  for (const DumpCase& c : cases) {
    std::vector<std::uint32_t> got;
    EXPECT_EQ(ReadAddressDump(c.bytes, got), c.want_end) << c.name;
    EXPECT_EQ(Dotted(got), c.want) << c.name;
  }
}

}  // namespace
