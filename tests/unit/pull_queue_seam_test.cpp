// The pull queue's verdict calls and lifetimes through the fake library:
// which call a decision becomes, what it carries, when a batch message
// covers packets, and that the queue stays bound until its last packet is gone.

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"

namespace {

using netfilter::Decision;
using netfilter::Packet;
using netfilter::Queue;
using netfilter::Wait;
using testsupport::Encode;
using testsupport::FakeMessage;
using testsupport::FakeNfq;
using testsupport::FakeVerdict;
using Log = std::vector<std::string>;

using testsupport::kIpv4;

std::vector<std::uint8_t> PacketBytes(std::uint32_t id) {
  FakeMessage message;
  message.id = id;
  message.payload = kIpv4;
  return Encode(message);
}

/// One datagram holding a message for each of `ids`, as the kernel batches them.
std::vector<std::uint8_t> Messages(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint8_t> all;
  for (const std::uint32_t id : ids) {
    const auto one = PacketBytes(id);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

class PullQueueSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Queue::Open(0);
    ASSERT_TRUE(opened) << opened.error().text();
    queue_.emplace(std::move(opened).value());
  }

  /// Delivers one packet message per id, each its own datagram, and receives them all.
  std::vector<Packet> ReceiveAll(const std::vector<std::uint32_t>& ids) {
    for (const std::uint32_t id : ids) {
      fake_.Deliver(PacketBytes(id));
    }
    std::vector<Packet> packets;
    const auto got = queue_->ReceiveBatch(packets, ids.size(), Wait::kDontWait);
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_EQ(packets.size(), ids.size());
    return packets;
  }

  /// The sends of verdicts so far, each followed by its messages.
  [[nodiscard]] Log VerdictLog() const { return fake_.Log({"sendmsg", "verdict", "verdict_batch"}); }

  FakeNfq fake_;
  std::optional<Queue> queue_;
};

struct DecisionCase {
  std::string name;
  Decision decision;
  FakeVerdict want;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public PullQueueSeamTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, BecomesOneVerdictCall) {
  const DecisionCase& c = GetParam();
  std::vector<Packet> packets = ReceiveAll({9});
  ASSERT_EQ(packets.size(), 1U);
  ASSERT_TRUE(packets[0].Give(c.decision));
  EXPECT_EQ(fake_.Verdicts(), std::vector<FakeVerdict>{c.want});
}

const DecisionCase kDecisions[] = {
    {"Accept", Decision::Accept(), {0, 9, NF_ACCEPT, std::nullopt, {}, false}},
    {"MarkGoesWithIt", Decision::Accept().WithMark(0x2A), {0, 9, NF_ACCEPT, 0x2A, {}, false}},
    {"PayloadPassed", Decision::Accept().WithPayload({1, 2, 3}), {0, 9, NF_ACCEPT, std::nullopt, {1, 2, 3}, false}},
    {"MarkAndPayload", Decision::Drop().WithMark(1).WithPayload({4}), {0, 9, NF_DROP, 1, {4}, false}},
};

INSTANTIATE_TEST_SUITE_P(Decisions, DecisionTest, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<DecisionCase>& row) { return row.param.name; });

// All the packets still owed: one batch message up to the highest id.
TEST_F(PullQueueSeamTest, BatchOfAllOwedPacketsIsOneMessage) {
  std::vector<Packet> packets = ReceiveAll({3, 4, 5});
  ASSERT_TRUE(queue_->GiveBatch(packets, Decision::Accept()));
  std::vector<Packet> marked = ReceiveAll({6});
  ASSERT_TRUE(queue_->GiveBatch(marked, Decision::Drop().WithMark(8)));
  EXPECT_EQ(VerdictLog(), (Log{"sendmsg h1 1", "verdict_batch q0 5 1", "sendmsg h1 1", "verdict_batch q0 6 0 mark 8"}));
}

