// A Queue on the real kernel with what goes beyond one namespace and the
// defaults: bound in another network namespace and serving its traffic,
// interface names resolved where the queue is, a reported socket overflow,
// and the priority a packet carries.

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/errno_text.h"
#include "netfilter/kernel_stats.h"
#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/pull_fixture.h"
#include "tests/support/row_name.h"

namespace {

using netfilter::Options;
using netfilter::Packet;
using netfilter::Queue;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

/// The calling thread's network namespace, as its inode.
ino_t ThreadNamespace() {
  struct stat status {};
  EXPECT_EQ(stat("/proc/thread-self/ns/net", &status), 0) << std::strerror(errno);
  return status.st_ino;
}

/// A network namespace made with `ip netns add` under a name no other run
/// uses, its loopback up; deleted when destroyed.
class NamedNamespace {
 public:
  NamedNamespace() : name_("nfqtest-" + std::to_string(getpid()) + "-" + std::to_string(made++)) {
    testsupport::MustRun({"ip", "netns", "add", name_});
    testsupport::MustRun({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  NamedNamespace(const NamedNamespace&) = delete;
  NamedNamespace& operator=(const NamedNamespace&) = delete;
  NamedNamespace(NamedNamespace&&) = delete;
  NamedNamespace& operator=(NamedNamespace&&) = delete;
  ~NamedNamespace() { testsupport::MustRun({"ip", "netns", "del", name_}); }

  [[nodiscard]] const std::string& Name() const { return name_; }
  /// Runs `argv` inside it; fails the test unless it exits 0.
  void Run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    testsupport::MustRun(argv);
  }

 private:
  /// How many this process has made, for the next one's name.
  static inline std::atomic<int> made{0};
  std::string name_;
};

/// From a child that enters `name`'s namespace: sends `bytes` to a receiver
/// on its loopback there, and tells whether they arrived.
std::string SendInside(const std::string& name, const Bytes& bytes) {
  return pulltest::InChild([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      return std::string("setns: ") + std::strerror(errno);
    }
    const pulltest::UdpSocket receiver(pulltest::kPort);
    const pulltest::UdpSocket sender;
    sender.SendTo(bytes);
    return receiver.Next() == bytes ? std::string("arrived") : std::string("lost");
  });
}

class NamespaceQueueTest : public testsupport::NetnsTest {};

TEST_F(NamespaceQueueTest, ServesAnotherNamespacesTrafficFromThisOne) {
  const NamedNamespace other;
  other.Run(pulltest::OurUdp({"iptables", "-t", "filter", "-A", "OUTPUT"}, {"-j", "NFQUEUE", "--queue-num", "0"}));
  other.Run({"ip", "link", "add", "nfqv0", "index", "77", "type", "veth", "peer", "name", "nfqv1", "index", "78"});
  const ino_t before = ThreadNamespace();
  Options options;
  options.netns = other.Name();
  // Failures end the case by returning, not by aborting, so that the namespace is deleted.
  auto opened = Queue::Open(0, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  Queue& queue = *opened;
  EXPECT_EQ(ThreadNamespace(), before) << "the calling thread left its namespace";
  EXPECT_EQ(netfilter::ReadKernelStats(0).error().code(), ENOENT) << "queue 0 is bound in this namespace";

  const Bytes sent = pulltest::Datagram(7);
  std::string said;
  std::thread sender([&] { said = SendInside(other.Name(), sent); });
  std::optional<Packet> packet = pulltest::ReceiveWithin(queue);
  if (packet) {
    const auto there = netfilter::ReadKernelStats(0, options);
    EXPECT_EQ(there.has_value() ? there->queue_total : 99U, 1U) << (there.has_value() ? "" : there.error().text());
    EXPECT_EQ(packet->metadata().hook, netfilter::Hook::kLocalOut);
    const auto out = queue.InterfaceName(packet->metadata().out_interface);
    EXPECT_EQ(out.has_value() ? *out : out.error().text(), "lo");
    EXPECT_TRUE(packet->Accept().has_value());
  }
  sender.join();
  ASSERT_TRUE(packet) << "no packet of the other namespace came";
  EXPECT_EQ(said, "arrived");

  // Names are the queue's namespace's, as they are now.
  auto here = Queue::Open(1);
  ASSERT_TRUE(here.has_value()) << here.error().text();
  const auto name = [](const Queue& q, std::uint32_t index) {
    const auto got = q.InterfaceName(index);
    return got.has_value() ? *got : netfilter::ErrnoText(got.error().code());
  };
  EXPECT_EQ(name(queue, 77), "nfqv0");
  EXPECT_EQ(name(*here, 77), netfilter::ErrnoText(ENODEV));
  other.Run({"ip", "link", "set", "nfqv0", "name", "nfqv2"});
  EXPECT_EQ(name(queue, 77), "nfqv2");
  other.Run({"ip", "link", "del", "nfqv2"});
  EXPECT_EQ(name(queue, 77), netfilter::ErrnoText(ENODEV));

  const auto gone = netfilter::ReadKernelStats(5, options);
  EXPECT_EQ(gone.has_value() ? "read" : gone.error().text(),
            "read the kernel's counters of queue 5 in network namespace " + other.Name() + ": " +
                netfilter::ErrnoText(ENOENT) + " (no program has it bound)");

  // A step that fails there says where.
  const auto again = Queue::Open(0, options);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "bind queue 0 in network namespace " + other.Name() + ": " +
                                      netfilter::ErrnoText(EPERM) + " (queue 0 is already open in this process)");
}

TEST_F(NamespaceQueueTest, ADescriptorNamesTheNamespaceToo) {
  // A namespace only a descriptor holds, once the thread that made it is gone.
  int fd = -1;
  std::string why;
  std::thread maker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    why = fd < 0 ? std::string("open: ") + std::strerror(errno) : "";
  });
  maker.join();
  ASSERT_GE(fd, 0) << why;

