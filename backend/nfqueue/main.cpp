// nfqueue: the user-space end of netfilter queues 0, 1 and 2. Every packet the
// kernel queues there is offered to its queue's worker, which accepts it; a
// packet that finds no worker waiting is dropped. Standard input is echoed to
// standard output until it ends; the process always exits with status 1.
// SIGUSR1 asks for each queue's counts, on standard error.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "backend/nfqueue/echo.h"
#include "backend/nfqueue/statistics.h"
#include "backend/nfqueue/worker.h"
#include "netfilter/errno_text.h"
#include "netfilter/kernel_stats.h"
#include "netfilter/nfqueue.h"

namespace {

/// Blocks SIGUSR1, whose default action would end the process, as early as a
/// program can: a .preinit_array entry runs before every shared library's
/// initialisers and before main, once the dynamic loader has loaded and
/// relocated them. A signal that comes from then on waits, pending, until
/// the statistics signal takes it. (argc, argv and envp are not read.)
void HoldStatisticsSignalFromTheStart(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // One thread only, so far: this is the process's mask.
  (void)pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kHoldStatisticsSignalFromTheStart)(int, char**, char**) =
    HoldStatisticsSignalFromTheStart;

constexpr std::uint32_t kMaxPacketsInQueue = 100;
constexpr std::uint32_t kPacketSize = 0xFFFF;
constexpr std::size_t kInputBufferSize = 4096;

/// Writes `text` and a newline to standard output and ends the process at
/// once, with status 1, leaving the queues to the kernel.
[[noreturn]] void ExitWith(const std::string& text) {
  nfqueue::WriteAll(STDOUT_FILENO, text + "\n");
  std::_Exit(1);
}

/// Puts a descriptor on each of 0, 1 and 2 that is closed, so that a queue's
/// netlink socket (or any other descriptor of the daemon) cannot take its
/// number: the echo would read netlink messages or write lines to the
/// kernel. /dev/null where it can be opened: a standard input opened
/// write-only fails to read, as a closed one would ("bad file descriptor").
/// Where it cannot (no /dev in a bare container or chroot), a path-only
/// descriptor of "/", on which every read and write fails so, as on a
/// closed descriptor. Gives 0, or the errno of a number neither could fill.
int ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDWR));
    if (opened < 0) {
      opened = open("/", O_PATH);
    }
    if (opened < 0) {
      return errno;
    }
    if (opened != fd) {
      const int moved = dup2(opened, fd);
      const int err = errno;
      close(opened);
      if (moved < 0) {
        return err;
      }
    }
  }
  return 0;
}

/// Queue `id`, bound and receiving; or the end of the process with the failed set-up step's message.
netfilter::NFQueue OpenOrExit(std::uint16_t id) {
  auto queue = netfilter::NewNFQueue(id, kMaxPacketsInQueue, kPacketSize);
  if (!queue) {
    ExitWith(queue.error().text());
  }
  return std::move(queue).value();
}

/// Queue `id`'s worker on `packets`, started; or the end of the process with the start's message.
std::unique_ptr<nfqueue::Worker> StartOrExit(netfilter::PacketHandoff& packets, std::uint16_t id) {
  auto worker = nfqueue::Worker::Start(packets, id);
  if (!worker) {
    ExitWith(worker.error().text());
  }
  return std::move(worker).value();
}

/// Writes each queue's statistics line to standard error, all in one write
/// and only as far as standard error takes it at once: a report that cannot
/// go out is lost, so that it never holds up the echo or ends the process.
void ReportStatistics(const std::array<const netfilter::NFQueue*, 3>& queues) {
  std::string lines;
  for (std::size_t id = 0; id < queues.size(); ++id) {
    const auto queue = static_cast<std::uint16_t>(id);
    const auto kernel = netfilter::ReadKernelStats(queue);
    lines += nfqueue::StatisticsLine(queue, queues[id]->stats(), kernel ? &*kernel : nullptr);
  }
  (void)nfqueue::WriteReport(STDERR_FILENO, lines);
}

}  // namespace

int main() {
  if (const int err = ReserveStandardDescriptors(); err != 0) {
    ExitWith("Unable to reserve the standard descriptors: " + netfilter::ErrnoText(err) + "\n");
  }
  // Before any thread starts, so that each one starts with the signal blocked.
  auto statistics_signal = nfqueue::StatisticsSignal::Make();
  if (!statistics_signal) {
    ExitWith(statistics_signal.error().text());
  }
  try {
    nfqueue::LineReader reader(STDIN_FILENO, kInputBufferSize);
    netfilter::NFQueue nfq0 = OpenOrExit(0);
    netfilter::NFQueue nfq1 = OpenOrExit(1);
    netfilter::NFQueue nfq2 = OpenOrExit(2);
    netfilter::PacketHandoff& pkt0 = nfq0.GetPackets();
    netfilter::PacketHandoff& pkt1 = nfq1.GetPackets();
    netfilter::PacketHandoff& pkt2 = nfq2.GetPackets();
    // Declared after the queues: unwinding stops each worker before the queues close, the last started first.
    [[maybe_unused]] const std::array<std::unique_ptr<nfqueue::Worker>, 3> workers{
        StartOrExit(pkt0, 0), StartOrExit(pkt1, 1), StartOrExit(pkt2, 2)};
    // Served between reads by the echo's own thread, which is waiting for input then.
    reader.AlsoWatch(statistics_signal->fd(), [&] {
      if (statistics_signal->Take()) {
        ReportStatistics({&nfq0, &nfq1, &nfq2});
      }
    });
    const netfilter::Status echoed = nfqueue::EchoLines(reader, STDOUT_FILENO);
    ExitWith(echoed ? "EOF" : echoed.error().text());
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "nfqueue: %s\n", e.what());
  }
  return 1;
}