// Another packet is owed, so a batch up to the highest id would answer it too: one verdict each, in one send.
TEST_F(PullQueueSeamTest, BatchWhileAnotherIsOwedGoesPacketByPacket) {
  std::vector<Packet> packets = ReceiveAll({3, 4, 5});
  std::vector<Packet> some;
  some.push_back(std::move(packets[0]));
  some.push_back(std::move(packets[2]));
  ASSERT_TRUE(queue_->GiveBatch(some, Decision::Accept()));
  EXPECT_EQ(VerdictLog(), (Log{"sendmsg h1 2", "verdict q0 3 1", "verdict q0 5 1"}));
}

TEST_F(PullQueueSeamTest, FailedSendNamesPacketAndErrno) {
  fake_.Inject({"sendmsg", 1, testsupport::FaultKind::kFail, ENOBUFS});
  std::vector<Packet> packets = ReceiveAll({12});
  const auto sent = packets[0].Give(Decision::Accept().WithMark(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().step(), "verdict for packet 12 of queue 0");
  EXPECT_EQ(sent.error().code(), ENOBUFS);
}

// The release verdict for a packet nobody answered comes before the unbind,
// which waits for the last packet; packets left in a message go with the queue.
TEST_F(PullQueueSeamTest, BindingLastsUntilLastPacketIsGone) {
  fake_.Deliver(Messages({20, 21}));
  auto first = queue_->TryReceive();
  ASSERT_TRUE(first && *first);
  std::optional<Packet> held = std::move(**first);
  queue_.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}), Log{"verdict q0 21 0"});
  held.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}),
            (Log{"verdict q0 21 0", "verdict q0 20 0", "nfq_destroy_queue q0", "nfq_close h1"}));
  EXPECT_EQ(fake_.Misuses(), Log{});
}

// What waits on the socket at the end is answered with the release verdict before the unbind.
TEST_F(PullQueueSeamTest, TeardownReleasesWaitingPacketsBeforeUnbinding) {
  fake_.Deliver(PacketBytes(30));
  fake_.Deliver(testsupport::EncodeRefusal(-ENOENT));
  queue_.reset();
  EXPECT_EQ(fake_.Log({"verdict", "nfq_destroy_queue", "nfq_close"}),
            (Log{"verdict q0 30 0", "nfq_destroy_queue q0", "nfq_close h1"}));
}

TEST_F(PullQueueSeamTest, CountsRefusalsAndForeignMessages) {
  fake_.Deliver(testsupport::EncodeRefusal(-ENOENT));
  fake_.Deliver(PacketBytes(40), 4242);
  fake_.Deliver(PacketBytes(41));
  auto got = queue_->TryReceive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id(), 41U);
  EXPECT_EQ(queue_->stats().refused, 1U);
  EXPECT_EQ(queue_->stats().ignored, 1U);
  // Neither reached the library; the queue's own packet message is read without it.
  EXPECT_TRUE(fake_.Log({"nfq_handle_packet"}).empty());
}

// The queue reads its own packet messages straight from the datagram; from
// the first message that is not one of them, the library gets the rest, as
// it got the whole datagram before.
TEST_F(PullQueueSeamTest, HandsTheLibraryEverythingFromTheFirstMessageNotItsOwn) {
  FakeMessage other;
  other.queue = 5;
  other.id = 2;
  other.payload = kIpv4;
  const auto own = [](std::uint32_t id) { return PacketBytes(id); };
  const auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  auto cut = join({own(1), own(2)});
  cut.resize(cut.size() - 3);
  const struct {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::vector<std::uint32_t> want_ids;
    std::size_t want_library_calls;
  } cases[] = {
      {"only its own", join({own(1), own(2), own(3)}), {1, 2, 3}, 0},
      {"another queue's message in between", join({own(1), Encode(other), own(3)}), {1, 3}, 1},
      {"another queue's message first", join({Encode(other), own(3)}), {3}, 1},
      {"the last message cut short", cut, {1}, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = fake_.Log({"nfq_handle_packet"}).size();
    fake_.Deliver(c.datagram);
    std::vector<Packet> packets;
    const auto got = queue_->ReceiveBatch(packets, 8, Wait::kDontWait);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    std::vector<std::uint32_t> ids;
    for (Packet& packet : packets) {
      ids.push_back(packet.id());
      (void)packet.Accept();
    }
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(fake_.Log({"nfq_handle_packet"}).size() - before, c.want_library_calls) << c.name;
  }
}

}  // namespace

