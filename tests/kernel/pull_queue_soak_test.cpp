// The pull queue soaked (soak.h): queues 0, 1 and 2 as netfilter::Queue
// binds them, answered from several threads, every datagram accounted for.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tins/pdu.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netfilter/queue.h"
#include "tests/kernel/fixture.h"
#include "tests/kernel/soak.h"
#include "tests/support/netns.h"
#include "tests/support/subprocess.h"

namespace {

using soak::Clock;
using soak::kFlowTimeout;
using soak::kQueues;
using soak::PrintRow;
using soak::Queues;
using soak::Settled;
using soak::Sum;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// Queues 0, 1 and 2 as netfilter::Queue binds them, read by one thread each
/// and answered by a pool of others: every verdict kind but repeat, marks
/// and replaced payloads among them, some given a batch at a time. The
/// library drops nothing, so every datagram sent either arrives or was
/// dropped by a verdict; and the marks and replacements arrive as given.
namespace pullsoak {

constexpr std::uint16_t kBasePort = 7000;
/// Flows: each queue gets an IPv4 and an IPv6 one.
constexpr std::size_t kFlows = std::size_t{2} * kQueues;
constexpr std::uint32_t kMark = 5;
/// Datagrams a flow sends per round.
constexpr std::uint64_t kPerRound = 1500;
/// Datagrams a flow may have under way (sent, not yet arrived nor dropped):
/// well within the kernel queue and the sockets' buffers, so nothing is lost
/// for room and the accounting can be exact.
constexpr std::uint64_t kWindow = 64;
constexpr std::array<std::size_t, 7> kSizes{8, 20, 200, 1400, 4000, 9000, 16000};
/// Answering threads, besides the receiving one per queue.
constexpr int kAnswerers = 3;
/// Every this many received batches, the receiving thread answers the whole batch itself.
constexpr int kBatchEvery = 5;

std::uint16_t PortOf(std::size_t flow) { return static_cast<std::uint16_t>(kBasePort + flow); }
std::uint32_t QueueOf(std::size_t flow) { return static_cast<std::uint32_t>(flow % kQueues); }
bool IsV6(std::size_t flow) { return flow >= kQueues; }

/// A datagram of sequence number `seq`: the number, then bytes that follow from it.
std::vector<std::uint8_t> Datagram(std::uint64_t seq) {
  std::vector<std::uint8_t> bytes(kSizes[seq % kSizes.size()]);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = i < 8 ? static_cast<std::uint8_t>(seq >> (8 * i)) : static_cast<std::uint8_t>(seq + i);
  }
  return bytes;
}

std::uint64_t SeqOf(const std::vector<std::uint8_t>& data) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8 && i < data.size(); ++i) {
    seq |= std::uint64_t{data[i]} << (8 * i);
  }
  return seq;
}

/// A replaced datagram: the number kept, the rest inverted.
void Replace(std::vector<std::uint8_t>& data) {
  for (std::size_t i = 8; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(~data[i]);
  }
}

/// What one flow's consumers and receiver counted.
struct FlowCount {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> marked{0};
  std::atomic<std::uint64_t> replaced{0};
  std::atomic<std::uint64_t> arrived_replaced{0};
  std::atomic<std::uint64_t> corrupt{0};
};

std::array<FlowCount, kFlows>& Counts() {
  static std::array<FlowCount, kFlows> counts;
  return counts;
}

/// Starts the counts afresh: the rule counters they are held against are new in each namespace.
void ResetCounts() {
  for (FlowCount& c : Counts()) {
    for (std::atomic<std::uint64_t>* n :
         {&c.sent, &c.arrived, &c.dropped, &c.marked, &c.replaced, &c.arrived_replaced, &c.corrupt}) {
      n->store(0);
    }
  }
}

/// The flow a packet belongs to, from its destination port; kFlows when it is none of ours.
std::size_t FlowOf(const netfilter::Packet& packet) {
  const auto udp = packet.ip().UDP();
  if (!udp || udp->dport() < kBasePort || udp->dport() >= kBasePort + kFlows) {
    return kFlows;
  }
  return udp->dport() - kBasePort;
}

