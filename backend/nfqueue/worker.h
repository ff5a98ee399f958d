#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "netfilter/nfqueue.h"
#include "netfilter/result.h"

namespace nfqueue {

/// The packet worker: takes each packet from `packets` and accepts it, until
/// the point closes. Does nothing else between takes, so that it is back
/// waiting as soon as the verdict is out.
void handle_packets(netfilter::PacketHandoff& packets);

/// Runs handle_packets on a thread of its own. Destroying it closes the hand-off
/// point and waits for the thread, so that a worker has stopped using its queue
/// before that queue is closed.
class Worker {
 public:
  /// Starts the worker on `packets`, the hand-off point of queue `queue_id`,
  /// on a thread named "nfq<queue_id>-worker". Throws std::system_error when
  /// no thread can be started, std::bad_alloc when there is no memory for one.
  Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id);
  /// The same, with a failure as a value: the set-up message "Unable to
  /// start packet worker: ", the errno text and a newline.
  static netfilter::Result<std::unique_ptr<Worker>> Start(netfilter::PacketHandoff& packets, std::uint16_t queue_id);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker(Worker&&) = delete;
  Worker& operator=(Worker&&) = delete;
  ~Worker();

 private:
  netfilter::PacketHandoff& packets_;
  std::thread thread_;
};

}  // namespace nfqueue
