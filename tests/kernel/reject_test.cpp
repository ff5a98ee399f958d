// Rejects on the real kernel: a Queue that AllowRejects let reject receives
// a connection's first packet and gives it Decision::Reject, which sends
// the reply built from it and drops it; the peer's stack must take the reply as the
// kernel's own REJECT: a TCP connect fails with ECONNREFUSED after its one
// SYN, a connected UDP sender's next call fails. For IPv4 and IPv6, on the
// INPUT hook (loopback, with a listener on the port, so that the refusal is
// not the kernel's own) and on the OUTPUT hook (a peer behind a veth, with
// rp_filter strict, so that the reply comes from an address that is not
// ours). The replies carry the sender's mark, which the rules let pass
// ahead of the queue's rule. Also: the sender refuses to open without
// CAP_NET_RAW, saying so; a full socket buffer loses replies without
// waiting; opened in another namespace, it sends from there; the broadcast
// watch follows address changes.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "netfilter/decision.h"
#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "netfilter/reject/broadcasts.h"
#include "netfilter/reject/reply.h"
#include "netfilter/reject/sender.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/subprocess.h"

namespace {

using netfilter::Packet;
using netfilter::Queue;
using netfilter::RejectWith;
using netfilter::detail::BuildReply;
using netfilter::detail::ReplySender;
using pulltest::kArrival;
using pulltest::kPort;
using std::chrono::milliseconds;

constexpr std::uint32_t kMark = 42;

/// An IPv4 or IPv6 socket address.
struct Endpoint {
  bool ipv6 = false;
  std::string address;

  [[nodiscard]] sockaddr_storage Socket(std::uint16_t port) const {
    sockaddr_storage storage{};
    if (ipv6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &six->sin6_addr), 1) << address;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&storage);
      four->sin_family = AF_INET;
      four->sin_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &four->sin_addr), 1) << address;
    }
    return storage;
  }
  [[nodiscard]] socklen_t Length() const { return ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
};

/// A socket closed when destroyed.
class Socket {
 public:
  Socket(bool ipv6, int type) : fd_(socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

/// A socket of `type` bound to `at`:`kPort`, listening if it is a stream.
void Listen(const Socket& socket, const Endpoint& at, int type) {
  const int yes = 1;
  (void)setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_storage address = at.Socket(kPort);
  ASSERT_EQ(bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), at.Length()), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    ASSERT_EQ(listen(socket.fd(), 8), 0) << std::strerror(errno);
  }
}

/// Waits until `socket` reports `events` (or an error), for `limit` at most; gives what it reported.
short AwaitEvents(const Socket& socket, short events, milliseconds limit = kArrival) {
  pollfd watched{socket.fd(), events, 0};
  return poll(&watched, 1, static_cast<int>(limit.count())) == 1 ? watched.revents : 0;
}

const char* Tables(bool ipv6) { return ipv6 ? "ip6tables" : "iptables"; }

/// Packets that the mark's ACCEPT rule of `chain` let pass, as iptables-save counts them.
std::uint64_t Marked(bool ipv6, const std::string& chain) {
  const testsupport::Outcome saved = testsupport::Run({ipv6 ? "ip6tables-save" : "iptables-save", "-c"});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  std::istringstream lines(saved.out);
  for (std::string line; std::getline(lines, line);) {
    // [packets:bytes] -A CHAIN -m mark --mark 0x2a -j ACCEPT
    if (line.find("-A " + chain + " ") != std::string::npos && line.find("--mark 0x2a") != std::string::npos) {
      return std::stoull(line.substr(1));
    }
  }
  ADD_FAILURE() << "no mark rule in " << chain << ":\n" << saved.out;
  return 0;
}

struct RejectCase {
  const char* name;
  bool ipv6;
  bool tcp;
  /// INPUT or OUTPUT.
  const char* chain;
  RejectWith with;
  /// What the peer's call fails with.
  int want;
  /// The peer asks for every ICMP error (IP_RECVERR): host unreachable is
  /// a soft error, which a UDP socket otherwise leaves unreported.
  bool all_errors = false;
};

void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.name; }

class RejectTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<RejectCase> {
 protected:
  void SetUpInNamespace() override {
    // A peer behind a veth for the OUTPUT hook: its address routes out, and
    // the reply comes in from it. The other end stays here, with no
    // address, so that nothing answers in its place.
    testsupport::MustRun({"ip", "link", "add", "rj0", "type", "veth", "peer", "name", "rj1"});
    testsupport::MustRun({"ip", "link", "set", "rj0", "up"});
    testsupport::MustRun({"ip", "link", "set", "rj1", "up"});
    testsupport::MustRun({"ip", "address", "add", "10.77.0.1/24", "dev", "rj0"});
    testsupport::MustRun({"ip", "address", "add", "fd77::1/64", "dev", "rj0", "nodad"});
    for (const char* where : {"all", "default", "lo", "rj0"}) {
      testsupport::MustRun({"sysctl", "-qw", std::string("net.ipv4.conf.") + where + ".rp_filter=1"});
    }
  }
};

TEST_P(RejectTest, RefusesThePeerAtOnce) {
  const RejectCase& c = GetParam();
  const bool input = std::string(c.chain) == "INPUT";
  const int type = c.tcp ? SOCK_STREAM : SOCK_DGRAM;
  const Endpoint server{c.ipv6, input ? (c.ipv6 ? "::1" : "127.0.0.1") : (c.ipv6 ? "fd77::2" : "10.77.0.2")};
  const std::string protocol = c.tcp ? "tcp" : "udp";
  testsupport::MustRun({Tables(c.ipv6), "-A", c.chain, "-m", "mark", "--mark", std::to_string(kMark), "-j", "ACCEPT"});
  testsupport::MustRun({Tables(c.ipv6), "-A", c.chain, "-p", protocol, "--dport", std::to_string(kPort), "-j",
                        "NFQUEUE", "--queue-num", "0"});
  const Socket listener(c.ipv6, type);
  if (input) {
    Listen(listener, server, type);
  }
  Queue queue = pulltest::MustOpen(0);
  const auto allowed = queue.AllowRejects(kMark);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().text();

  const Socket client(c.ipv6, type | SOCK_NONBLOCK);
  if (c.all_errors) {
    const int yes = 1;
    ASSERT_EQ(setsockopt(client.fd(), c.ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, c.ipv6 ? IPV6_RECVERR : IP_RECVERR, &yes,
                         sizeof yes),
              0);
  }
  const sockaddr_storage to = server.Socket(kPort);
  const int connected = connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), server.Length());
  const std::vector<std::uint8_t> datagram = pulltest::Datagram(1);
  if (c.tcp) {
    ASSERT_TRUE(connected == -1 && errno == EINPROGRESS) << std::strerror(errno);
  } else {
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    ASSERT_EQ(send(client.fd(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  std::optional<Packet> packet = pulltest::ReceiveWithin(queue);
  ASSERT_TRUE(packet.has_value()) << "the first packet was not queued";
  const auto rejected = packet->Give(netfilter::Decision::Reject(c.with));
  ASSERT_TRUE(rejected.has_value()) << rejected.error().text();

  if (c.tcp) {
    // Refused before the SYN's first retransmission, a second from now.
    EXPECT_NE(AwaitEvents(client, POLLOUT) & (POLLOUT | POLLERR), 0) << "the connect did not end";
    int error = 0;
    socklen_t size = sizeof error;
    ASSERT_EQ(getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size), 0);
    EXPECT_EQ(error, c.want) << std::strerror(error);
  } else {
    EXPECT_NE(AwaitEvents(client, POLLERR) & POLLERR, 0) << "no error came back";
    EXPECT_EQ(send(client.fd(), datagram.data(), datagram.size(), 0), -1);
    EXPECT_EQ(errno, c.want) << std::strerror(errno);
  }
  EXPECT_FALSE(pulltest::ReceiveWithin(queue, pulltest::kAbsence).has_value()) << "the peer tried again";
  EXPECT_GE(Marked(c.ipv6, c.chain), 1U) << "the reply did not carry the mark";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RejectTest,
    ::testing::Values(
        RejectCase{"TcpIpv4Input", false, true, "INPUT", RejectWith::kTcpReset, ECONNREFUSED},
        RejectCase{"TcpIpv6Input", true, true, "INPUT", RejectWith::kTcpReset, ECONNREFUSED},
        RejectCase{"TcpIpv4Output", false, true, "OUTPUT", RejectWith::kTcpReset, ECONNREFUSED},
        RejectCase{"TcpIpv6Output", true, true, "OUTPUT", RejectWith::kTcpReset, ECONNREFUSED},
        RejectCase{"UdpIpv4Input", false, false, "INPUT", RejectWith::kPortUnreachable, ECONNREFUSED},
        RejectCase{"UdpIpv6Input", true, false, "INPUT", RejectWith::kPortUnreachable, ECONNREFUSED},
        RejectCase{"UdpIpv4Output", false, false, "OUTPUT", RejectWith::kPortUnreachable, ECONNREFUSED},
        RejectCase{"UdpIpv6Output", true, false, "OUTPUT", RejectWith::kPortUnreachable, ECONNREFUSED},
        // The other codes, as the peer's stack reads them.
        RejectCase{"UdpIpv4HostUnreachable", false, false, "INPUT", RejectWith::kHostUnreachable, EHOSTUNREACH, true},
        RejectCase{"UdpIpv6HostUnreachable", true, false, "INPUT", RejectWith::kHostUnreachable, EHOSTUNREACH, true},
        RejectCase{"UdpIpv4AdminProhibited", false, false, "INPUT", RejectWith::kAdminProhibited, EHOSTUNREACH},
        RejectCase{"UdpIpv6AdminProhibited", true, false, "INPUT", RejectWith::kAdminProhibited, EACCES},
        RejectCase{"TcpIpv4PortUnreachable", false, true, "INPUT", RejectWith::kPortUnreachable, ECONNREFUSED}),
    [](const ::testing::TestParamInfo<RejectCase>& row) { return std::string(row.param.name); });

class RejectSenderTest : public testsupport::NetnsTest {};

// Without CAP_NET_RAW (CAP_NET_ADMIN kept, as a queue's process has it) AllowRejects fails and says what it
// needs.
TEST_F(RejectSenderTest, NeedsCapNetRaw) {
  const std::string said = pulltest::InChild([] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
      return std::string("capget: ") + std::strerror(errno);
    }
    data[CAP_NET_RAW / 32].effective &= ~(1U << (CAP_NET_RAW % 32));
    data[CAP_NET_RAW / 32].permitted &= ~(1U << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &header, data) != 0) {
      return std::string("capset: ") + std::strerror(errno);
    }
    auto queue = Queue::Open(0);
    if (!queue.has_value()) {
      return queue.error().text();
    }
    const auto allowed = queue->AllowRejects(kMark);
    return allowed.has_value() ? std::string("allowed") : allowed.error().text();
  });
  EXPECT_NE(said.find("open raw IPv4 socket for reject replies: "), std::string::npos) << said;
  EXPECT_NE(said.find("(needs CAP_NET_RAW)"), std::string::npos) << said;
}

