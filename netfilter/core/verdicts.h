#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace netfilter::detail {

/// One verdict message as the library writes it for the kernel.
struct VerdictMessage {
  std::uint32_t id = 0;
  /// NF_DROP, NF_ACCEPT, ...
  std::uint32_t verdict = 0;
  std::optional<std::uint32_t> mark;
  /// Bytes to carry on with; only a lone verdict may carry them.
  std::span<const std::uint8_t> payload;
  /// NFQNL_MSG_VERDICT_BATCH: answers every packet up to `id`.
  bool batch = false;
  /// The connection's mark to set (NFQA_CT holding CTA_MARK); never in a batch message.
  std::optional<std::uint32_t> conn_mark;
};

/// Verdicts held back to go to the kernel together: several verdict
/// messages in one datagram, and one batch message for a run of
/// consecutive ids with the same decision, where that is safe. Not locked:
/// its owner serialises the calls.
class VerdictBatcher {
 public:
  /// The most verdicts held; a full batcher must be sent.
  static constexpr std::size_t kMostHeld = 64;

  /// Holds `message`, which carries no payload; gives whether the batcher is now full.
  bool Hold(const VerdictMessage& message);
  [[nodiscard]] std::size_t held() const { return count_; }

  /// Sends what is held on `fd` to the kernel in one datagram for queue
  /// `queue`: `first` before it and `last` after it, when given. With
  /// `runs`, consecutive ids with the same decision go as one batch message;
  /// only when no packet that lies among them is still owed. Empties the
  /// batcher, sent or not. Gives 0 or the send's errno.
  int Send(int fd, std::uint16_t queue, bool runs, const VerdictMessage* first = nullptr,
           const VerdictMessage* last = nullptr);

  /// The bytes of one message without its payload (the header of the
  /// payload attribute included), written to `out`; gives their count.
  /// `out` has room for kLongestHeader bytes.
  static std::size_t WriteHeader(char* out, std::uint16_t queue, const VerdictMessage& message);
  /// nlmsghdr, nfgenmsg, the verdict header, the mark, the connection's
  /// mark in its nest and the payload's attribute header.
  static constexpr std::size_t kLongestHeader = 16 + 4 + 12 + 8 + 12 + 4;

 private:
  /// Sorts the held verdicts by id, oldest id first.
  void Sort();

  std::array<VerdictMessage, kMostHeld> held_{};
  std::size_t count_ = 0;
  std::array<char, kMostHeld * kLongestHeader> wire_{};
  std::array<char, kLongestHeader> first_header_{};
  std::array<char, kLongestHeader> last_header_{};
};

}  // namespace netfilter::detail
