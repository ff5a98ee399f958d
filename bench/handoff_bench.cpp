// Hand-off point micro-benchmarks: what an offer costs the offering thread,
// how long a record takes to reach the taker, and a round trip between two
// threads, each with the taker spinning and with the taker parked.
//
// Latencies are measured end to end with the time-stamp counter: the offerer
// stamps the record, the taker stamps its arrival. Benchmarks that report
// such a latency as their time use manual timing, so that the waits around
// the measured step (for the taker to come back, for the arrival stamp) do
// not count; their median and 99th percentile are counters.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "bench/timing.h"
#include "netfilter/core/spinner.h"
#include "netfilter/handoff/handoff.h"
#include "netfilter/handoff/park.h"

namespace {

using netfilter::detail::CpuRelax;

/// The record carried in these benchmarks: the offerer's stamp and a
/// sequence number that tells the arrivals apart.
struct Stamp {
  std::uint64_t sent = 0;
  std::uint64_t seq = 0;
};
using StampHandoff = netfilter::detail::Handoff<Stamp>;

/// A record as large as an NFPacket (56 bytes), so that the hand-off point's
/// slot reaches into a second cache line as it does in the daemon.
struct PacketSizedStamp {
  std::uint64_t sent = 0;
  std::uint64_t seq = 0;
  std::uint64_t rest[5] = {};
};
static_assert(sizeof(PacketSizedStamp) == 56);

/// A spin limit that keeps the taker spinning for the whole run.
constexpr std::uint32_t kSpinForever = std::numeric_limits<std::uint32_t>::max();

/// Where a taker publishes when its latest record arrived. On a line of its
/// own, so reading it does not disturb the hand-off point's line.
struct alignas(64) Arrival {
  std::atomic<std::uint64_t> seq{0};
  std::uint64_t at = 0;

  /// Records that record `record_seq` arrived at tick `tick`.
  void Publish(std::uint64_t record_seq, std::uint64_t tick) {
    at = tick;
    seq.store(record_seq, std::memory_order_release);
  }

  /// Waits for record `record_seq` to arrive and gives its arrival tick.
  [[nodiscard]] std::uint64_t AwaitArrival(std::uint64_t record_seq) const {
    while (seq.load(std::memory_order_acquire) != record_seq) {
      CpuRelax();
    }
    return at;
  }
};

/// Offers a record numbered `seq` until a taker takes it. Every attempt is
/// stamped anew, so `sent` is the start of the attempt that succeeded and
/// `done` its end.
template <typename Record>
void OfferUntilTaken(netfilter::detail::Handoff<Record>& point, std::uint64_t seq, std::uint64_t& sent,
                     std::uint64_t& done) {
  for (;;) {
    Record record{bench::Ticks(), seq};
    const std::uint64_t start = record.sent;
    if (point.TryOffer(record)) {
      done = bench::Ticks();
      sent = start;
      return;
    }
    CpuRelax();
  }
}

/// Manual time for one latency; zero if the two cores' clocks disagree.
double Seconds(std::uint64_t start, std::uint64_t end) {
  return end > start ? bench::TicksToNs(end - start) * 1e-9 : 0.0;
}

/// The floor under every latency below: two stamps back to back.
void BM_ClockStamp(benchmark::State& state) {
  bench::Samples stamp(bench::SampleCapacity(state));
  for (auto _ : state) {
    const std::uint64_t start = bench::Ticks();
    const std::uint64_t end = bench::Ticks();
    stamp.Add(start, end);
  }
  stamp.Report(state, "stamp");
}
BENCHMARK(BM_ClockStamp);

/// One round of a taker's spin, to turn a spin limit into time.
void BM_CpuRelax(benchmark::State& state) {
  for (auto _ : state) {
    CpuRelax();
  }
}
BENCHMARK(BM_CpuRelax);

/// The hardware floor under a hand-over: two threads passing a counter back
/// and forth through one cache line, no hand-off point involved. The time is
/// one round trip, two line transfers.
void BM_CacheLineRoundTrip(benchmark::State& state) {
  struct alignas(64) Line {
    std::atomic<std::uint64_t> value{0};
  } line;
  std::atomic<bool> stop{false};
  bench::PinThisThread(bench::Role::kMain);
  std::thread echo([&] {
    bench::PinThisThread(bench::Role::kHelper);
    std::uint64_t seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t now = line.value.load(std::memory_order_acquire);
      if (now != seen && (now & 1U) != 0) {
        seen = now + 1;
        line.value.store(seen, std::memory_order_release);
      }
      CpuRelax();
    }
  });
  std::uint64_t next = 1;
  for (auto _ : state) {
    line.value.store(next, std::memory_order_release);
    while (line.value.load(std::memory_order_acquire) != next + 1) {
      CpuRelax();
    }
    next += 2;
  }
  stop.store(true);
  echo.join();
}
BENCHMARK(BM_CacheLineRoundTrip)->UseRealTime();

