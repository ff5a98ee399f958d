#include "backend/nfqueue/worker.h"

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

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
