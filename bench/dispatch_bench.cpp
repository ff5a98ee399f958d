// Dispatch micro-benchmarks: the steps the receive thread takes for every
// packet (the payload copy, making the packet object, the table lookup, the
// offer), dispatch_packet as a whole, and a packet message from the
// library's parse on, at 64 and 1500 bytes.
//
// No packet comes from the kernel: the verdict call behind the library's
// seam (netfilter/nfq_calls.h) counts instead of sending, and the queue
// handle passed is never dereferenced. Only the message benchmark binds a
// queue, in a network namespace of its own (as root).

#include <benchmark/benchmark.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/timing.h"
#include "netfilter/core/nfq_calls.h"
#include "netfilter/handoff/adaptors.h"
#include "netfilter/handoff/park.h"
#include "netfilter/handoff/table.h"
#include "netfilter/nfqueue.h"
#include "tests/support/encoder.h"

namespace {

/// Verdicts given, by kind; apart so the receive and worker threads do not
/// share a line.
struct alignas(64) VerdictCount {
  std::atomic<std::uint64_t> n{0};
};
VerdictCount drops;
VerdictCount accepts;

/// Stands in for the library's verdict call: counts instead of sending.
int CountVerdict(nfq_q_handle* /*qh*/, std::uint32_t /*id*/, std::uint32_t verdict, std::uint32_t /*data_len*/,
                 const unsigned char* /*buf*/) {
  (verdict == NF_ACCEPT ? accepts : drops).n.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

const netfilter::detail::NfqCalls kCountingCalls = [] {
  netfilter::detail::NfqCalls calls = netfilter::detail::kRealCalls;
  calls.set_verdict = &CountVerdict;
  return calls;
}();

// In force for the whole run, before the first benchmark.
const netfilter::detail::CallsOverride kCountingInForce(kCountingCalls);

using netfilter::IpPacket;
using netfilter::NFPacket;
using netfilter::detail::CpuRelax;
using netfilter::detail::HandoffPoint;

constexpr std::uint32_t kSpinForever = std::numeric_limits<std::uint32_t>::max();

/// Table keys: one per lookup thread (waited on by no taker), and one that is
/// never registered.
constexpr std::uint32_t kIdleKey = 0x1000;
constexpr int kIdleKeys = 3;
constexpr std::uint32_t kMissingKey = 0x2000;
/// The key a benchmark with a taker registers for the length of its run.
constexpr std::uint32_t kTakerKey = 0x3000;

/// Registers the idle entries once, as queue set-up would.
void RegisterIdleEntries() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kIdleKeys; ++i) {
      netfilter::detail::RegisterHandoff(kIdleKey + static_cast<std::uint32_t>(i), std::make_shared<HandoffPoint>());
    }
  });
}

/// A queue handle for the verdict call; the stand-in never looks at it.
nfq_q_handle* DummyQueue() {
  alignas(64) static unsigned char storage[64];
  return reinterpret_cast<nfq_q_handle*>(storage);
}

/// The payload of a UDP datagram over IPv4, `size` bytes in all, as the
/// kernel's receive buffer would hold it. Nothing parses it here; the
/// header only makes the first byte and the lengths plausible.
std::vector<unsigned char> Payload(std::size_t size) {
  std::vector<unsigned char> bytes(size, 0xAB);
  const unsigned char header[28] = {0x45,
                                    0x00,
                                    static_cast<unsigned char>(size >> 8),
                                    static_cast<unsigned char>(size),
                                    0x12,
                                    0x34,
                                    0x40,
                                    0x00,
                                    0x40,
                                    0x11,
                                    0x00,
                                    0x00,
                                    127,
                                    0,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    0x9c,
                                    0x40,
                                    0x13,
                                    0x88,
                                    static_cast<unsigned char>((size - 20) >> 8),
                                    static_cast<unsigned char>(size - 20),
                                    0x00,
                                    0x00};
  std::copy(std::begin(header), std::end(header), bytes.begin());
  return bytes;
}

/// The payload length a benchmark runs with: range(0).
std::vector<unsigned char> PayloadOf(const benchmark::State& state) {
  return Payload(static_cast<std::size_t>(state.range(0)));
}

