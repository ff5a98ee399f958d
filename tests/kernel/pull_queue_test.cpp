// The pull queue on the real kernel, from its consumer's side: what the
// metadata says about a packet, how a failed open or receive reads, receives
// that do not wait, batches in and out, several queues behind one
// --queue-balance rule.

#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <tins/udp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/core/nfq_calls.h"
#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/row_name.h"

// Counts the verdict messages the library sends, per kind, and forwards
// them: a table behind the library's seam, in force for the whole binary.
namespace sent {
// Atomic because some cases give verdicts from several threads at once. Nothing resets the
// counters, so a case reads them before and after its own verdicts and compares the difference.
std::atomic<int> single{0};
std::atomic<int> batch{0};
/// The sends that carried verdicts.
std::atomic<int> sends{0};

using netfilter::detail::kRealCalls;

// A netfilter netlink type holds the subsystem in its high byte and the message kind in its low
// byte. With the queue subsystem at 3, type 0x0301 adds to `single` and 0x0303 to `batch`, while a
// configuration message, 0x0302, adds to neither.
void Count(std::uint16_t type) {
  const auto kind = static_cast<std::uint8_t>(type & 0xFFU);
  if ((type >> 8U) == NFNL_SUBSYS_QUEUE && kind == NFQNL_MSG_VERDICT) {
    single.fetch_add(1);
  } else if ((type >> 8U) == NFNL_SUBSYS_QUEUE && kind == NFQNL_MSG_VERDICT_BATCH) {
    batch.fetch_add(1);
  }
}

// Counted before the call is forwarded, so a verdict whose send fails is counted as well. The
// arguments and the result pass through unchanged.
int SetVerdict(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t data_len,
               const unsigned char* buf) {
  single.fetch_add(1);
  return kRealCalls.set_verdict(qh, id, verdict, data_len, buf);
}
/// The library's own verdict messages, several to a send.
ssize_t Sendmsg(int fd, const msghdr* message, int flags) {
  // The pieces are joined into one flat copy first, because a message may begin in one iovec and
  // go on in the next. The copy is for counting; what goes out at the end is the caller's own
  // `message`.
  std::vector<char> bytes;
  for (std::size_t i = 0; i < message->msg_iovlen; ++i) {
    const auto* base = static_cast<const char*>(message->msg_iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + message->msg_iov[i].iov_len);
  }
  bool verdicts = false;
  // The subtraction cannot wrap below zero: `at` starts at 0 and each step is capped at the bytes
  // that are left.
  for (std::size_t at = 0; bytes.size() - at >= NLMSG_HDRLEN;) {
    nlmsghdr header{};
    // Copied out rather than cast, since nothing aligns a position in a char buffer for an
    // nlmsghdr.
    std::memcpy(&header, bytes.data() + at, sizeof header);
    // A length below the header's own size cannot be stepped over; a length of 0 would keep the
    // loop at the same place for good.
    if (header.nlmsg_len < NLMSG_HDRLEN) {
      break;
    }
    Count(header.nlmsg_type);
    verdicts = verdicts || (header.nlmsg_type >> 8U) == NFNL_SUBSYS_QUEUE;
    // Messages start on 4-byte boundaries, but the last one may come without its padding. With 30
    // bytes left and a length of 30, the aligned step would be 32; the cap makes it 30 and the
    // loop ends exactly at the end.
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - at);
  }
  if (verdicts) {
    sends.fetch_add(1);
  }
  return kRealCalls.sendmsg(fd, message, flags);
}

// A copy of the real table with two entries replaced, so each other call still goes straight to
// the real function.
const netfilter::detail::NfqCalls kCountingCalls = [] {
  netfilter::detail::NfqCalls calls = kRealCalls;
  calls.set_verdict = &SetVerdict;
  calls.sendmsg = &Sendmsg;
  return calls;
}();
// Has to stay below the table it is given: objects at namespace scope in one file are built in the
// order they are declared and destroyed in reverse, so the table is there before the override and
// outlives it.
const netfilter::detail::CallsOverride kCountingInForce(kCountingCalls);
}  // namespace sent

namespace {

using netfilter::Decision;
using netfilter::Hook;
using netfilter::Options;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using pulltest::kAbsence;
using pulltest::kArrival;
using pulltest::ReceiveWithin;
using std::chrono::milliseconds;

using Bytes = std::vector<std::uint8_t>;

/// The UDP data of an IPv4 datagram's bytes.
Bytes UdpData(std::span<const std::uint8_t> ip) {
  // The low four bits of the first byte are the IPv4 header length in 32-bit words. A first byte
  // of 0x45 gives 5 * 4 = 20, and the 8 bytes of UDP header make it 28. `ip` must not be empty, as
  // a metadata-only packet's payload is.
  const std::size_t header = std::size_t{ip[0] & 0x0FU} * 4 + 8;
  return ip.size() < header ? Bytes() : Bytes(ip.begin() + static_cast<std::ptrdiff_t>(header), ip.end());
}

/// Sends `bytes` to the receiver from a child process running as uid and gid 65534.
void SendAsNobody(const Bytes& bytes) {
  // The change of identity happens in a child because a process that has given up root cannot take
  // it back, and the test itself still needs root for its rules and queues.
  const std::string said = pulltest::InChild([&bytes]() -> std::string {
    // The group goes first: once the user is no longer root, the process may not change its group
    // ids to new values.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      return std::string("setresuid: ") + std::strerror(errno);
    }
    // Opened after the change of identity: the kernel reports the uid and gid that the sending
    // socket was opened with, so a socket made earlier would show root.
    const pulltest::UdpSocket sender;
    sender.SendTo(bytes);
    return "sent";
  });
  EXPECT_EQ(said, "sent");
}