/// Answers one packet as its sequence number says.
void Answer(netfilter::Packet& packet) {
  using netfilter::Decision;
  const std::size_t flow = FlowOf(packet);
  if (flow == kFlows) {
    EXPECT_TRUE(packet.Accept().has_value());
    return;
  }
  FlowCount& count = Counts()[flow];
  const auto layers = packet.ip().Layers();
  const Tins::RawPDU* raw = layers ? layers->find_pdu<Tins::RawPDU>() : nullptr;
  const std::uint64_t seq = raw == nullptr ? 0 : SeqOf(raw->payload());
  netfilter::Status given;
  switch (seq % 5) {
    case 0:
      given = packet.Drop();
      count.dropped.fetch_add(1);
      break;
    case 1:
      given = packet.Accept();
      break;
    case 2:
      given = packet.Give(Decision::Accept().WithMark(kMark));
      count.marked.fetch_add(1);
      break;
    default: {
      const std::unique_ptr<Tins::PDU> copy(layers->clone());
      Replace(copy->rfind_pdu<Tins::RawPDU>().payload());
      Decision decision = seq % 5 == 3 ? Decision::Accept() : Decision::Accept().WithMark(kMark);
      if (seq % 5 == 4) {
        count.marked.fetch_add(1);
      }
      // Eight bytes are the number alone: replaced, they arrive as they were sent.
      count.replaced.fetch_add(raw->payload().size() > 8 ? 1 : 0);
      given = packet.Give(std::move(decision).WithPayload(*copy));
      break;
    }
  }
  EXPECT_TRUE(given.has_value()) << given.error().text();
}

/// Packets handed from the receiving threads to the answering ones.
class Work {
 public:
  void Put(std::vector<netfilter::Packet>& packets) {
    {
      const std::scoped_lock lock(mutex_);
      for (netfilter::Packet& p : packets) {
        queue_.push_back(std::move(p));
      }
    }
    packets.clear();
    ready_.notify_all();
  }
  /// The next packet, or nullopt once closed and empty.
  std::optional<netfilter::Packet> Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) {
      return std::nullopt;
    }
    std::optional<netfilter::Packet> packet(std::move(queue_.front()));
    queue_.pop_front();
    return packet;
  }
  void Close() {
    {
      const std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<netfilter::Packet> queue_;
  bool closed_ = false;
};

/// Receives from `queue` until `stop`, handing packets to `work` or, now and
/// then, answering a whole batch with one marked accept, or each of its
/// packets itself.
void ReceiveLoop(netfilter::Queue& queue, Work& work, const std::atomic<bool>& stop) {
  std::vector<netfilter::Packet> batch;
  int batches = 0;
  while (!stop.load()) {
    pollfd watched{queue.fd(), POLLIN, 0};
    if (poll(&watched, 1, 20) <= 0) {
      continue;
    }
    auto got = queue.ReceiveBatch(batch, 32, netfilter::Wait::kDontWait);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    if (batch.empty()) {
      continue;
    }
    if (++batches % kBatchEvery == 0) {
      for (const netfilter::Packet& p : batch) {
        const std::size_t flow = FlowOf(p);
        if (flow < kFlows) {
          Counts()[flow].marked.fetch_add(1);
        }
      }
      const netfilter::Status given = queue.GiveBatch(batch, netfilter::Decision::Accept().WithMark(kMark));
      EXPECT_TRUE(given.has_value()) << given.error().text();
      batch.clear();
    } else if (batches % kBatchEvery == 1) {
      // Answered here, packet by packet: the verdicts the receiving thread holds back to leave together.
      for (netfilter::Packet& p : batch) {
        Answer(p);
      }
      batch.clear();
    } else {
      work.Put(batch);
    }
  }
}

/// A UDP socket of `flow`'s family on loopback: bound to the flow's port to receive, else to any port.
int Socket(std::size_t flow, bool receiving) {
  const bool v6 = IsV6(flow);
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  const int room = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, receiving ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &room, sizeof room);
  if (!receiving) {
    return fd;
  }
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(PortOf(flow));
    address.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PortOf(flow));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  return fd;
}

