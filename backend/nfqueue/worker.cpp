#include "backend/nfqueue/worker.h"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <new>
#include <string>
#include <system_error>

#include "netfilter/errno_text.h"

namespace nfqueue {

void handle_packets(netfilter::PacketHandoff& packets) {
  while (auto packet = packets.Take()) {
    packet->SetVerdict(NF_ACCEPT);
  }
}

namespace {

/// Names the calling thread "nfq<queue_id>-worker". A thread names itself:
/// naming another one writes /proc, which may be read-only or missing.
void NameThisWorker(std::uint16_t queue_id) {
  // 16 bytes with the terminator is all the kernel keeps.
  std::array<char, 16> name{};
  (void)std::snprintf(name.data(), name.size(), "nfq%u-worker", static_cast<unsigned>(queue_id));
  pthread_setname_np(pthread_self(), name.data());
}

}  // namespace

Worker::Worker(netfilter::PacketHandoff& packets, std::uint16_t queue_id) : packets_(packets) {
  std::promise<void> named;
  std::future<void> started = named.get_future();
  thread_ = std::thread([&packets, queue_id, named = std::move(named)]() mutable {
    NameThisWorker(queue_id);
    named.set_value();
    handle_packets(packets);
  });
  // Whoever looks at the process's threads once the worker is up finds the name.
  started.wait();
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