// --- Metadata ----------------------------------------------------------------------

struct MetadataRow {
  const char* name;
  // Lets GoogleTest print a row by its name in messages; the other fields have no readable form.
  friend void PrintTo(const MetadataRow& row, std::ostream* out) { *out << row.name; }
  /// Where the traffic is queued.
  const char* chain;
  Options options;
  // Bytes of UDP data; the IPv4 datagram in the queue is 28 bytes longer.
  std::size_t size;
  /// Sends `bytes` to the receiver.
  std::function<void(const Bytes&)> send;
  /// Checks what the queue says about the packet made from `sent`.
  std::function<void(const Packet&, const Bytes& sent)> check;
};

class MetadataTest : public pulltest::PullTest, public ::testing::WithParamInterface<MetadataRow> {};

// One run for each row: queue a single datagram, check what holds for every row here, hand the
// rest to the row's `check`, then accept and see the datagram arrive.
TEST_P(MetadataTest, SaysWhatTheKernelKnows) {
  const MetadataRow& row = GetParam();
  // The kernel stamps arriving packets only while some socket asks for stamps.
  const int on = 1;
  ASSERT_EQ(setsockopt(receiver().fd(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
  // The rule and the open queue both have to be in place before the datagram is sent, or there is
  // nothing to receive it from.
  pulltest::DivertTo(0, row.chain, "filter");
  Queue queue = pulltest::MustOpen(0, row.options);
  const Bytes sent = pulltest::Datagram(1, row.size);
  // Taken ahead of the send, so that the packet's stamp falls between this and the time of the
  // check, with a second of slack on either side.
  const auto before = std::chrono::system_clock::now();
  row.send(sent);
  std::optional<Packet> packet = ReceiveWithin(queue);
  ASSERT_TRUE(packet);
  const netfilter::Metadata& meta = packet->metadata();
  // The EtherType of IPv4.
  EXPECT_EQ(meta.hw_protocol, 0x0800);
  // A packet may come without a stamp, so the range is checked when there is one. The row that
  // sends through INPUT requires the stamp itself.
  if (meta.timestamp) {
    EXPECT_GE(*meta.timestamp, before - std::chrono::seconds(1));
    EXPECT_LE(*meta.timestamp, std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  // A failed ASSERT inside the check leaves just that lambda, so the packet still gets its verdict
  // below.
  row.check(*packet, sent);
  ASSERT_TRUE(packet->Accept().has_value());
  // The datagram arrives whole even where the queue saw part of it: with a copy range of 100, the
  // consumer gets 100 of 1028 bytes and the receiver still gets its 1000 bytes of data.
  EXPECT_EQ(receiver().Next(), sent);
}

// Sends from the test process itself, which needs no child since it already has the identity
// wanted.
void SendAsRoot(const Bytes& bytes) {
  const pulltest::UdpSocket sender;
  sender.SendTo(bytes);
}

Options WithUidGid() {
  Options options;
  options.uid_gid = true;
  return options;
}

Options CopyRange(std::uint32_t range) {
  Options options;
  options.copy_range = range;
  return options;
}

Options MetaOnly() {
  Options options;
  options.copy_mode = netfilter::CopyMode::kMeta;
  return options;
}

// Looked up once at start, before a case has a network namespace of its own. The value still holds
// there, because the loopback device has index 1 in each Linux network namespace.
const std::uint32_t kLo = if_nametoindex("lo");

INSTANTIATE_TEST_SUITE_P(
    Metadata, MetadataTest,
    ::testing::Values(MetadataRow{"ComingInOnLo",
                                  "INPUT",
                                  {},
                                  64,
                                  SendAsRoot,
                                  [](const Packet& p, const Bytes& sent) {
                                    EXPECT_EQ(p.metadata().hook, Hook::kLocalIn);
                                    EXPECT_EQ(p.metadata().in_interface, kLo);
                                    EXPECT_EQ(p.metadata().out_interface, 0U);
                                    EXPECT_TRUE(p.metadata().timestamp) << "a received packet the kernel stamped";
                                    EXPECT_EQ(UdpData(p.payload()), sent);
                                    EXPECT_FALSE(p.metadata().original_length);
                                    EXPECT_FALSE(p.metadata().uid) << "sent without the uid-gid flag";
                                    // Loopback has an Ethernet header of zeros.
                                    ASSERT_TRUE(p.metadata().hw_address);
                                    EXPECT_EQ(p.metadata().hw_address->length, 6U);
                                  }},
                      MetadataRow{"GoingOutAsNobody", "OUTPUT", WithUidGid(), 64, SendAsNobody,
                                  [](const Packet& p, const Bytes& sent) {
                                    EXPECT_EQ(p.metadata().hook, Hook::kLocalOut);
                                    EXPECT_EQ(p.metadata().out_interface, kLo);
                                    EXPECT_EQ(p.metadata().in_interface, 0U);
                                    EXPECT_EQ(p.metadata().uid, 65534U);
                                    EXPECT_EQ(p.metadata().gid, 65534U);
                                    EXPECT_EQ(UdpData(p.payload()), sent);
                                  }},
                      MetadataRow{"NoUidWithoutTheFlag",
                                  "OUTPUT",
                                  {},
                                  64,
                                  SendAsNobody,
                                  [](const Packet& p, const Bytes&) {
                                    EXPECT_FALSE(p.metadata().uid);
                                    EXPECT_FALSE(p.metadata().gid);
                                  }},
                      MetadataRow{"CutShortByTheCopyRange", "OUTPUT", CopyRange(100), 1000, SendAsRoot,
                                  [](const Packet& p, const Bytes& sent) {
                                    ASSERT_EQ(p.payload().size(), 100U);
                                    EXPECT_EQ(p.metadata().original_length, 1028U);
                                    const Bytes data = UdpData(p.payload());
                                    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin()));
                                  }},
                      // 65535 bytes do not fit one attribute: the kernel copies at most 65531.
                      MetadataRow{"LargestDatagram",
                                  "OUTPUT",
                                  {},
                                  65507,
                                  SendAsRoot,
                                  [](const Packet& p, const Bytes& sent) {
                                    ASSERT_EQ(p.payload().size(), 65531U);
                                    EXPECT_EQ(p.metadata().original_length, 65535U);
                                    const Bytes data = UdpData(p.payload());
                                    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin()));
                                  }},
                      MetadataRow{"MetaOnlyHasNoBytes", "OUTPUT", MetaOnly(), 64, SendAsRoot,
                                  [](const Packet& p, const Bytes&) { EXPECT_TRUE(p.payload().empty()); }}),
    testsupport::RowName());

// --- Failed opens ------------------------------------------------------------------

struct OpenRow {
  const char* name;
  friend void PrintTo(const OpenRow& row, std::ostream* out) { *out << row.name; }
  /// Opens a queue where the row says; gives the failure's text, or "opened".
  std::function<std::string()> open;
  // The whole text, with the errno's wording and the hint in parentheses; the comparison is exact.
  std::string want;
};

// No case here sends traffic, so the suite does without the receiver that PullTest gives the
// others.
class OpenFailureTest : public testsupport::NetnsTest, public ::testing::WithParamInterface<OpenRow> {};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The two conditions are nested rather than joined with `&&`, because a preprocessor that does not
// know `__has_feature` could not parse the joined line.
#define PULL_QUEUE_TEST_TSAN 1
#endif
#endif

TEST_P(OpenFailureTest, NamesWhatFailed) {
  const std::string got = GetParam().open();
#ifdef PULL_QUEUE_TEST_TSAN
  // TSan's runtime starts a thread in a forked child too, and a threaded process cannot enter a user namespace.
  if (got == "unshare: " + std::string(std::strerror(EINVAL))) {
    // Skips on this exact text alone; a failure of unshare for another reason goes on to the
    // comparison and fails there.
    GTEST_SKIP() << got;
  }
#endif
  EXPECT_EQ(got, GetParam().want);
}

// The opened queue lives in a local, so it is closed again on return and the number is free for
// the next open.
std::string Outcome(std::uint16_t number, const Options& options = {}) {
  const auto opened = Queue::Open(number, options);
  return opened.has_value() ? "opened" : opened.error().text();
}

/// Opens queue 0 in a child that is root only in a user namespace of its own, with a network namespace of its own.
std::string InUserNamespace(const Options& options) {
  return pulltest::InChild([&options] {
    // Done in a child because it changes the process for good. Asking for both namespaces at once
    // makes the new network namespace belong to the new user namespace: its root may bind queues
    // there, while forcing a receive buffer past the limit needs CAP_NET_ADMIN in the initial user
    // namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    return Outcome(0, options);
  });
}

Options ReceiveBuffer(int bytes) {
  Options options;
  options.receive_buffer = bytes;
  return options;
}

/// A receive buffer past the system's rmem_max, which only CAP_NET_ADMIN may set.
const int kPastRmemMax = [] {
  int most = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> most;
  // For example, a limit of 212992 gives 425984.
  return 2 * most;
}();

// One errno stands behind several causes in the rows below: a missing capability, a queue held by
// another process and a queue already open in this one. The hint in parentheses is what tells them
// apart.
const std::string kPermission = netfilter::ErrnoText(EPERM);

INSTANTIATE_TEST_SUITE_P(
    Open, OpenFailureTest,
    ::testing::Values(OpenRow{"ReceiveBufferNotForcedInAUserNamespace",
                              [] { return InUserNamespace(ReceiveBuffer(kPastRmemMax)); },
                              "set queue 0 receive buffer to " + std::to_string(kPastRmemMax) +
                                  " bytes: " + kPermission + " (needs CAP_NET_ADMIN)"},
                      // Sized by the library, the buffer is only asked for: the open goes on.
                      OpenRow{"DefaultBufferInAUserNamespace", [] { return InUserNamespace({}); }, "opened"},
                      OpenRow{"BoundByAnotherProcess",
                              [] {
                                const Queue held = pulltest::MustOpen(3);
                                return pulltest::InChild([] { return Outcome(3); });
                              },
                              "bind queue 3: " + kPermission + " (queue 3 is bound by another process)"},
                      OpenRow{"Unprivileged",
                              [] {
                                return pulltest::InChild([] {
                                  if (setresuid(65534, 65534, 65534) != 0) {
                                    return std::string("setresuid: ") + std::strerror(errno);
                                  }
                                  return Outcome(0);
                                });
                              },
                              "bind queue 0 (AF_INET): " + kPermission + " (needs CAP_NET_ADMIN)"},
                      OpenRow{"SecondOpenInThisProcess",
                              [] {
                                const Queue held = pulltest::MustOpen(3);
                                return Outcome(3);
                              },
                              "bind queue 3: " + kPermission + " (queue 3 is already open in this process)"},
                      OpenRow{"RangeOverlapsAnOpenQueue",
                              [] {
                                const Queue held = pulltest::MustOpen(2);
                                const auto opened = Queue::OpenRange(0, 4);
                                return opened.has_value() ? "opened" : opened.error().text();
                              },
                              "bind queue 2: " + kPermission + " (queue 2 is already open in this process)"},
                      OpenRow{"RangePastTheLastQueue",
                              [] {
                                const auto opened = Queue::OpenRange(65535, 2);
                                const auto left = netfilter::ReadKernelStats(65535);
                                return (opened.has_value() ? "opened" : opened.error().text()) +
                                       (left.has_value() ? " but queue 65535 stays bound" : "");
                              },
                              "open queue 65536: " + netfilter::ErrnoText(EINVAL) + " (queue numbers end at 65535)"},
                      OpenRow{"RangeFailsWhole",
                              [] {
                                const Queue held = pulltest::MustOpen(2, {});
                                return pulltest::InChild([] {
                                  const auto opened = Queue::OpenRange(0, 4);
                                  const auto left = netfilter::ReadKernelStats(0);
                                  return (opened.has_value() ? "opened" : opened.error().text()) +
                                         (left.has_value() ? " but queue 0 stays bound" : "");
                                });
                              },
                              "bind queue 2: " + kPermission + " (queue 2 is bound by another process)"}),
    testsupport::RowName());

// A receive buffer that is asked for is what the socket gets, smaller than the system's default too; the
// kernel reports twice the size, its bookkeeping share included.
TEST_F(OpenFailureTest, AReceiveBufferAskedForIsSetAsItIs) {
  for (const int bytes : {4096, 1 << 20}) {
    // The queue closes at the end of each round, so number 0 can be opened again. 4096 should read
    // back as 8192, and 1048576 as 2097152.
    const Queue queue = pulltest::MustOpen(0, ReceiveBuffer(bytes));
    int got = 0;
    socklen_t size = sizeof got;
    ASSERT_EQ(getsockopt(queue.fd(), SOL_SOCKET, SO_RCVBUF, &got, &size), 0);
    EXPECT_EQ(got, 2 * bytes) << "asked for " << bytes;
  }
}

// The default buffer has room for what the kernel copies: the most for a copy
// range of 0 or past the largest, as for the largest itself, and no bytes at
// all with CopyMode::kMeta.
TEST_F(OpenFailureTest, TheDefaultBufferHasRoomForWhatTheKernelCopies) {
  const auto buffer = [](netfilter::CopyMode mode, std::uint32_t range) {
    Options options;
    options.queue_length = 64;
    options.copy_mode = mode;
    options.copy_range = range;
    const Queue queue = pulltest::MustOpen(0, options);
    int got = 0;
    socklen_t size = sizeof got;
    EXPECT_EQ(getsockopt(queue.fd(), SOL_SOCKET, SO_RCVBUF, &got, &size), 0);
    return got;
  };
  const int largest = buffer(netfilter::CopyMode::kPacket, 65531);
  EXPECT_EQ(buffer(netfilter::CopyMode::kPacket, 0), largest);
  EXPECT_EQ(buffer(netfilter::CopyMode::kPacket, 100000), largest);
  EXPECT_LT(buffer(netfilter::CopyMode::kMeta, 65535), largest / 10);
}

// A flag the kernel does not offer fails the open with the flag's name, and leaves nothing bound.
TEST_F(OpenFailureTest, ARefusedFlagIsNamed) {
  Options options;
  options.conntrack = true;
  const std::string got = Outcome(0, options);
  // A kernel that does offer the flag has no refusal to look at, so the case is skipped rather
  // than passed.
  if (got == "opened") {
    GTEST_SKIP() << "this kernel offers conntrack entries to queues";
  }
  EXPECT_EQ(got,
            "set queue 0 flag conntrack: " + netfilter::ErrnoText(EOPNOTSUPP) + " (this kernel does not offer it)");
  EXPECT_EQ(netfilter::ReadKernelStats(0).error().code(), ENOENT) << "the failed open left queue 0 bound";
}

// --- Receiving ---------------------------------------------------------------------

class ReceiveTest : public pulltest::PullTest {};

TEST_F(ReceiveTest, DontWaitGivesNothingWhenNothingIsQueued) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  auto got = queue.TryReceive();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->has_value());
  std::vector<Packet> batch;
  auto many = queue.ReceiveBatch(batch, 8, Wait::kDontWait);
  ASSERT_TRUE(many.has_value()) << many.error().text();
  EXPECT_EQ(*many, 0U);
  EXPECT_TRUE(batch.empty());

  // And once something is queued, it gives that.
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_TRUE(receiver().Next());
}

