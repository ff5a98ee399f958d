#include "backend/nfqueue/worker.h"

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

Worker::Worker(netfilter::PacketHandoff& packets)
    : packets_(packets), thread_([&packets] { handle_packets(packets); }) {}

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
