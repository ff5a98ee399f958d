#include "backend/nfqueue/worker.h"

#include <pthread.h>

#include <string>

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

Worker::Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id)
    : packets_(packets), thread_([&packets] { handle_packets(packets); }) {
  // "nfq<N>-worker", as top -H and ps -L show it; a failure leaves the name as it was.
  const std::string name = "nfq" + std::to_string(queue_id) + "-worker";
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