/// An offer when no taker has ever waited: the state word is in the
/// offerer's own cache, so this is the cheapest an offer can be.
void BM_OfferNoTaker(benchmark::State& state) {
  StampHandoff point(kSpinForever);
  Stamp record{1, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(point.TryOffer(record));
  }
}
BENCHMARK(BM_OfferNoTaker);

/// An offer while the taker is busy with the previous record, as when a
/// packet arrives while the worker is still giving a verdict: the taker
/// wrote the state word last when it collected, so the offerer's read
/// misses its cache. The time is that first failed offer; `offer_again_*`
/// is a second one right after it. Range(0): how long the taker is busy
/// after each take.
void BM_OfferTakerBusy(benchmark::State& state) {
  const auto busy_ns = static_cast<double>(state.range(0));
  StampHandoff point(kSpinForever);
  Arrival arrival;
  bench::PinThisThread(bench::Role::kMain);
  std::thread taker([&] {
    bench::PinThisThread(bench::Role::kHelper);
    while (auto record = point.Take()) {
      arrival.Publish(record->seq, bench::Ticks());
      bench::SpinFor(busy_ns);
    }
  });
  bench::Samples failed(bench::SampleCapacity(state));
  bench::Samples failed_again(bench::SampleCapacity(state));
  std::uint64_t seq = 0;
  std::uint64_t unexpected = 0;
  for (auto _ : state) {
    std::uint64_t sent = 0;
    std::uint64_t done = 0;
    OfferUntilTaken(point, ++seq, sent, done);
    // The taker has collected before the next offer, as the receive thread's
    // next receive takes longer than a collect.
    (void)arrival.AwaitArrival(seq);
    Stamp probe{0, seq + 1};
    const std::uint64_t start = bench::Ticks();
    const bool taken = point.TryOffer(probe);
    const std::uint64_t end = bench::Ticks();
    // A second offer while the taker is still busy finds the word in the
    // offerer's cache, as every further packet of a burst would.
    const bool taken_again = !taken && point.TryOffer(probe);
    const std::uint64_t end_again = bench::Ticks();
    if (taken || taken_again) {
      // The taker was quicker than its busy time: not the case measured here.
      ++unexpected;
      ++seq;
      (void)arrival.AwaitArrival(seq);
    } else {
      failed.Add(start, end);
      // The second offer starts where the first one ended.
      const auto again_start = end;
      failed_again.Add(again_start, end_again);
    }
    state.SetIterationTime(taken || taken_again ? 0.0 : Seconds(start, end));
  }
  point.Close();
  taker.join();
  failed.Report(state, "offer");
  failed_again.Report(state, "offer_again");
  if (unexpected != 0) {
    state.counters["probes_taken"] = static_cast<double>(unexpected);
  }
}
BENCHMARK(BM_OfferTakerBusy)->Arg(8000)->UseManualTime()->Iterations(50000);

