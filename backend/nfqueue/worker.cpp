#include "backend/nfqueue/worker.h"

#include <cerrno>
#include <new>
#include <string>
#include <system_error>

#include "netfilter/errno_text.h"
#include "netfilter/thread_name.h"

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

Worker::Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id)
    : packets_(packets), thread_([&packets] { handle_packets(packets); }) {
  netfilter::NameThread(thread_, queue_id, "worker");
}

netfilter::Result<std::unique_ptr<Worker>> Worker::Start(netfilter::PacketHandoff& packets, std::uint16_t queue_id) {
  int err = 0;
  try {
    return std::make_unique<Worker>(packets, queue_id);
  } catch (const std::system_error& e) {
    err = e.code().value();
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  const std::string step = "Unable to start packet worker";
  return netfilter::Error(step, err, step + ": " + netfilter::ErrnoText(err) + "\n");
}

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
