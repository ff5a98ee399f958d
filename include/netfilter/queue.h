#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "netfilter/nfpacket.h"
#include "netfilter/result.h"
#include "netfilter/stats.h"

namespace netfilter {

class NFQueue;

/// Binds netfilter queue `queue_id` with a kernel-side limit of
/// `max_packets_in_queue` packets, asking for up to `packet_size` bytes of each
/// packet, registers its hand-off point and starts its receive thread.
/// Gives the running queue, or the failed step's message (ending in a
/// newline) with nothing left behind: handles released, entry withdrawn.
Result<NFQueue> NewNFQueue(std::uint16_t queue_id, std::uint32_t max_packets_in_queue, std::uint32_t packet_size);

/// One bound netfilter queue: its library and queue handles, its netlink
/// descriptor, its hand-off point and its receive thread. Move-only; closes
/// itself when destroyed.
class NFQueue {
 public:
  NFQueue(NFQueue&&) noexcept;
  NFQueue& operator=(NFQueue&&) noexcept;
  NFQueue(const NFQueue&) = delete;
  NFQueue& operator=(const NFQueue&) = delete;
  ~NFQueue();

  /// The receiving side of this queue's hand-off point; the same one on
  /// every call, valid for the life of this object.
  [[nodiscard]] PacketHandoff& GetPackets() const;

  /// This queue's key in theTable.
  [[nodiscard]] std::uint32_t key() const;

  /// How this queue's packet messages have fared so far.
  [[nodiscard]] QueueStats stats() const;

  /// Empty while the receive loop runs; once it has ended, the errno it
  /// ended with (0 when Close ended it or the socket reported its end). A
  /// take from GetPackets() keeps waiting then: no packet comes any more.
  [[nodiscard]] std::optional<int> ended() const;

  /// Tears the queue down: ends the receive thread and waits for it, closes
  /// the hand-off point and withdraws it from theTable, then destroys the
  /// queue handle and closes the library handle (and with it the socket).
  /// Packets taken from GetPackets() must have had their verdict by then.
  /// Closing again does nothing.
  void Close();

 private:
  struct State;
  friend Result<NFQueue> NewNFQueue(std::uint16_t, std::uint32_t, std::uint32_t);
  explicit NFQueue(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace netfilter
