#pragma once

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace netfilter::detail {

struct CloseLibrary {
  void operator()(nfq_handle* h) const;
};
struct DestroyQueue {
  void operator()(nfq_q_handle* qh) const;
};
/// Owns a library handle; closing it also closes its netlink socket.
using LibraryHandle = std::unique_ptr<nfq_handle, CloseLibrary>;
/// Owns a queue handle; destroying it unbinds the kernel queue.
using QueueHandle = std::unique_ptr<nfq_q_handle, DestroyQueue>;

/// The steps of binding a queue, in the order they are taken.
enum class Step : std::uint8_t {
  kOpen,
  kUnbindInet,
  kUnbindInet6,
  kBindInet,
  kBindInet6,
  kCreateQueue,
  kQueueLength,
  kCopyMode,
  kDescriptor,
  kFlags,
  kReceiveBuffer,
};

/// A failed step and the errno it failed with.
struct StepFailure {
  Step step;
  int code;
};
/// Empty when the step succeeded.
using StepResult = std::optional<StepFailure>;

/// How a guarded step's call is judged.
enum class Judge : std::uint8_t {
  /// Failed when errno is set afterwards or its result says so.
  kErrnoOrResult,
  /// Failed only when its result says so; errno names the cause.
  kResultAlone,
};

/// Runs one set-up step's `call` errno-guarded: errno is cleared just
/// before the call and read just after it. Gives the step's failure, with
/// that errno, when `judge` and `failed` (given the call's result) say so.
template <typename Call, typename Failed>
StepResult Guarded(Step step, Call call, Failed failed, Judge judge = Judge::kErrnoOrResult) {
  errno = 0;
  const auto result = call();
  const int err = errno;
  if ((err != 0 && judge == Judge::kErrnoOrResult) || failed(result)) {
    return StepFailure{step, err};
  }
  return std::nullopt;
}

/// Counts a queue number as bound by this process for its lifetime, so that
/// a refusal to bind it can tell this process from another.
class QueueHold {
 public:
  QueueHold() = default;
  /// Holds queue `number` of the calling thread's network namespace.
  explicit QueueHold(std::uint16_t number);
  QueueHold(QueueHold&& other) noexcept
      : number_(std::exchange(other.number_, std::nullopt)), network_(other.network_) {}
  QueueHold& operator=(QueueHold&& other) noexcept;
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;
  ~QueueHold();

  /// Whether some part of this process has queue `number` of the calling
  /// thread's network namespace bound now.
  static bool Held(std::uint16_t number);

 private:
  std::optional<std::uint16_t> number_;
  std::uint64_t network_ = 0;
};

/// The libnetfilter_queue side of one queue: both handles and the socket,
/// made one step at a time, each Guarded: a non-zero errno fails a step even
/// when the call's own result shows success, but for the two exceptions
/// that SetCopyMode and TakeDescriptor make. Members in release order: the
/// queue handle goes before the library handle it belongs to.
struct Binding {
  QueueHold hold;
  LibraryHandle h;
  QueueHandle qh;
  int fd = -1;

  /// Opens the library handle and rebinds it to AF_INET and AF_INET6.
  [[nodiscard]] StepResult Open();
  /// Creates kernel queue `number`, whose packets the library hands to
  /// `callback` with `data`.
  [[nodiscard]] StepResult Create(std::uint16_t number, nfq_callback* callback, void* data);
  /// Creates kernel queue `number` by `make`, given the library handle, the
  /// number and `key`: an adaptor that names its callback itself.
  [[nodiscard]] StepResult Create(std::uint16_t number,
                                  nfq_q_handle* (*make)(nfq_handle*, std::uint16_t, std::uint32_t), std::uint32_t key);
  /// Sets the kernel-side queue length limit.
  [[nodiscard]] StepResult SetQueueLength(std::uint32_t packets) const;
  /// Sets the copy mode (NFQNL_COPY_*) and range.
  [[nodiscard]] StepResult SetCopyMode(std::uint8_t mode, std::uint32_t range) const;
  /// Takes the socket's descriptor into `fd`.
  [[nodiscard]] StepResult TakeDescriptor();
  /// Sets the kernel's queue flags in `mask` to `flags`.
  [[nodiscard]] StepResult SetFlags(std::uint32_t mask, std::uint32_t flags) const;
  /// Readies the socket to receive. With `required`, sets its receive
  /// buffer to `bytes`, and a refusal fails the step; else makes it at least
  /// `bytes` where it may, and leaves it as it is where it may not. Then,
  /// unless `report_overflow`, keeps the kernel from reporting an overflow
  /// of it as a receive's error (NETLINK_NO_ENOBUFS).
  [[nodiscard]] StepResult PrepareSocket(std::uint64_t bytes, bool required, bool report_overflow) const;

 private:
  /// The guarded creation step, the queue handle made by `make`.
  [[nodiscard]] StepResult CreateBy(std::uint16_t number, const std::function<nfq_q_handle*()>& make);
};

/// Room in a queue's socket for a full kernel queue of the largest
/// messages: `queue_length` packets of up to `copy_range` bytes. With the
/// default 208 KiB a burst of large packets overflows it and the kernel
/// drops them unseen. The kernel charges a 64 KiB message about 128 KiB and
/// doubles the size asked for: one message's length per packet is room for
/// two.
constexpr std::uint64_t ReceiveRoom(std::uint32_t queue_length, std::uint32_t copy_range) {
  return std::uint64_t{queue_length} * (std::uint64_t{copy_range} + 4096);
}

/// The most bytes of a packet the kernel copies to a queue (NFQNL_MAX_COPY_RANGE).
constexpr std::uint32_t kLargestCopyRange = 0xFFFF - 4;

/// How many bytes of each packet the kernel copies with copy `mode`
/// (NFQNL_COPY_*) and `range`: none without NFQNL_COPY_PACKET, and the most
/// it copies for a range of 0 or past that.
constexpr std::uint32_t CopiedBytes(std::uint8_t mode, std::uint32_t range) {
  constexpr std::uint8_t kCopyPacket = 2;
  if (mode != kCopyPacket) {
    return 0;
  }
  return range == 0 || range > kLargestCopyRange ? kLargestCopyRange : range;
}

}  // namespace netfilter::detail