/// Manual time for one span of ticks.
double Seconds(std::uint64_t start, std::uint64_t end) {
  return end > start ? bench::TicksToNs(end - start) * 1e-9 : 0.0;
}

/// How long to let a taker settle after its last verdict before the next
/// offer: long enough that a spinning taker is back waiting, or a parking
/// one asleep in the kernel.
double SettleNs(std::uint32_t spin_limit) { return spin_limit == 0 ? 50000.0 : 2000.0; }

/// Waits until `count` accept verdicts have been given in all, then lets the
/// taker settle, so that the next offer finds it waiting as intended.
void AwaitAcceptsThenSettle(std::uint64_t count, std::uint32_t spin_limit) {
  while (accepts.n.load(std::memory_order_acquire) < count) {
    CpuRelax();
  }
  bench::SpinFor(SettleNs(spin_limit));
}

/// A worker for a benchmark: takes from `packets` and accepts, as the
/// daemon's worker does, until the point closes.
class Taker {
 public:
  explicit Taker(HandoffPoint& packets)
      : thread_([&packets] {
          bench::PinThisThread(bench::Role::kHelper);
          while (auto packet = packets.Take()) {
            packet->SetVerdict(NF_ACCEPT);
          }
        }) {}
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  Taker(Taker&&) = delete;
  Taker& operator=(Taker&&) = delete;
  /// The point must be closed first.
  ~Taker() { thread_.join(); }

 private:
  std::thread thread_;
};

/// Step 1: the payload copy into storage of the packet's own (allocation and,
/// when the packet is done with, its release included).
void BM_CopyPayload(benchmark::State& state) {
  const std::vector<unsigned char> wire = PayloadOf(state);
  const unsigned char* data = wire.data();
  benchmark::DoNotOptimize(data);
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(data, data + wire.size());
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyPayload)->Arg(64)->Arg(1500);

/// Step 1 as it runs in the daemon, where the worker frees each packet it
/// took: the copy lands in memory that another thread freed last. The time
/// is the copy alone, stamped as the other latencies are; handing the buffer
/// to the freeing thread is not timed. `here` frees on the copying thread
/// instead, with the same stamps, as the control.
void BM_CopyPayloadFreed(benchmark::State& state, bool elsewhere) {
  const std::vector<unsigned char> wire = PayloadOf(state);
  const unsigned char* data = wire.data();
  netfilter::detail::Handoff<std::vector<std::uint8_t>> buffers(kSpinForever);
  std::atomic<std::uint64_t> freed{0};
  bench::PinThisThread(bench::Role::kMain);
  std::thread freer([&] {
    bench::PinThisThread(bench::Role::kHelper);
    while (auto bytes = buffers.Take()) {
      bytes.reset();
      freed.fetch_add(1, std::memory_order_release);
    }
  });
  std::uint64_t copies = 0;
  for (auto _ : state) {
    const std::uint64_t start = bench::Ticks();
    std::vector<std::uint8_t> bytes(data, data + wire.size());
    const std::uint64_t end = bench::Ticks();
    benchmark::DoNotOptimize(bytes.data());
    state.SetIterationTime(Seconds(start, end));
    if (!elsewhere) {
      continue;
    }
    while (!buffers.TryOffer(bytes)) {
      CpuRelax();
    }
    ++copies;
    while (freed.load(std::memory_order_acquire) != copies) {
      CpuRelax();
    }
  }
  buffers.Close();
  freer.join();
}
BENCHMARK_CAPTURE(BM_CopyPayloadFreed, here, false)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(200000);
BENCHMARK_CAPTURE(BM_CopyPayloadFreed, elsewhere, true)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(200000);

/// Steps 1-4: the copy, then the packet object over it and the NFPacket
/// record; what this costs above BM_CopyPayload is making the objects.
void BM_MakePacket(benchmark::State& state) {
  const std::vector<unsigned char> wire = PayloadOf(state);
  const unsigned char* data = wire.data();
  benchmark::DoNotOptimize(data);
  std::uint32_t id = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(data, data + wire.size());
    const IpPacket::Network network = IpPacket::NetworkOf(bytes.front());
    NFPacket packet{IpPacket(std::move(bytes), network), DummyQueue(), ++id};
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MakePacket)->Arg(64)->Arg(1500);