// --- Waiting, timing out and being interrupted -----------------------------------

using PullQueueWaitTest = PullQueueSeamTest;
using std::chrono::milliseconds;

// A timed receive gives what is there, and gives nothing once its time is up without a packet.
TEST_F(PullQueueWaitTest, ReceiveForGivesAPacketOrNothingInTime) {
  fake_.Deliver(PacketBytes(50));
  auto got = queue_->ReceiveFor(milliseconds(1000));
  ASSERT_TRUE(got && *got) << (got ? "timed out" : got.error().text());
  EXPECT_EQ((*got)->id(), 50U);

  const auto start = std::chrono::steady_clock::now();
  auto none = queue_->ReceiveFor(milliseconds(30));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

// Interrupt wakes a receive blocked on another thread, and every receive after it fails the same way at once.
TEST_F(PullQueueWaitTest, InterruptEndsEveryWait) {
  std::optional<netfilter::Error> blocked;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    if (!got) {
      blocked = got.error();
    }
  });
  // Whether or not the thread is inside its wait yet, it must end.
  std::this_thread::sleep_for(milliseconds(20));
  queue_->Interrupt();
  waiting.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code(), ECANCELED);
  EXPECT_EQ(blocked->text(), "receive from queue 0: operation canceled (the queue was interrupted)");

  fake_.Deliver(PacketBytes(51));
  std::vector<Packet> batch;
  const auto later = {queue_->ReceiveFor(milliseconds(1000)).has_value(), queue_->TryReceive().has_value(),
                      queue_->ReceiveBatch(batch, 4, Wait::kBlock).has_value()};
  for (const bool received : later) {
    EXPECT_FALSE(received);
  }
  EXPECT_TRUE(batch.empty());
}

// Any timeout the type can hold waits, at worst for ever; one of 0 or less does not wait.
TEST_F(PullQueueWaitTest, ReceiveForWaitsAsLongAsAsked) {
  using std::chrono::hours;
  for (const milliseconds timeout : {milliseconds::max(), milliseconds(hours(24 * 365 * 400))}) {
    std::optional<std::uint32_t> id;
    std::thread waiting([&] {
      auto got = queue_->ReceiveFor(timeout);
      ASSERT_TRUE(got) << got.error().text();
      if (*got) {
        id = (*got)->id();
        (void)(*got)->Accept();
      }
    });
    std::this_thread::sleep_for(milliseconds(20));
    fake_.Deliver(PacketBytes(60));
    waiting.join();
    EXPECT_EQ(id, 60U) << timeout.count() << " ms";
  }
  for (const milliseconds timeout : {milliseconds(0), milliseconds(-1), milliseconds::min()}) {
    auto none = queue_->ReceiveFor(timeout);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none) << timeout.count() << " ms";
  }
}

// An event loop that waits on fd() wakes at Interrupt, and its receive fails as every later one does.
TEST_F(PullQueueWaitTest, InterruptMakesTheDescriptorReadable) {
  pollfd watched{queue_->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&watched, 1, 0), 0);
  std::thread([this] { queue_->Interrupt(); }).join();
  EXPECT_EQ(poll(&watched, 1, 0), 1);
  EXPECT_EQ(queue_->TryReceive().error().code(), ECANCELED);
}

// What a receive read ahead is not given out once the queue is interrupted:
// it gets the release verdict when the queue goes, as what waits in the kernel does.
TEST_F(PullQueueWaitTest, InterruptLeavesWhatWasReadAheadToTheRelease) {
  for (const std::uint32_t id : {70U, 71U, 72U}) {
    fake_.Deliver(PacketBytes(id));
  }
  auto first = queue_->TryReceive();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*first)->Accept());
  queue_->Interrupt();
  std::vector<Packet> batch;
  const auto later = {queue_->TryReceive().error().code(), queue_->ReceiveBatch(batch, 4).error().code()};
  for (const int code : later) {
    EXPECT_EQ(code, ECANCELED);
  }
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(fake_.Verdicts(), (std::vector<FakeVerdict>{{0, 70, NF_ACCEPT, std::nullopt, {}, false}}));
  queue_.reset();
  EXPECT_EQ(fake_.Verdicts(), (std::vector<FakeVerdict>{{0, 70, NF_ACCEPT, std::nullopt, {}, false},
                                                        {0, 71, NF_DROP, std::nullopt, {}, false},
                                                        {0, 72, NF_DROP, std::nullopt, {}, false}}));
}

