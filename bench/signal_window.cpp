// nfq-signal-window: how long after its exec SIGUSR1 still ends the daemon.
// For each offset, starts the daemon RUNS times, sends it SIGUSR1 that many
// microseconds after the exec (posix_spawn returns once the child has
// exec'd; 0 sends at once), then ends its input, and counts the runs the
// signal ended. Run as root: the daemon binds its queues in a network
// namespace that the tool makes for itself.
//
//   nfq-signal-window [--runs N] DAEMON OFFSET_US...
//   offset_us=0 runs=300 ended_by_signal=113

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

/// Whether SIGUSR1 sent `offset_us` after the exec of `daemon` ended it; -1 when it could not be started.
int EndedBySignal(const char* daemon, long offset_us) {
  std::array<int, 2> input{};
  if (pipe2(input.data(), O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = daemon;
  std::array<char*, 2> argv{path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, daemon, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return -1;
  }
  if (offset_us > 0) {
    const timespec wait{offset_us / 1000000, (offset_us % 1000000) * 1000};
    nanosleep(&wait, nullptr);
  }
  kill(pid, SIGUSR1);
  // The end of its input ends a daemon that lived, with status 1.
  close(input[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
    runs = std::atoi(argv[2]);
    first = 3;
  }
  if (argc < first + 2 || runs <= 0) {
    std::fprintf(stderr, "usage: nfq-signal-window [--runs N] DAEMON OFFSET_US...\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "nfq-signal-window: network namespace: %s (run as root)\n", std::strerror(errno));
    return 1;
  }
  const char* daemon = argv[first];
  for (int a = first + 1; a < argc; ++a) {
    const long offset_us = std::atol(argv[a]);
    int ended = 0;
    for (int run = 0; run < runs; ++run) {
      const int outcome = EndedBySignal(daemon, offset_us);
      if (outcome < 0) {
        std::fprintf(stderr, "nfq-signal-window: cannot start %s\n", daemon);
        return 1;
      }
      ended += outcome;
    }
    std::printf("offset_us=%ld runs=%d ended_by_signal=%d\n", offset_us, runs, ended);
    std::fflush(stdout);
  }
  return 0;
}
