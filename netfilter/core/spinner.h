#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace netfilter::detail {

/// Tells the CPU that the caller is in a spin-wait loop, so that a sibling
/// hyper-thread gets the core and the loop does not flood the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

/// Decides how long a thread that waits for work spins before it sleeps in
/// the kernel. Sleeping is cheap for the waiter but slow to end: a parked
/// thread takes 25-30 µs to wake here (up to 200 µs on a busy host), and
/// work that arrives meanwhile is lost to the drop rule. Spinning costs a
/// core, so it is worth it only while work arrives close together.
///
/// Used by one thread at a time.
class Spinner {
 public:
  using Clock = std::chrono::steady_clock;
  /// Where a spinner reads the time.
  using Now = Clock::time_point (*)();

  /// How many threads may spin at once, shared by the spinners that use it.
  class Slots {
   public:
    /// Room for `limit` spinning threads at once.
    explicit Slots(int limit) : limit_(limit) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    Slots(Slots&&) = delete;
    Slots& operator=(Slots&&) = delete;
    ~Slots() = default;

    /// The process's own: room for half of the CPUs it may run on beyond two
    /// (see ForCpus), counted when first asked, or what LimitProcess set.
    static Slots& Process();
    /// Makes the process's own room `limit` instead (0 or less: every Adaptive
    /// spinner of the process parks at once). Takes effect only before
    /// Process() is first asked, which opening a queue does; gives whether it did.
    static bool LimitProcess(int limit);
    /// The limit for a process that may run on `cpus` CPUs.
    static int ForCpus(int cpus);

    /// How many may spin at once.
    [[nodiscard]] int limit() const { return limit_; }
    /// Takes a slot if one is free.
    bool Take();
    /// Gives a taken slot back.
    void Give();

   private:
    const int limit_;
    std::atomic<int> taken_{0};
  };

  /// Spins `rounds` rounds of a pause hint on every wait; 0 sleeps at once.
  static Spinner Rounds(std::uint32_t rounds);
  /// Spins only while work has been arriving close together (see spinner.cpp
  /// for the numbers), and only while one of `slots` is free, so that with no
  /// traffic nothing spins and on a small machine the spinners cannot starve
  /// the threads that do the work. Where `slots` has no room at all (the
  /// process's own on two CPUs), it is Rounds(0). Reads the time from `now`.
  static Spinner Adaptive(Slots& slots = Slots::Process(), Now now = &Clock::now);

  Spinner(Spinner&& other) noexcept;
  Spinner& operator=(Spinner&&) = delete;
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  ~Spinner();

  /// One wait: spin while Spinning() says so, then sleep.
  class Wait {
   public:
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait(Wait&&) = delete;
    Wait& operator=(Wait&&) = delete;
    ~Wait() = default;

    /// Whether to spin one more round (the caller spins it with CpuRelax).
    /// Once it says no, it says no for the rest of the wait.
    bool Spinning();

   private:
    friend class Spinner;
    Wait(Spinner& owner, std::uint32_t rounds, Clock::time_point until)
        : owner_(owner), rounds_(rounds), until_(until) {}

    Spinner& owner_;
    std::uint32_t rounds_;
    Clock::time_point until_;
    std::uint32_t spun_ = 0;
  };

  /// Starts a wait for work.
  Wait Begin();

  /// Notes that `events` pieces of work have arrived since the last call.
  void Arrived(std::uint64_t events = 1);

 private:
  Spinner(Slots* slots, Now now, std::uint32_t rounds) : slots_(slots), now_(now), rounds_(rounds) {}
  /// Gives back the spin slot, if held.
  void Rest();

  // Both empty for a spinner of fixed rounds.
  Slots* slots_;
  Now now_;
  std::uint32_t rounds_;
  // A spinner keeps its slot from one wait to the next while work keeps
  // coming, and gives it back when it sleeps.
  bool holds_slot_ = false;
  Clock::time_point last_arrival_{};
  // The recent gap between arrivals; it starts long, so nothing spins until work comes.
  Clock::duration gap_{std::chrono::milliseconds(1)};
};

}  // namespace netfilter::detail