// Replies that find the socket's buffer full are lost and counted, and the
// send returns at once: here an OUTPUT rule holds every reply in a queue
// that nobody answers, where each keeps its share of the buffer.
TEST_F(RejectSenderTest, AFullBufferLosesRepliesWithoutWaiting) {
  netfilter::Options deep;
  deep.queue_length = 100000;
  const Queue holds = pulltest::MustOpen(1, deep);
  testsupport::MustRun(
      {"iptables", "-A", "OUTPUT", "-m", "mark", "--mark", std::to_string(kMark), "-j", "NFQUEUE", "--queue-num", "1"});
  auto sender = ReplySender::Open({}, kMark);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  // A datagram from 127.0.0.2 to 127.0.0.1, port 9000.
  const std::vector<std::uint8_t> datagram = {0x45, 0, 0,   28, 0, 0, 0x40, 0,    64,   17,   0, 0, 127, 0,
                                              0,    2, 127, 0,  0, 1, 0x9C, 0x40, 0x23, 0x28, 0, 8, 0,   0};
  const auto reply = BuildReply(datagram, RejectWith::kPortUnreachable, sender->Context());
  ASSERT_TRUE(reply.has_value());
  constexpr int kReplies = 20000;
  std::optional<netfilter::Error> lost;
  for (int i = 0; i < kReplies; ++i) {
    const auto sent = sender->Send(*reply);
    if (!sent.has_value() && !lost) {
      lost = sent.error();
    }
  }
  const auto counts = sender->counts();
  EXPECT_EQ(counts.sent + counts.lost, std::uint64_t{kReplies});
  EXPECT_EQ(counts.failed, 0U);
  EXPECT_GT(counts.lost, 0U) << "the buffer never filled";
  EXPECT_GT(counts.sent, 0U);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->code(), EAGAIN);
  EXPECT_EQ(lost->text(), "send reject reply to 127.0.0.2: " + netfilter::ErrnoText(EAGAIN) +
                              " (the socket's send buffer is full: the reply is lost)");
}