// Destroying the queue wakes a receive blocked in it on another thread, which
// then touches nothing of it: under AddressSanitizer, a use after free fails this.
TEST_F(PullQueueWaitTest, DestroyingTheQueueEndsAReceiveBlockedInIt) {
  std::optional<int> ended;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    ended = got ? 0 : got.error().code();
  });
  // Whether or not the thread is inside its wait yet, it must end.
  std::this_thread::sleep_for(milliseconds(20));
  queue_.reset();
  waiting.join();
  EXPECT_EQ(ended, ECANCELED);
}

namespace {

/// The queue that InterruptFromHandler interrupts.
std::atomic<Queue*> interrupted_by_signal{nullptr};
/// Whether errno was the same after Interrupt as before it, in the handler.
std::atomic<bool> errno_kept{false};

void InterruptFromHandler(int /*signal*/) {
  Queue* queue = interrupted_by_signal.load();
  if (queue != nullptr) {
    const int interrupted_code_errno = errno;
    queue->Interrupt();
    errno_kept = errno == interrupted_code_errno;
  }
}

}  // namespace

// Interrupt may be called from a signal handler (it is an atomic store and a write, and keeps errno): a handler
// that runs on this thread ends a receive's wait on another. ThreadSanitizer reports a call in the handler that
// is not async-signal-safe.
TEST_F(PullQueueWaitTest, InterruptFromASignalHandlerEndsAWait) {
  struct sigaction handler {};
  struct sigaction before {};
  handler.sa_handler = InterruptFromHandler;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &handler, &before), 0);
  interrupted_by_signal = &*queue_;
  std::optional<netfilter::Error> blocked;
  std::thread waiting([&] {
    auto got = queue_->Receive();
    if (!got) {
      blocked = got.error();
    }
  });
  std::this_thread::sleep_for(milliseconds(20));
  // To this thread, not the waiting one, whose wait the signal would interrupt with EINTR.
  EXPECT_EQ(raise(SIGUSR2), 0);
  waiting.join();
  sigaction(SIGUSR2, &before, nullptr);
  interrupted_by_signal = nullptr;
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->code(), ECANCELED);
  EXPECT_TRUE(errno_kept) << "the handler's Interrupt changed errno under the code it interrupted";
}

// A moved-from queue answers every call with an empty value or an error, never by touching the moved state.
TEST_F(PullQueueWaitTest, AMovedFromQueueIsEmpty) {
  Queue moved = std::move(*queue_);
  Queue& empty = *queue_;  // NOLINT(bugprone-use-after-move): what this case is about
  EXPECT_EQ(empty.number(), 0);
  EXPECT_EQ(empty.fd(), -1);
  EXPECT_EQ(empty.stats().received, 0U);
  empty.Interrupt();
  std::vector<Packet> batch;
  const auto receive = empty.Receive();
  ASSERT_FALSE(receive);
  EXPECT_EQ(receive.error().code(), EBADF);
  EXPECT_EQ(receive.error().text(), "receive: bad file descriptor (the Queue was moved from)");
  EXPECT_EQ(empty.TryReceive().error().code(), EBADF);
  EXPECT_EQ(empty.ReceiveFor(milliseconds(1)).error().code(), EBADF);
  EXPECT_EQ(empty.ReceiveBatch(batch, 1).error().code(), EBADF);
  EXPECT_EQ(empty.GiveBatch(batch, Decision::Accept()).error().code(), EBADF);
  EXPECT_GE(moved.fd(), 0);
}