/// One record from offerer to taker, end to end: from the offerer's stamp
/// before the offer to the taker's stamp when Take returns. Range(0): how
/// long the offerer waits between hand-overs; with a wait the taker is
/// already waiting when the offer comes (spinning, or parked in the kernel
/// when the spin limit is 0), with none the offerer retries against a taker
/// that is still on its way back. The offer's own cost on the offering
/// thread is the `offer_*` counters.
template <typename Record>
void HandoverOf(benchmark::State& state, std::uint32_t spin_limit) {
  const auto gap_ns = static_cast<double>(state.range(0));
  netfilter::detail::Handoff<Record> point(spin_limit);
  Arrival arrival;
  bench::PinThisThread(bench::Role::kMain);
  std::thread taker([&] {
    bench::PinThisThread(bench::Role::kHelper);
    while (auto record = point.Take()) {
      arrival.Publish(record->seq, bench::Ticks());
    }
  });
  bench::Samples handover(bench::SampleCapacity(state));
  bench::Samples offer(bench::SampleCapacity(state));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    bench::SpinFor(gap_ns);
    std::uint64_t sent = 0;
    std::uint64_t done = 0;
    OfferUntilTaken(point, ++seq, sent, done);
    const std::uint64_t arrived = arrival.AwaitArrival(seq);
    handover.Add(sent, arrived);
    offer.Add(sent, done);
    state.SetIterationTime(Seconds(sent, arrived));
  }
  point.Close();
  taker.join();
  handover.Report(state, "handover");
  offer.Report(state, "offer");
}
/// A hand-over of a 16-byte record: the slot shares the state word's line.
void BM_Handover(benchmark::State& state, std::uint32_t spin_limit) { HandoverOf<Stamp>(state, spin_limit); }
/// A hand-over of a record of an NFPacket's size.
void BM_Handover56B(benchmark::State& state, std::uint32_t spin_limit) {
  HandoverOf<PacketSizedStamp>(state, spin_limit);
}
BENCHMARK_CAPTURE(BM_Handover, spinning, kSpinForever)->Arg(0)->Arg(2000)->UseManualTime()->Iterations(200000);
BENCHMARK_CAPTURE(BM_Handover56B, spinning, kSpinForever)->Arg(2000)->UseManualTime()->Iterations(200000);
BENCHMARK_CAPTURE(BM_Handover, parked, 0U)->Arg(50000)->UseManualTime()->Iterations(20000);

/// A round trip between two threads: the main thread offers on one point,
/// the echo thread takes it and offers it back on a second point, where the
/// main thread is waiting. The time is one whole round trip, waits included.
void BM_RoundTrip(benchmark::State& state, std::uint32_t spin_limit) {
  StampHandoff ping(spin_limit);
  StampHandoff pong(spin_limit);
  bench::PinThisThread(bench::Role::kMain);
  std::thread echo([&] {
    bench::PinThisThread(bench::Role::kHelper);
    while (auto record = ping.Take()) {
      while (!pong.TryOffer(*record)) {
        if (pong.closed()) {
          return;
        }
        CpuRelax();
      }
    }
  });
  bench::Samples round_trip(bench::SampleCapacity(state));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::uint64_t sent = 0;
    std::uint64_t done = 0;
    OfferUntilTaken(ping, ++seq, sent, done);
    const auto back = pong.Take();
    const std::uint64_t arrived = bench::Ticks();
    if (!back || back->seq != seq) {
      state.SkipWithError("the echo gave back another record");
      break;
    }
    round_trip.Add(sent, arrived);
  }
  ping.Close();
  pong.Close();
  echo.join();
  round_trip.Report(state, "round_trip");
}
BENCHMARK_CAPTURE(BM_RoundTrip, spinning, kSpinForever)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, parked, 0U)->UseRealTime();

}  // namespace