TEST_F(ReceiveTest, APacketShowsOnlyItsOwnBytesAfterALargerOneWentBefore) {
  // Packets reuse the buffers of packets gone before them.
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  for (const auto& [n, size] : {std::pair{1U, std::size_t{1400}}, std::pair{2U, std::size_t{64}}}) {
    const std::vector<std::uint8_t> datagram = pulltest::Datagram(n, size);
    std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender, datagram);
    ASSERT_TRUE(packet);
    const auto payload = packet->payload();
    constexpr std::size_t kHeaders = 20 + 8;
    ASSERT_EQ(payload.size(), kHeaders + size);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), payload.begin() + kHeaders)) << "datagram " << n;
    const auto udp = packet->ip().UDP();
    ASSERT_TRUE(udp) << udp.error();
    EXPECT_EQ(udp->length(), 8 + size);
    ASSERT_TRUE(packet->Accept().has_value());
    EXPECT_TRUE(receiver().Next());

    // What it leaves behind when moved from shows nothing.
    const Packet taken = std::move(*packet);
    EXPECT_TRUE(packet->payload().empty());
    EXPECT_EQ(packet->metadata().in_interface + packet->metadata().out_interface, 0U);
  }
}

TEST_F(ReceiveTest, AFailedReceiveNamesTheQueueAndItsErrno) {
  Queue queue = pulltest::MustOpen(4);
  // Kept, so that the queue can unbind at the end: the library leaks a queue handle whose unbind fails.
  const int socket_fd = dup(queue.fd());
  ASSERT_GE(socket_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Whatever the descriptor now is, the receive must report what recv said about it.
  ASSERT_EQ(dup2(pipe_fds[0], queue.fd()), queue.fd());
  // The queue's descriptor is a duplicate and stays open when the two originals are closed.
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const auto expect_enotsock = [](const netfilter::Error& error) {
    EXPECT_EQ(error.code(), ENOTSOCK);
    EXPECT_EQ(error.text(), "receive from queue 4: " + netfilter::ErrnoText(ENOTSOCK));
  };
  auto tried = queue.TryReceive();
  ASSERT_FALSE(tried.has_value());
  expect_enotsock(tried.error());
  // On the socket this call would wait for a packet; on the pipe it has to return at once with the
  // error instead of waiting or trying again.
  auto waited = queue.Receive();
  ASSERT_FALSE(waited.has_value());
  expect_enotsock(waited.error());
  for (const Wait wait : {Wait::kDontWait, Wait::kBlock}) {
    std::vector<Packet> batch;
    auto many = queue.ReceiveBatch(batch, 4, wait);
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().code(), ENOTSOCK);
  }
  ASSERT_EQ(dup2(socket_fd, queue.fd()), queue.fd());
  close(socket_fd);
}