/// Step 5: the lookup under the shared lock, with its shared_ptr copy. With
/// three threads (one per queue, each its own key) the lock's reader count
/// is shared by all of them, as it is between the daemon's receive threads.
void BM_TableLookup(benchmark::State& state) {
  RegisterIdleEntries();
  const std::uint32_t key = kIdleKey + static_cast<std::uint32_t>(state.thread_index() % kIdleKeys);
  for (auto _ : state) {
    std::shared_ptr<HandoffPoint> found = netfilter::detail::LookupHandoff(key);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_TableLookup)->Threads(1)->Threads(3)->UseRealTime();

/// Step 5 for a key with no entry: no shared_ptr to copy.
void BM_TableLookupMissing(benchmark::State& state) {
  RegisterIdleEntries();
  for (auto _ : state) {
    std::shared_ptr<HandoffPoint> found = netfilter::detail::LookupHandoff(kMissingKey);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_TableLookupMissing);

/// Step 7 with no taker waiting: the offer fails and the record stays.
void BM_OfferNoTaker(benchmark::State& state) {
  RegisterIdleEntries();
  const std::vector<unsigned char> wire = PayloadOf(state);
  NFPacket packet{IpPacket(std::vector<std::uint8_t>(wire.begin(), wire.end()), IpPacket::Network::kIPv4), DummyQueue(),
                  1};
  const std::shared_ptr<HandoffPoint> packets = netfilter::detail::LookupHandoff(kIdleKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packets->TryOffer(packet));
  }
}
BENCHMARK(BM_OfferNoTaker)->Arg(64);

/// Step 7 with a taker waiting: the cost of the successful offer to the
/// receive thread (the time is that call alone). The taker accepts each
/// packet and frees it, as the daemon's worker does. A parked taker (spin
/// limit 0) costs the offer a futex wake.
void BM_OfferWaitingTaker(benchmark::State& state, std::uint32_t spin_limit) {
  const std::vector<unsigned char> wire = PayloadOf(state);
  HandoffPoint packets(spin_limit);
  std::uint64_t accepted = accepts.n.load();
  std::uint32_t id = 0;
  bench::PinThisThread(bench::Role::kMain);
  {
    const Taker taker(packets);
    for (auto _ : state) {
      NFPacket packet{IpPacket(std::vector<std::uint8_t>(wire.begin(), wire.end()), IpPacket::Network::kIPv4),
                      DummyQueue(), ++id};
      AwaitAcceptsThenSettle(accepted++, spin_limit);
      for (;;) {
        const std::uint64_t start = bench::Ticks();
        const bool taken = packets.TryOffer(packet);
        const std::uint64_t end = bench::Ticks();
        if (taken) {
          state.SetIterationTime(Seconds(start, end));
          break;
        }
        CpuRelax();
      }
    }
    packets.Close();
  }
}
BENCHMARK_CAPTURE(BM_OfferWaitingTaker, spinning, kSpinForever)
    ->Arg(64)
    ->Arg(1500)
    ->UseManualTime()
    ->Iterations(200000);
BENCHMARK_CAPTURE(BM_OfferWaitingTaker, parked, 0U)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(20000);

/// dispatch_packet whole, for a packet it drops: under kIdleKey it finds no
/// taker waiting (copy, packet object, lookup, failed offer, drop verdict);
/// under kMissingKey no table entry (copy, packet object, lookup, drop verdict).
void BM_DispatchDropped(benchmark::State& state, std::uint32_t key) {
  RegisterIdleEntries();
  const std::vector<unsigned char> wire = PayloadOf(state);
  const auto length = static_cast<int>(wire.size());
  const std::uint64_t drops_before = drops.n.load();
  std::uint32_t id = 0;
  for (auto _ : state) {
    netfilter::dispatch_packet(++id, wire.data(), length, key, DummyQueue());
  }
  if (drops.n.load() - drops_before != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every packet was dropped");
  }
}
BENCHMARK_CAPTURE(BM_DispatchDropped, no_taker, kIdleKey)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DispatchDropped, no_entry, kMissingKey)->Arg(64)->Arg(1500);