/// Counts what arrives at `fd` for `flow` until `stop`, checking each datagram.
void ArrivalLoop(int fd, std::size_t flow, const std::atomic<bool>& stop) {
  FlowCount& count = Counts()[flow];
  std::vector<std::uint8_t> buffer(0xFFFF);
  while (!stop.load()) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 20) <= 0) {
      continue;
    }
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) {
      continue;
    }
    const std::vector<std::uint8_t> data(buffer.begin(), buffer.begin() + got);
    std::vector<std::uint8_t> want = Datagram(SeqOf(data));
    if (data == want) {
      count.arrived.fetch_add(1);
      continue;
    }
    Replace(want);
    if (data == want) {
      count.arrived.fetch_add(1);
      count.arrived_replaced.fetch_add(1);
    } else {
      count.corrupt.fetch_add(1);
    }
  }
}

/// Sends `datagrams` on `flow`, never more than kWindow under way, within `limit`.
void SendFlow(std::size_t flow, std::uint64_t datagrams, milliseconds limit) {
  FlowCount& count = Counts()[flow];
  const int fd = Socket(flow, false);
  sockaddr_storage to{};
  socklen_t size = 0;
  if (IsV6(flow)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(PortOf(flow));
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(PortOf(flow));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  }
  const Clock::time_point end = Clock::now() + limit;
  const std::uint64_t first = count.sent.load();
  for (std::uint64_t seq = first; seq < first + datagrams && Clock::now() < end; ++seq) {
    while (count.sent.load() - count.arrived.load() - count.dropped.load() >= kWindow && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::vector<std::uint8_t> bytes = Datagram(seq);
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), size) ==
        static_cast<ssize_t>(bytes.size())) {
      count.sent.fetch_add(1);
    } else {
      ADD_FAILURE() << "flow " << flow << ": send failed: " << std::strerror(errno);
      break;
    }
  }
  close(fd);
}

/// Whether every datagram sent on every flow has arrived or been dropped.
bool AllSettled() {
  return std::ranges::all_of(Counts(), [](const FlowCount& c) {
    return c.arrived.load() + c.dropped.load() + c.corrupt.load() == c.sent.load();
  });
}

}  // namespace pullsoak

class PullQueueSoakTest : public soak::SoakTest {};