// A consumer ends a blocking wait with a signal: the receive says so, and the queue goes on.
TEST_F(ReceiveTest, ASignalEndsABlockingWait) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  std::atomic<bool> finished{false};
  std::optional<netfilter::Error> failed;
  bool got_packet = false;
  std::thread waiting([&] {
    auto got = queue.Receive();
    if (got.has_value()) {
      got_packet = true;
    } else {
      failed = got.error();
    }
    finished = true;
  });
  // Until it lands inside the wait: one sent before that only runs the handler.
  const auto end = pulltest::Clock::now() + kArrival;
  while (!finished.load() && pulltest::Clock::now() < end) {
    pthread_kill(waiting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!finished.load()) {
    // Still waiting: a packet lets it go, and the test fails.
    const pulltest::UdpSocket sender;
    sender.SendTo(pulltest::Datagram(9));
  }
  waiting.join();
  ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);
  EXPECT_FALSE(got_packet);
  ASSERT_TRUE(failed) << "the signal did not end the wait";
  EXPECT_EQ(failed->code(), EINTR);
  EXPECT_EQ(failed->text(), "receive from queue 0: " + netfilter::ErrnoText(EINTR));

  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(1));
}

/// A packet message as the kernel sends one, for queue `queue` and packet `id`.
std::vector<std::uint8_t> ForgedPacketMessage(std::uint16_t queue, std::uint32_t id) {
  // Leaves room for the two headers, which are filled in at the end, when the total length is
  // known. Here 16 + 4 bytes of headers, 12 for the packet header attribute and 32 for the payload
  // make 64.
  std::vector<std::uint8_t> message(NLMSG_HDRLEN + sizeof(nfgenmsg));
  const auto attribute = [&message](std::uint16_t type, const std::vector<std::uint8_t>& value) {
    // The length covers the attribute's header and value but not the padding, which the resize
    // below adds as zeros. An 8-byte value gives 12, and a value of 5 bytes would give 9 and be
    // padded to 12.
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
    message.insert(message.end(), raw, raw + sizeof header);
    message.insert(message.end(), value.begin(), value.end());
    message.resize(NLMSG_ALIGN(message.size()));
  };
  // The packet id goes in network byte order, so id 1 is 0, 0, 0, 1. After it come the EtherType
  // of IPv4, the number of the local output hook, and a byte of padding.
  attribute(NFQA_PACKET_HDR, {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x08, 0x00, 3, 0});
  attribute(NFQA_PAYLOAD, pulltest::Datagram(1, 28));
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(message.size());
  header.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET);
  std::memcpy(message.data(), &header, sizeof header);
  // Queue messages carry the queue number in this header's resource id, in network byte order.
  nfgenmsg generic{AF_INET, NFNETLINK_V0, htons(queue)};
  std::memcpy(message.data() + NLMSG_HDRLEN, &generic, sizeof generic);
  return message;
}