/// dispatch_packet whole, for a packet that a waiting worker takes: the
/// receive thread's cost per handed-over packet (the time is the call
/// alone; a dispatch that still found the worker not waiting is dropped,
/// not timed, and tried again; `retries` counts those).
void BM_DispatchToTaker(benchmark::State& state, std::uint32_t spin_limit) {
  const std::vector<unsigned char> wire = PayloadOf(state);
  const auto length = static_cast<int>(wire.size());
  const auto packets = std::make_shared<HandoffPoint>(spin_limit);
  netfilter::detail::RegisterHandoff(kTakerKey, packets);
  const std::uint64_t accepts_before = accepts.n.load();
  std::uint64_t accepted = accepts_before;
  std::uint64_t retries = 0;
  std::uint32_t id = 0;
  bench::PinThisThread(bench::Role::kMain);
  {
    const Taker taker(*packets);
    for (auto _ : state) {
      AwaitAcceptsThenSettle(accepted++, spin_limit);
      for (;;) {
        const std::uint64_t dropped = drops.n.load(std::memory_order_relaxed);
        const std::uint64_t start = bench::Ticks();
        netfilter::dispatch_packet(++id, wire.data(), length, kTakerKey, DummyQueue());
        const std::uint64_t end = bench::Ticks();
        if (drops.n.load(std::memory_order_relaxed) == dropped) {
          state.SetIterationTime(Seconds(start, end));
          break;
        }
        ++retries;
        CpuRelax();
      }
    }
    netfilter::detail::WithdrawHandoff(kTakerKey, packets);
  }
  if (accepts.n.load() - accepts_before != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every handed-over packet was accepted");
  }
  state.counters["retries"] = static_cast<double>(retries);
}
BENCHMARK_CAPTURE(BM_DispatchToTaker, spinning, kSpinForever)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(200000);
BENCHMARK_CAPTURE(BM_DispatchToTaker, parked, 0U)->Arg(64)->Arg(1500)->UseManualTime()->Iterations(20000);

/// The queue the message benchmark binds.
constexpr std::uint16_t kBoundQueue = 0;

/// A library handle whose queue kBoundQueue dispatches under kIdleKey, bound
/// in a network namespace of this thread's own; made once. Null without the
/// privilege for either.
nfq_handle* BoundHandle() {
  static nfq_handle* const kHandle = []() -> nfq_handle* {
    if (unshare(CLONE_NEWNET) != 0) {
      return nullptr;
    }
    nfq_handle* made = nfq_open();
    if (made == nullptr || netfilter::CreateQueue(made, kBoundQueue, kIdleKey) == nullptr) {
      return nullptr;
    }
    return made;
  }();
  return kHandle;
}

/// One packet message from the library's parse to the drop verdict: the
/// message the kernel sends for a locally sent datagram (packet header,
/// outgoing interface, payload), handed to nfq_handle_packet, which calls
/// nf_callback; that reads the id and the payload and dispatches under
/// kIdleKey, where no taker waits. What this costs above
/// BM_DispatchDropped/no_taker is reading the message.
void BM_MessageDropped(benchmark::State& state) {
  RegisterIdleEntries();
  nfq_handle* h = BoundHandle();
  if (h == nullptr) {
    state.SkipWithError("no queue bound: a network namespace of its own takes root");
    return;
  }
  namespace encode = testsupport::encode;
  const auto attributes = encode::Attributes()
                              .Add(NFQA_PACKET_HDR, encode::PacketHeader(1, 0x0800, NF_INET_LOCAL_OUT))
                              .Add32(NFQA_IFINDEX_OUTDEV, 1)
                              .Add(NFQA_PAYLOAD, PayloadOf(state));
  const encode::Bytes message = encode::PacketMessage(kBoundQueue, AF_INET, attributes.bytes());
  std::vector<char> buffer(message.begin(), message.end());
  const std::uint64_t drops_before = drops.n.load();
  for (auto _ : state) {
    nfq_handle_packet(h, buffer.data(), static_cast<int>(buffer.size()));
  }
  if (drops.n.load() - drops_before != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not every packet was dropped");
  }
}
BENCHMARK(BM_MessageDropped)->Arg(64)->Arg(1500);

}  // namespace