// Opened in another namespace, the sender's sockets are there: they take
// its TTL and hop limit and its broadcasts, not this one's; a namespace that
// is not there is named in the error.
TEST_F(RejectSenderTest, OpensInTheNamespaceItIsGiven) {
  const std::string name = "nfqreject-" + std::to_string(getpid());
  testsupport::MustRun({"ip", "netns", "add", name});
  struct Remove {
    std::string name;
    ~Remove() { (void)testsupport::Run({"ip", "netns", "delete", name}); }
  } const remove{name};
  testsupport::MustRun({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv4.ip_default_ttl=99"});
  testsupport::MustRun({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.all.hop_limit=77"});
  testsupport::MustRun({"ip", "-n", name, "link", "add", "rj0", "type", "veth", "peer", "name", "rj1"});
  testsupport::MustRun({"ip", "-n", name, "address", "add", "10.66.0.1/24", "dev", "rj0"});
  auto sender = ReplySender::Open(netfilter::NetworkNamespace::Named(name), kMark);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  const auto context = sender->Context();
  EXPECT_EQ(context.ttl, 99);
  EXPECT_EQ(context.hop_limit, 77);
  ASSERT_NE(context.broadcasts, nullptr);
  EXPECT_EQ(context.broadcasts->size(), 1U) << "its loopback is down: 10.66.0.255 alone";
  auto here = ReplySender::Open({}, kMark);
  ASSERT_TRUE(here.has_value()) << here.error().text();
  EXPECT_EQ(here->Context().ttl, 64);

  const std::string missing = name + "-none";
  const auto none = ReplySender::Open(netfilter::NetworkNamespace::Named(missing), kMark);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "open the sockets for reject replies in network namespace " + missing + ": " +
                                     netfilter::ErrnoText(ENOENT) + " (no /run/netns/" + missing + ")");
}

std::string Dotted(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  const in_addr raw{.s_addr = address};
  return inet_ntop(AF_INET, &raw, text, sizeof text);
}

std::vector<std::string> Broadcasts(const netfilter::detail::LocalBroadcasts& watch) {
  std::vector<std::string> texts;
  for (const std::uint32_t address : *watch.Current()) {
    texts.push_back(Dotted(address));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The directed broadcasts follow the namespace's addresses as they change.
TEST_F(RejectSenderTest, BroadcastsFollowAddressChanges) {
  auto watch = netfilter::detail::LocalBroadcasts::Open();
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  EXPECT_EQ(Broadcasts(*watch), std::vector<std::string>{"127.255.255.255"});
  testsupport::MustRun({"ip", "link", "add", "rj0", "type", "veth", "peer", "name", "rj1"});
  testsupport::MustRun({"ip", "address", "add", "10.44.0.1/24", "dev", "rj0"});
  testsupport::MustRun({"ip", "address", "add", "10.55.0.1/16", "broadcast", "10.55.7.255", "dev", "rj1"});
  EXPECT_EQ(Broadcasts(*watch),
            (std::vector<std::string>{"10.44.0.255", "10.55.255.255", "10.55.7.255", "127.255.255.255"}));
  testsupport::MustRun({"ip", "address", "delete", "10.44.0.1/24", "dev", "rj0"});
  EXPECT_EQ(Broadcasts(*watch), (std::vector<std::string>{"10.55.255.255", "10.55.7.255", "127.255.255.255"}));
}

}  // namespace
