#include "backend/nfqueue/worker.h"

#include <pthread.h>

#include <array>
#include <cstdio>

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

Worker::Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id)
    : packets_(packets), thread_([&packets, queue_id] {
        // Named so that top -H, ps -L and tracing tell the threads of each queue apart.
        std::array<char, 16> name{};
        (void)std::snprintf(name.data(), name.size(), "nfq%u-worker", static_cast<unsigned>(queue_id));
        pthread_setname_np(pthread_self(), name.data());
        handle_packets(packets);
      }) {}

Worker::~Worker() {
  packets_.Close();
  thread_.join();
}

}  // namespace nfqueue
