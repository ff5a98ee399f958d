#include "backend/nfqueue/worker.h"

#include "netfilter/thread_name.h"

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

Worker::Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id)
    : packets_(packets), thread_([&packets, queue_id] {
        netfilter::NameThisThread(queue_id, "worker");
        handle_packets(packets);
      }) {}

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