  Options options;
  options.netns_fd = fd;
  const ino_t before = ThreadNamespace();
  auto opened = Queue::Open(0, options);
  close(fd);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(ThreadNamespace(), before);
  EXPECT_EQ(netfilter::ReadKernelStats(0).error().code(), ENOENT) << "queue 0 is bound in this namespace";
  // Every namespace has its loopback at index 1, even one that nobody set up.
  const auto lo = opened->InterfaceName(1);
  EXPECT_EQ(lo.has_value() ? *lo : lo.error().text(), "lo");
}

// --- Overflow ----------------------------------------------------------------------

struct OverflowRow {
  const char* name;
  friend void PrintTo(const OverflowRow& row, std::ostream* out) { *out << row.name; }
  bool report_overflow;
};

class OverflowTest : public pulltest::PullTest, public ::testing::WithParamInterface<OverflowRow> {};

TEST_P(OverflowTest, AFloodPastTheBufferIsToldWhenAskedAndTheQueueGoesOn) {
  constexpr std::uint32_t kFlood = 300;
  pulltest::DivertTo(0);
  Options options;
  options.report_overflow = GetParam().report_overflow;
  // The kernel raises it to its minimum: room for a few messages.
  options.receive_buffer = 1;
  Queue queue = pulltest::MustOpen(0, options);
  {
    const pulltest::UdpSocket sender;
    for (std::uint32_t n = 0; n < kFlood; ++n) {
      sender.SendTo(pulltest::Datagram(n, 200));
    }
  }
  std::uint32_t received = 0;
  std::uint32_t reports = 0;
  const auto end = pulltest::Clock::now() + std::chrono::seconds(10);
  while (received + reports < 2 * kFlood && pulltest::Clock::now() < end) {
    auto got = queue.ReceiveFor(pulltest::kAbsence);
    if (!got.has_value()) {
      EXPECT_EQ(got.error().code(), ENOBUFS) << got.error().text();
      EXPECT_EQ(got.error().text(), "receive from queue 0: " + netfilter::ErrnoText(ENOBUFS) +
                                        " (the socket overflowed: the kernel dropped packets; see user_dropped)");
      ++reports;
      continue;
    }
    if (!*got) {
      break;
    }
    ++received;
    EXPECT_TRUE((*got)->Accept().has_value());
  }
  const auto kernel = netfilter::ReadKernelStats(0);
  ASSERT_TRUE(kernel.has_value()) << kernel.error().text();
  EXPECT_GE(kernel->user_dropped, 1U) << "the flood fit the buffer";
  EXPECT_LT(received, kFlood);
  if (GetParam().report_overflow) {
    EXPECT_GE(reports, 1U);
  } else {
    EXPECT_EQ(reports, 0U);
  }
  EXPECT_EQ(queue.stats().overflows, reports);
  EXPECT_EQ(pulltest::AwaitWaiting(0, 0), 0U);

  // The queue goes on.
  const pulltest::UdpSocket sender;
  std::optional<Packet> after = pulltest::SendAndReceive(queue, sender, pulltest::Datagram(kFlood));
  ASSERT_TRUE(after) << "no packet came after the overflow";
  EXPECT_TRUE(after->Accept().has_value());
  EXPECT_EQ(pulltest::AwaitWaiting(0, 0), 0U);
}

INSTANTIATE_TEST_SUITE_P(Overflow, OverflowTest,
                         ::testing::Values(OverflowRow{"Reported", true}, OverflowRow{"KeptQuietByDefault", false}),
                         testsupport::RowName());

// --- Priority ----------------------------------------------------------------------

struct PriorityRow {
  const char* name;
  friend void PrintTo(const PriorityRow& row, std::ostream* out) { *out << row.name; }
  /// The sender's SO_PRIORITY; 0 leaves it unset.
  int set;
  std::optional<std::uint32_t> want;
};

class PriorityTest : public pulltest::PullTest, public ::testing::WithParamInterface<PriorityRow> {};

TEST_P(PriorityTest, IsTheSendersSocketPriority) {
  pulltest::DivertTo(0);
  Queue queue = pulltest::MustOpen(0);
  const pulltest::UdpSocket sender;
  if (GetParam().set != 0) {
    ASSERT_EQ(setsockopt(sender.fd(), SOL_SOCKET, SO_PRIORITY, &GetParam().set, sizeof(int)), 0);
  }
  std::optional<Packet> packet = pulltest::SendAndReceive(queue, sender);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->metadata().priority, GetParam().want);
  EXPECT_TRUE(packet->Accept().has_value());
}

INSTANTIATE_TEST_SUITE_P(Priority, PriorityTest,
                         ::testing::Values(PriorityRow{"Set", 5, 5U}, PriorityRow{"NoneWhenZero", 0, std::nullopt}),
                         testsupport::RowName());

}  // namespace
