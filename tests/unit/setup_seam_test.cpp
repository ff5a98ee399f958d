// Queue set-up through the fake library: the calls Queue::Open makes, in
// order, with its options; every step of NewNFQueue and Queue::Open that can
// fail, the message it fails with and the clean-up that follows, in order.

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "netfilter/nfqueue.h"
#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"
#include "tests/support/row_name.h"
#include "tests/unit/setup_log.h"

namespace {

using setuplog::Join;
using setuplog::kBindInet;
using setuplog::kBindInet6;
using setuplog::kClosed;
using setuplog::kCreate;
using setuplog::kDestroyedAndClosed;
using setuplog::kFd;
using setuplog::kMaxlen;
using setuplog::kMode;
using setuplog::kOpen;
using setuplog::kUnbindInet;
using setuplog::kUnbindInet6;
using setuplog::Log;
using setuplog::SetupAndDrainLog;
using setuplog::SetupLog;
using setuplog::Through;
using testsupport::FakeNfq;
using testsupport::Fault;
using testsupport::FaultKind;

// One row of the NewNFQueue failure table: the fault to inject and what must be seen after it. The
// fault names a library call, which occurrence of that call it strikes, how it strikes and the
// errno it leaves, so {"nfq_bind_pf", 2, ...} spares the AF_INET bind and hits the AF_INET6 one.
struct NewCase {
  std::string name;
  Fault fault;
  // Compared whole, with its trailing newline and the punctuation of its step; the descriptor's
  // message has a full stop where the others have a colon.
  std::string want_text;  ///< the daemon prints it and a newline
  Log want_log;           ///< set-up and clean-up
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NewCase; without it a failing row would be printed as raw bytes.
void PrintTo(const NewCase& c, std::ostream* os) { *os << c.name; }

// Rows follow the order of the set-up steps. With kFail the call itself fails and yields nothing
// to release; with kErrnoOnly it succeeds but leaves errno set, which counts as a failure too, and
// what it returned must then be released. UnbindInet6LeavesErrno, for instance, expects
// Through(kUnbindInet6), the open and both unbinds, and then "nfq_close h1"; no queue exists yet,
// so none is destroyed.
const NewCase kNewCases[] = {
    {"OpenFails",
     {"nfq_open", 1, FaultKind::kFail, EPERM},
     "Error opening NFQueue handle: operation not permitted\n",
     Through(kOpen)},
    // The handle it gave is real, so it is closed.
    {"OpenLeavesErrno",
     {"nfq_open", 1, FaultKind::kErrnoOnly, ENOMEM},
     "Error opening NFQueue handle: cannot allocate memory\n",
     Join(Through(kOpen), kClosed)},
    {"UnbindInetFails",
     {"nfq_unbind_pf", 1, FaultKind::kFail, EPERM},
     "Error unbinding existing NFQ handler from AF_INET protocol family: operation not permitted\n",
     Join(Through(kUnbindInet), kClosed)},
    {"UnbindInet6LeavesErrno",
     {"nfq_unbind_pf", 2, FaultKind::kErrnoOnly, EAFNOSUPPORT},
     "Error unbinding existing NFQ handler from AF_INET6 protocol family: address family not supported by "
     "protocol\n",
     Join(Through(kUnbindInet6), kClosed)},
    {"BindInetLeavesErrno",
     {"nfq_bind_pf", 1, FaultKind::kErrnoOnly, EPERM},
     "Error binding to AF_INET protocol family: operation not permitted\n",
     Join(Through(kBindInet), kClosed)},
    // A negative result fails the step on its own; errno 0 reads "<nil>".
    {"BindInet6FailsWithoutErrno",
     {"nfq_bind_pf", 2, FaultKind::kFail, 0},
     "Error binding to AF_INET6 protocol family: <nil>\n",
     Join(Through(kBindInet6), kClosed)},
    {"CreateQueueFails",
     {"nfq_create_queue", 1, FaultKind::kFail, EPERM},
     "Error binding to queue: operation not permitted\n",
     Join(Through(kCreate), kClosed)},
    // The queue handle it gave is real: destroyed before the library handle closes.
    {"CreateQueueLeavesErrno",
     {"nfq_create_queue", 1, FaultKind::kErrnoOnly, EINVAL},
     "Error binding to queue: invalid argument\n",
     Join(Through(kCreate), kDestroyedAndClosed)},
    {"MaxlenFails",
     {"nfq_set_queue_maxlen", 1, FaultKind::kFail, ENOMEM},
     "Unable to set max packets in queue: cannot allocate memory\n",
     Join(Through(kMaxlen), kDestroyedAndClosed)},
    {"MaxlenLeavesErrno",
     {"nfq_set_queue_maxlen", 1, FaultKind::kErrnoOnly, EINVAL},
     "Unable to set max packets in queue: invalid argument\n",
     Join(Through(kMaxlen), kDestroyedAndClosed)},
    {"ModeFails",
     {"nfq_set_mode", 1, FaultKind::kFail, EINVAL},
     "Unable to set packets copy mode: invalid argument\n",
     Join(Through(kMode), kDestroyedAndClosed)},
    {"ModeFailsWithoutErrno",
     {"nfq_set_mode", 1, FaultKind::kFail, 0},
     "Unable to set packets copy mode: <nil>\n",
     Join(Through(kMode), kDestroyedAndClosed)},
    {"FdFails",
     {"nfq_fd", 1, FaultKind::kFail, EBADF},
     "Unable to get queue file-descriptor. bad file descriptor\n",
     Join(Through(kFd), kDestroyedAndClosed)},
    // The descriptor it gave is real: what waits on it is drained before the unbind.
    {"FdLeavesErrno",
     {"nfq_fd", 1, FaultKind::kErrnoOnly, EMFILE},
     "Unable to get queue file-descriptor. too many open files\n",
     Join(Through(kFd), Join({"recvfrom h1"}, kDestroyedAndClosed))},
};

// Holds no state: each row runs as a test of its own with a new fake, so neither a fault nor a log
// carries over to the next row.
class NewNFQueueFailureTest : public ::testing::TestWithParam<NewCase> {};

TEST_P(NewNFQueueFailureTest, GivesStepMessageAndCleansUpInOrder) {
  const NewCase& c = GetParam();
  FakeNfq fake;
  // Has to come before NewNFQueue, which makes all of its set-up calls before it returns.
  fake.Inject(c.fault);
  // The arguments must match those setuplog::Through spells out: queue 0, length 100 and range
  // 0xFFFF, logged as 65535.
  const auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().text(), c.want_text);
  // The log with receives is used because the FdLeavesErrno row expects one "recvfrom h1" in its
  // clean-up; in the other rows it also proves that nothing was drained.
  EXPECT_EQ(SetupAndDrainLog(fake), c.want_log);
  EXPECT_EQ(fake.Misuses(), Log{});
}

// GoogleTest requires the generated names to be unique within the suite and free of spaces and
// punctuation, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Steps, NewNFQueueFailureTest, ::testing::ValuesIn(kNewCases), testsupport::RowName());

// Queue::Open: its options as calls, one flag at a time.

constexpr std::uint16_t kNumber = 3;

// Turns on all five flags and picks a length, mode and range that show up in the log: 50 in
// nfq_set_queue_maxlen, and kMeta with 128 as "1 128" in nfq_set_mode. kOpenSteps and the texts in
// kOpenCases repeat these numbers, so a change here must be made there as well.
netfilter::Options SomeOptions() {
  netfilter::Options options;
  options.queue_length = 50;
  options.copy_mode = netfilter::CopyMode::kMeta;
  options.copy_range = 128;
  options.fail_open = true;
  options.gso = true;
  options.conntrack = true;
  options.uid_gid = true;
  options.security_context = true;
  // Below what an AF_UNIX socket has already: no change is asked for.
  options.receive_buffer = 4096;
  return options;
}

// The log line of one flag being set. The bit appears twice, as the mask of flags to change and as
// their new value, so each call leaves the other flags alone; bit 4 gives "nfq_set_queue_flags q3
// 4 4".
std::string Flag(std::uint32_t bit) {
  return "nfq_set_queue_flags q3 " + std::to_string(bit) + " " + std::to_string(bit);
}

// The full log of Queue::Open(kNumber, SomeOptions()). Positions matter, since OpenThrough cuts
// this list by count: the descriptor is the 9th call and the flags are the 10th to 14th. A call
// added in the middle shifts the counts of the later rows in kOpenCases. It must also stay defined
// above that table, whose initialisation reads it.
const Log kOpenSteps = {"nfq_open h1",
                        "nfq_unbind_pf h1 2",
                        "nfq_unbind_pf h1 10",
                        "nfq_bind_pf h1 2",
                        "nfq_bind_pf h1 10",
                        "nfq_create_queue h1 3",
                        "nfq_set_queue_maxlen q3 50",
                        "nfq_set_mode q3 1 128",
                        "nfq_fd h1",
                        Flag(NFQA_CFG_F_FAIL_OPEN),
                        Flag(NFQA_CFG_F_GSO),
                        Flag(NFQA_CFG_F_CONNTRACK),
                        Flag(NFQA_CFG_F_UID_GID),
                        Flag(NFQA_CFG_F_SECCTX)};

// The first `calls` entries of kOpenSteps, then `cleanup`. OpenThrough(6, kQueueGone) ends with
// the queue's creation, its destruction and the close. `calls` must not exceed the 14 steps, or
// the range would run past the end of the list.
Log OpenThrough(std::size_t calls, const Log& cleanup) {
  return Join({kOpenSteps.begin(), kOpenSteps.begin() + static_cast<std::ptrdiff_t>(calls)}, cleanup);
}

// The queue handle goes before the library handle it was created from.
const Log kQueueGone = {"nfq_destroy_queue q3", "nfq_close h1"};

TEST(QueueOpenTest, SetsUpWithOptionsInOrderAndTearsDownQueueBeforeLibrary) {
  // Declared before the queue, so it is destroyed after it and still there to log the teardown.
  FakeNfq fake;
  {
    // The inner block ends the queue's life, so that the second check sees the log with the two
    // teardown calls added.
    auto queue = netfilter::Queue::Open(kNumber, SomeOptions());
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(SetupLog(fake), kOpenSteps);
  }
  EXPECT_EQ(SetupLog(fake), OpenThrough(kOpenSteps.size(), kQueueGone));
  EXPECT_EQ(fake.Misuses(), Log{});
}

TEST(QueueOpenTest, DefaultsAskForNoFlag) {
  FakeNfq fake;
  auto queue = netfilter::Queue::Open(kNumber);
  ASSERT_TRUE(queue) << queue.error().text();
  // One comparison covers both claims: the default mode and range are logged as 2 and 65535, and a
  // flag call would appear as a further entry.
  EXPECT_EQ(fake.Log({"nfq_set_mode", "nfq_set_queue_flags"}), Log{"nfq_set_mode q3 2 65535"});
}

// One row of the Queue::Open failure table. The text is the step, a colon and the errno's wording,
// followed in some rows by a hint in parentheses; step and code are also checked by themselves, as
// a caller reads them.
struct OpenCase {
  std::string name;
  Fault fault;
  std::string want_step;
  int want_code;
  std::string want_text;
  Log want_log;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The hint depends on the step as well as the code. EPERM points to CAP_NET_ADMIN, except from
// nfq_create_queue, where it means another process has the queue; EINVAL means a missing kernel
// feature for a flag, but gets no hint when an unbind or the creation leaves it. Once nfq_fd has
// given a descriptor, the clean-up starts with a drain. SecurityContextInvalid strikes the 5th
// flag call, so 9 + 5 = 14 steps come before its clean-up.
const OpenCase kOpenCases[] = {
    {"OpenFails",
     {"nfq_open", 1, FaultKind::kFail, EPERM},
     "open queue 3",
     EPERM,
     "open queue 3: operation not permitted (needs CAP_NET_ADMIN)",
     OpenThrough(1, {})},
    {"UnbindLeavesErrno",
     {"nfq_unbind_pf", 1, FaultKind::kErrnoOnly, EINVAL},
     "bind queue 3 (AF_INET)",
     EINVAL,
     "bind queue 3 (AF_INET): invalid argument",
     OpenThrough(2, {"nfq_close h1"})},
    {"BindInet6Fails",
     {"nfq_bind_pf", 2, FaultKind::kFail, EPERM},
     "bind queue 3 (AF_INET6)",
     EPERM,
     "bind queue 3 (AF_INET6): operation not permitted (needs CAP_NET_ADMIN)",
     OpenThrough(5, {"nfq_close h1"})},
    {"CreateRefused",
     {"nfq_create_queue", 1, FaultKind::kFail, EPERM},
     "bind queue 3",
     EPERM,
     "bind queue 3: operation not permitted (queue 3 is bound by another process)",
     OpenThrough(6, {"nfq_close h1"})},
    {"CreateLeavesErrno",
     {"nfq_create_queue", 1, FaultKind::kErrnoOnly, EINVAL},
     "bind queue 3",
     EINVAL,
     "bind queue 3: invalid argument",
     OpenThrough(6, kQueueGone)},
    {"LengthFails",
     {"nfq_set_queue_maxlen", 1, FaultKind::kFail, ENOMEM},
     "set queue 3 length to 50",
     ENOMEM,
     "set queue 3 length to 50: cannot allocate memory",
     OpenThrough(7, kQueueGone)},
    {"ModeFailsWithoutErrno",
     {"nfq_set_mode", 1, FaultKind::kFail, 0},
     "set queue 3 copy mode meta, range 128",
     0,
     "set queue 3 copy mode meta, range 128: <nil>",
     OpenThrough(8, kQueueGone)},
    {"DescriptorLeavesErrno",
     {"nfq_fd", 1, FaultKind::kErrnoOnly, EMFILE},
     "get queue 3 descriptor",
     EMFILE,
     "get queue 3 descriptor: too many open files",
     OpenThrough(9, Join({"recvfrom h1"}, kQueueGone))},
    {"FirstFlagLeavesErrno",
     {"nfq_set_queue_flags", 1, FaultKind::kErrnoOnly, EPERM},
     "set queue 3 flag fail-open",
     EPERM,
     "set queue 3 flag fail-open: operation not permitted (needs CAP_NET_ADMIN)",
     OpenThrough(10, Join({"recvfrom h1"}, kQueueGone))},
    {"GsoNotOffered",
     {"nfq_set_queue_flags", 2, FaultKind::kFail, EOPNOTSUPP},
     "set queue 3 flag gso",
     EOPNOTSUPP,
     "set queue 3 flag gso: operation not supported (this kernel does not offer it)",
     OpenThrough(11, Join({"recvfrom h1"}, kQueueGone))},
    {"SecurityContextInvalid",
     {"nfq_set_queue_flags", 5, FaultKind::kFail, EINVAL},
     "set queue 3 flag security-context",
     EINVAL,
     "set queue 3 flag security-context: invalid argument (this kernel does not offer it)",
     OpenThrough(14, Join({"recvfrom h1"}, kQueueGone))},
};

class QueueOpenFailureTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(QueueOpenFailureTest, NamesStepCodeAndHintAndCleansUpInOrder) {
  const OpenCase& c = GetParam();
  FakeNfq fake;
  fake.Inject(c.fault);
  const auto queue = netfilter::Queue::Open(kNumber, SomeOptions());
  // Stops the test if the queue did open, as there would be no error for the lines below to read.
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().step(), c.want_step);
  EXPECT_EQ(queue.error().code(), c.want_code);
  EXPECT_EQ(queue.error().text(), c.want_text);
  EXPECT_EQ(SetupAndDrainLog(fake), c.want_log);
  EXPECT_EQ(fake.Misuses(), Log{});
}

INSTANTIATE_TEST_SUITE_P(Steps, QueueOpenFailureTest, ::testing::ValuesIn(kOpenCases), testsupport::RowName());

// Options the kernel would take and then not honour are refused before any call: a queue of length 0 drops
// every packet, and a release verdict the kernel does not know leaves released packets queued for good.
TEST(QueueOpenTest, RefusesOptionsTheKernelCannotHonour) {
  // Starts from the defaults and changes one option, so a refusal can only come from that option.
  const auto with = [](auto change) {
    netfilter::Options options;
    change(options);
    return options;
  };
  // The casts make enum values that no enumerator names, which is how a caller could get past the
  // type.
  const struct {
    const char* name;
    netfilter::Options options;
    std::string want_text;
  } cases[] = {
      {"queue length 0", with([](auto& o) { o.queue_length = 0; }),
       "set queue 3 length to 0: invalid argument (Options::queue_length is at least 1)"},
      {"negative receive buffer", with([](auto& o) { o.receive_buffer = -1; }),
       "set queue 3 receive buffer to -1 bytes: invalid argument (Options::receive_buffer is 0 or a size)"},
      {"release verdict 42", with([](auto& o) { o.release_verdict = static_cast<netfilter::ReleaseVerdict>(42); }),
       "open queue 3: invalid argument (Options::release_verdict is kDrop or kAccept)"},
      {"copy mode 7", with([](auto& o) { o.copy_mode = static_cast<netfilter::CopyMode>(7); }),
       "set queue 3 copy mode: invalid argument (Options::copy_mode is kNone, kMeta or kPacket)"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that the empty log checked below speaks for this case alone.
    FakeNfq fake;
    const auto queue = netfilter::Queue::Open(kNumber, c.options);
    ASSERT_FALSE(queue) << c.name;
    EXPECT_EQ(queue.error().code(), EINVAL) << c.name;
    EXPECT_EQ(queue.error().text(), c.want_text) << c.name;
    // Not even nfq_open may appear: the options are checked before a handle exists, which leaves
    // nothing to clean up.
    EXPECT_EQ(SetupAndDrainLog(fake), Log{}) << c.name;
  }
}

}  // namespace