TEST_P(PullQueueSoakTest, AccountsForEveryDatagram) {
  namespace ps = pullsoak;
  ps::ResetCounts();
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    const std::string tool = ps::IsV6(flow) ? "ip6tables" : "iptables";
    const std::string port = std::to_string(ps::PortOf(flow));
    testsupport::MustRun({tool, "-t", "raw", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", port, "-j", "NFQUEUE",
                          "--queue-num", std::to_string(ps::QueueOf(flow))});
    // Counts the marked arrivals.
    testsupport::MustRun({tool, "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", port, "-m", "mark", "--mark",
                          std::to_string(ps::kMark), "-m", "comment", "--comment", "pull-marked"});
  }
  netfilter::Options options;
  options.queue_length = 4096;
  auto opened = netfilter::Queue::OpenRange(0, kQueues, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::vector<netfilter::Queue>& queues = *opened;

  std::atomic<bool> stop_receiving{false};
  std::atomic<bool> stop_arrivals{false};
  ps::Work work;
  std::vector<std::thread> threads;
  for (netfilter::Queue& queue : queues) {
    threads.emplace_back([&] { ps::ReceiveLoop(queue, work, stop_receiving); });
  }
  for (int i = 0; i < ps::kAnswerers; ++i) {
    threads.emplace_back([&work] {
      while (std::optional<netfilter::Packet> packet = work.Take()) {
        ps::Answer(*packet);
      }
    });
  }
  std::array<int, ps::kFlows> receivers{};
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    receivers[flow] = ps::Socket(flow, true);
    threads.emplace_back([&, flow] { ps::ArrivalLoop(receivers[flow], flow, stop_arrivals); });
  }

  const Clock::time_point start = Clock::now();
  int rounds = 0;
  while (SoakLength().More(rounds, Sum(Queues()), start)) {
    std::vector<std::thread> senders;
    for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
      senders.emplace_back([flow] { ps::SendFlow(flow, ps::kPerRound, kFlowTimeout); });
    }
    for (std::thread& sender : senders) {
      sender.join();
    }
    ++rounds;
  }
  const Clock::time_point settle_end = Clock::now() + seconds(10);
  while (!ps::AllSettled() && Clock::now() < settle_end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto rows = Settled();
  const double soak_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  stop_receiving = true;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    threads[i].join();
  }
  work.Close();
  for (std::size_t i = queues.size(); i < queues.size() + ps::kAnswerers; ++i) {
    threads[i].join();
  }
  stop_arrivals = true;
  for (std::size_t i = queues.size() + ps::kAnswerers; i < threads.size(); ++i) {
    threads[i].join();
  }
  for (const int fd : receivers) {
    close(fd);
  }

  std::uint64_t marked_given = 0;
  std::uint64_t sent = 0;
  std::cout << "soak " << SoakLength().name << " (pull queues): " << rounds << " rounds in " << soak_seconds << " s\n";
  PrintRow({"flow", "sent", "arrived", "dropped", "marked", "replaced", "repl_arriv", "corrupt"});
  for (std::size_t flow = 0; flow < ps::kFlows; ++flow) {
    const ps::FlowCount& c = ps::Counts()[flow];
    PrintRow({std::to_string(flow), std::to_string(c.sent), std::to_string(c.arrived), std::to_string(c.dropped),
              std::to_string(c.marked), std::to_string(c.replaced), std::to_string(c.arrived_replaced),
              std::to_string(c.corrupt)});
    SCOPED_TRACE("flow " + std::to_string(flow));
    EXPECT_EQ(c.corrupt.load(), 0U) << "datagrams arrived neither as sent nor as replaced";
    EXPECT_EQ(c.arrived.load() + c.dropped.load(), c.sent.load()) << "datagrams neither arrived nor dropped";
    EXPECT_EQ(c.arrived_replaced.load(), c.replaced.load()) << "replaced payloads that did not arrive as given";
    EXPECT_GT(c.dropped.load(), 0U);
    EXPECT_GT(c.replaced.load(), 0U);
    marked_given += c.marked.load();
    sent += c.sent.load();
  }
  EXPECT_GE(sent, SoakLength().packets) << "the soak ran out of time";
  EXPECT_GE(Sum(rows), SoakLength().packets) << "the soak ran out of time";
  std::uint64_t marked_seen = 0;
  for (const char* tool : {"iptables", "ip6tables"}) {
    const testsupport::Outcome listed = testsupport::Run({tool, "-L", "INPUT", "-v", "-x", "-n"});
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::uint64_t packets = 0;
      if (line.find("pull-marked") != std::string::npos && fields >> packets) {
        marked_seen += packets;
      }
    }
  }
  EXPECT_EQ(marked_seen, marked_given) << "marks given and marks seen by the INPUT rule differ";
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    SCOPED_TRACE("queue " + std::to_string(q));
    const netfilter::ReceiveStats s = queues[q].stats();
    EXPECT_EQ(rows[q].queue_total, 0U) << "packets left without a verdict";
    EXPECT_EQ(rows[q].queue_dropped + rows[q].user_dropped, 0U) << "the kernel lost packets for room";
    EXPECT_EQ(s.received, rows[q].id_sequence) << "queued packets the consumer never saw";
    EXPECT_EQ(s.released + s.refused + s.ignored + s.unsent, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Soak, PullQueueSoakTest, soak::Lengths(), soak::LengthName);

}  // namespace