// Another process with CAP_NET_ADMIN may send to the queue's socket: what it
// sends is no packet, and no verdict is given for it.
TEST_F(ReceiveTest, AMessageFromAProcessIsNoPacket) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  sockaddr_nl own{};
  socklen_t size = sizeof own;
  ASSERT_EQ(getsockname(queue.fd(), reinterpret_cast<sockaddr*>(&own), &size), 0);
  const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  ASSERT_GE(forger, 0);
  const std::vector<std::uint8_t> forged = ForgedPacketMessage(0, 1);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = own.nl_pid;
  ASSERT_EQ(sendto(forger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()))
      << std::strerror(errno);
  close(forger);
  EXPECT_FALSE(ReceiveWithin(queue, kAbsence)) << "a forged message became a packet";
  EXPECT_EQ(queue.stats().ignored, 1U);
  EXPECT_EQ(queue.stats().received, 0U);

  // The real packet 1 is still the consumer's to answer.
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->id(), 1U);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(1));
}

// A verdict for a packet the kernel no longer holds is sent, and the kernel's
// refusal shows in the counts at the next receive.
TEST_F(ReceiveTest, AVerdictTheKernelRefusesIsCounted) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  // Taking its interface down makes the kernel drop every packet queued through it.
  testsupport::MustRun({"ip", "link", "set", "lo", "down"});
  EXPECT_EQ(pulltest::AwaitWaiting(0, 0), 0U);
  ASSERT_TRUE(packet->Accept().has_value());
  EXPECT_FALSE(ReceiveWithin(queue, kAbsence));
  EXPECT_EQ(queue.stats().refused, 1U);
}

