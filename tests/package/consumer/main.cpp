// A program of someone else's, built against an installed nfqueue only: it
// binds queue 0, sends itself a UDP datagram on loopback to PORT, which a
// rule diverts to queue 0, and succeeds once its worker has accepted the
// datagram and it has arrived.
//   nfqueue-consumer PORT   (in a network namespace of its own, with
//   iptables -A INPUT -p udp --dport PORT -j NFQUEUE --queue-num 0)

#include <arpa/inet.h>
#include <netfilter/nfqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A datagram that meets the worker between two takes is dropped by the
// queue: send again, a bounded number of times.
constexpr int kTries = 50;
constexpr timeval kWaitPerTry{0, 100'000};

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fputs("usage: nfqueue-consumer PORT\n", stderr);
    return 2;
  }
  auto queue = netfilter::NewNFQueue(0, 100, 0xFFFF);
  if (!queue.has_value()) {
    std::fputs(queue.error().text().c_str(), stderr);
    return 1;
  }
  netfilter::PacketHandoff& packets = queue->GetPackets();
  std::atomic<int> accepted{0};
  std::thread worker([&packets, &accepted] {
    while (auto packet = packets.Take()) {
      packet->SetVerdict(NF_ACCEPT);
      accepted.fetch_add(1);
    }
  });

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  bool arrived = false;
  if (receiver >= 0 && sender >= 0 && bind(receiver, where, sizeof address) == 0 &&
      setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &kWaitPerTry, sizeof kWaitPerTry) == 0) {
    const std::string datagram = "through queue 0";
    char got[64];
    for (int i = 0; i < kTries && !arrived; ++i) {
      sendto(sender, datagram.data(), datagram.size(), 0, where, sizeof address);
      const ssize_t length = recv(receiver, got, sizeof got, 0);
      arrived = length == static_cast<ssize_t>(datagram.size()) &&
                datagram.compare(0, datagram.size(), got, datagram.size()) == 0;
    }
  } else {
    std::perror("nfqueue-consumer: socket");
  }

  for (const int socket_fd : {receiver, sender}) {
    if (socket_fd >= 0) {
      close(socket_fd);
    }
  }
  packets.Close();
  worker.join();
  queue->Close();
  std::printf("datagram %s, %d packet(s) accepted by the worker\n", arrived ? "arrived" : "lost", accepted.load());
  return arrived && accepted.load() > 0 ? 0 : 1;
}