// --- Batches ----------------------------------------------------------------------

class BatchTest : public pulltest::PullTest {
 protected:
  static constexpr std::uint32_t kSent = 6;

  // The rule and the queue come first, then the datagrams, then a wait until the kernel holds all
  // six. Each case therefore starts with a known number waiting and can take them without
  // blocking.
  void SetUpInNamespace() override {
    PullTest::SetUpInNamespace();
    pulltest::DivertTo(0);
    queue_.emplace(pulltest::MustOpen(0));
    // Made here, in the case's namespace, not with the fixture.
    sender_.emplace();
    for (std::uint32_t n = 0; n < kSent; ++n) {
      sender_->SendTo(pulltest::Datagram(n));
    }
    ASSERT_EQ(pulltest::AwaitWaiting(0, kSent), kSent);
  }

  /// Receives what is queued, up to `most` at a time, until `count` are in hand.
  std::vector<Packet> Take(std::size_t count, std::size_t most) {
    std::vector<Packet> packets;
    const auto end = pulltest::Clock::now() + kArrival;
    while (packets.size() < count && pulltest::Clock::now() < end) {
      // Appends to `packets`, whose size drives the loop. The smaller of the two limits keeps it
      // from taking too many: for 6 packets at most 4 at a time, it asks for 4 and then, if those
      // came, for 2.
      auto got = queue_->ReceiveBatch(packets, std::min(most, count - packets.size()), Wait::kDontWait);
      EXPECT_TRUE(got.has_value()) << got.error().text();
      EXPECT_LE(*got, most);
    }
    EXPECT_EQ(packets.size(), count);
    return packets;
  }

  Queue& queue() { return *queue_; }

 private:
  // Optional because both have to be made after the fixture has entered its namespace, which is
  // later than its constructor.
  std::optional<Queue> queue_;
  std::optional<pulltest::UdpSocket> sender_;
};

TEST_F(BatchTest, OneMessageAnswersAllThatAreOwed) {
  std::vector<Packet> packets = Take(kSent, 4);
  // Read after the packets are in hand and just before the batch is given, so the difference is
  // what GiveBatch sent.
  const int singles = sent::single.load();
  const int batches = sent::batch.load();
  const netfilter::Status given = queue().GiveBatch(packets, Decision::Accept());
  ASSERT_TRUE(given.has_value()) << given.error().text();
  // A batch verdict names one packet id and answers the waiting packets up to it, so a single
  // message is enough for six packets when the caller owes no others.
  EXPECT_EQ(sent::batch.load() - batches, 1);
  EXPECT_EQ(sent::single.load() - singles, 0);
  EXPECT_TRUE(std::ranges::all_of(packets, [](const Packet& p) { return p.answered(); }));
  EXPECT_EQ(receiver().Count(kSent, kArrival), kSent);
  EXPECT_EQ(pulltest::Waiting(0), 0U);
  EXPECT_EQ(queue().stats().refused, 0U);
}

TEST_F(BatchTest, APacketHeldElsewhereKeepsWaiting) {
  auto first = queue().TryReceive();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The oldest packet, so its id lies below those of the five taken next. A batch verdict for the
  // highest of them would cover it too.
  Packet held = std::move(**first);
  std::vector<Packet> packets = Take(kSent - 1, kSent);
  const int batches = sent::batch.load();
  const netfilter::Status given = queue().GiveBatch(packets, Decision::Accept());
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ(sent::batch.load() - batches, 0) << "a batch message would have answered the held packet too";
  EXPECT_EQ(receiver().Count(kSent - 1, kArrival), kSent - 1);
  // Waits the whole absence time, since a packet let through by mistake might arrive a little
  // later than the five.
  EXPECT_FALSE(receiver().Next(kAbsence)) << "the held packet went through with the batch";
  EXPECT_EQ(pulltest::Waiting(0), 1U) << "the held packet lost its place";
  EXPECT_FALSE(held.answered());
  ASSERT_TRUE(held.Accept().has_value());
  EXPECT_EQ(receiver().Next(), pulltest::Datagram(0));
  EXPECT_EQ(pulltest::Waiting(0), 0U);
}

// Different packets of one queue answered from different threads at once, one
// thread a batch, while the queue goes on receiving: each gets its own verdict.
TEST_F(BatchTest, AnsweredFromSeveralThreadsAtOnce) {
  std::vector<Packet> packets = Take(kSent, kSent);
  std::array<std::vector<Packet>, 3> parts;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Dealt out in turn: packets 0 and 3 to the first part, 1 and 4 to the second, 2 and 5 to the
    // third. The ids of the batch are interleaved with those of the other threads, so a verdict
    // that reached too far would answer someone else's packet.
    parts.at(i % parts.size()).push_back(std::move(packets[i]));
  }
  std::atomic<bool> done{false};
  std::thread receiving([&] {
    while (!done.load()) {
      auto got = queue().TryReceive();
      // All six packets are already taken, so each receive must succeed and find nothing.
      EXPECT_TRUE(got.has_value() && !got->has_value());
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::thread accepting([&] {
    for (Packet& p : parts[0]) {
      EXPECT_TRUE(p.Accept().has_value());
    }
  });
  std::thread batching([&] { EXPECT_TRUE(queue().GiveBatch(parts[1], Decision::Accept()).has_value()); });
  std::thread dropping([&] {
    for (Packet& p : parts[2]) {
      EXPECT_TRUE(p.Drop().has_value());
    }
  });
  accepting.join();
  batching.join();
  dropping.join();
  // Set after the three answering threads have ended, so that receiving goes on for as long as
  // verdicts are being given.
  done = true;
  receiving.join();
  // Four are expected, two accepted singly and two by the batch. It asks for six and waits, so
  // that a dropped packet that came through after all would be counted.
  EXPECT_EQ(receiver().Count(kSent, kAbsence), parts[0].size() + parts[1].size());
  EXPECT_EQ(pulltest::Waiting(0), 0U);
  EXPECT_EQ(queue().stats().refused, 0U);
}

struct RefusedBatchRow {
  const char* name;
  friend void PrintTo(const RefusedBatchRow& row, std::ostream* out) { *out << row.name; }
  // Gives the batch in a way that must fail; `code` is the errno the failure has to carry.
  std::function<netfilter::Status(Queue&, std::vector<Packet>&)> give;
  int code;
};

// Starts from the same six waiting packets as the other batch cases.
class RefusedBatchTest : public BatchTest, public ::testing::WithParamInterface<RefusedBatchRow> {};

TEST_P(RefusedBatchTest, LeavesThePacketsOwed) {
  std::vector<Packet> packets = Take(kSent, kSent);
  const netfilter::Status given = GetParam().give(queue(), packets);
  ASSERT_FALSE(given.has_value());
  EXPECT_EQ(given.error().code(), GetParam().code) << given.error().text();
  EXPECT_FALSE(receiver().Next(kAbsence));
  EXPECT_EQ(pulltest::Waiting(0), kSent);
  // A refused batch must leave each packet as it was: not marked as answered, still held by the
  // kernel, and open to a verdict of its own.
  for (Packet& p : packets) {
    EXPECT_FALSE(p.answered());
    ASSERT_TRUE(p.Accept().has_value());
  }
  EXPECT_EQ(receiver().Count(kSent, kArrival), kSent);
}

INSTANTIATE_TEST_SUITE_P(Batch, RefusedBatchTest,
                         ::testing::Values(RefusedBatchRow{"WithAPayload",
                                                           [](Queue& q, std::vector<Packet>& p) {
                                                             return q.GiveBatch(p, Decision::Accept().WithPayload(
                                                                                       pulltest::Datagram(1)));
                                                           },
                                                           EINVAL},
                                           RefusedBatchRow{"GivenThroughAnotherQueue",
                                                           [](Queue&, std::vector<Packet>& p) {
                                                             Queue other = pulltest::MustOpen(5);
                                                             return other.GiveBatch(p, Decision::Accept());
                                                           },
                                                           EXDEV}),
                         testsupport::RowName());

// --- Several queues ----------------------------------------------------------------

constexpr std::uint16_t kBalanced = 4;
/// The kernel spreads by addresses alone: the datagrams go to 127.0.0.1-64.
constexpr std::uint8_t kHosts = 64;

/// What the consumers saw: packets per queue, and packets that came with the wrong queue number.
struct Served {
  std::array<std::atomic<std::uint32_t>, kBalanced> per_queue{};
  std::atomic<std::uint32_t> misnumbered{0};
  std::atomic<std::uint32_t> total{0};

  // Compares the number that came with the packet to that of the queue it was read from. `total`
  // is raised last because the serving loops stop on it, so the verdict and the other counts are
  // already done by then.
  void Took(const Queue& queue, Packet& packet) {
    misnumbered.fetch_add(packet.queue() != queue.number() ? 1 : 0);
    EXPECT_TRUE(packet.Accept().has_value());
    per_queue.at(queue.number()).fetch_add(1);
    total.fetch_add(1);
  }
};

using Serve = std::function<void(std::vector<Queue>&, Served&)>;

void ThreadPerQueue(std::vector<Queue>& queues, Served& served) {
  std::vector<std::thread> threads;
  threads.reserve(queues.size());
  // One deadline for all the threads, so a lost datagram ends the run with a failed count instead
  // of a hang.
  const auto end = pulltest::Clock::now() + milliseconds(10000);
  for (Queue& queue : queues) {
    threads.emplace_back([&queue, &served, end] {
      // Each thread looks at the total of all the queues, not its own share, because a queue may
      // get few datagrams or none.
      while (served.total.load() < kHosts && pulltest::Clock::now() < end) {
        // The short wait brings the thread back every 20 milliseconds to look at the total, even
        // if its queue stays empty.
        if (std::optional<Packet> packet = ReceiveWithin(queue, milliseconds(20))) {
          served.Took(queue, *packet);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

void OnePollLoop(std::vector<Queue>& queues, Served& served) {
  std::vector<pollfd> watched;
  for (const Queue& queue : queues) {
    watched.push_back({queue.fd(), POLLIN, 0});
  }
  const auto end = pulltest::Clock::now() + milliseconds(10000);
  while (served.total.load() < kHosts && pulltest::Clock::now() < end) {
    // A timeout or an interrupted poll leads back to the loop's conditions, which end it once the
    // last packet is served or time runs out.
    if (poll(watched.data(), watched.size(), 20) <= 0) {
      continue;
    }
    // `watched` was filled in the order of `queues`, so one index serves for both.
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) {
        continue;
      }
      // Everything that is there, without waiting for more.
      for (;;) {
        auto got = queues[i].TryReceive();
        ASSERT_TRUE(got.has_value()) << got.error().text();
        if (!got->has_value()) {
          break;
        }
        served.Took(queues[i], **got);
      }
    }
  }
}

struct RangeRow {
  const char* name;
  friend void PrintTo(const RangeRow& row, std::ostream* out) { *out << row.name; }
  Serve serve;
};

class RangeTest : public pulltest::PullTest, public ::testing::WithParamInterface<RangeRow> {};

TEST_P(RangeTest, EveryQueueOfTheBalanceIsServed) {
  // The range in the rule takes in both ends, so 0:3 means the four queues opened below.
  pulltest::Iptables(pulltest::OurUdp({"-t", "raw", "-A", "OUTPUT"}, {"-j", "NFQUEUE", "--queue-balance", "0:3"}));
  auto opened = Queue::OpenRange(0, kBalanced);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::vector<Queue>& queues = *opened;
  ASSERT_EQ(queues.size(), kBalanced);
  // Served counts by queue number in an array of four, which relies on the range starting at 0.
  for (std::uint16_t q = 0; q < kBalanced; ++q) {
    EXPECT_EQ(queues[q].number(), q);
  }
  Served served;
  // The consumers run while the datagrams are sent, because a queued datagram waits in the kernel
  // until one of them accepts it.
  std::thread consumers([&] { GetParam().serve(queues, served); });
  const pulltest::UdpSocket sender;
  for (std::uint8_t host = 1; host <= kHosts; ++host) {
    // `host` is the last part of the destination address. Changing it is what gives the kernel
    // different address pairs to spread over the queues.
    sender.SendTo(pulltest::Datagram(host), pulltest::kPort, host);
  }
  const std::size_t arrived = receiver().Count(kHosts, kArrival);
  // Returns after the serving loops have ended, at the latest when their deadline has passed, so
  // the counts below no longer change.
  consumers.join();
  EXPECT_EQ(arrived, kHosts);
  EXPECT_EQ(served.total.load(), kHosts);
  EXPECT_EQ(served.misnumbered.load(), 0U);
  const auto queues_used = std::ranges::count_if(served.per_queue, [](const auto& n) { return n.load() > 0; });
  // 64 address pairs over 4 queues: all in one would mean no balance at all.
  EXPECT_GT(queues_used, 1);
  // Covers queues that got no datagram too; a number above 0 would be a packet left without a
  // verdict.
  for (std::uint16_t q = 0; q < kBalanced; ++q) {
    EXPECT_EQ(pulltest::Waiting(q), 0U) << "queue " << q;
  }
}

INSTANTIATE_TEST_SUITE_P(Range, RangeTest,
                         ::testing::Values(RangeRow{"ThreadPerQueue", ThreadPerQueue},
                                           RangeRow{"OnePollLoop", OnePollLoop}),
                         testsupport::RowName());

}  // namespace
