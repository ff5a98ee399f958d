// How the SIGUSR1 report is written: at once or not at all, whatever holds
// standard error. A full pipe or socket loses it instead of making the echo
// wait, a reader that is gone loses it instead of ending the process, and the
// descriptor's shared open file is left as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "backend/nfqueue/statistics.h"

namespace {

const std::string kReport =
    "nfqueue: queue 0: received 1 delivered 1 dropped_no_taker 0 dropped_no_entry 0 kernel n/a\n"
    "nfqueue: queue 1: received 0 delivered 0 dropped_no_taker 0 dropped_no_entry 0 kernel n/a\n";

/// The two ends of what the report is written to: `write` stands for
/// standard error, `read` for its reader (-1 once that is gone).
struct Ends {
  int write = -1;
  int read = -1;
};

/// Fills the pipe or socket that `fd` writes to until it takes no more, through an open file of its own where
/// the pipe allows, so that `fd`'s stays as it is.
void Fill(int fd) {
  int filler = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const bool own = filler >= 0;
  if (!own) {
    filler = fd;  // A socket, which cannot be opened again: its sends ask not to wait instead.
  }
  const std::array<char, 4096> page{};
  while (send(filler, page.data(), page.size(), MSG_DONTWAIT) > 0 ||
         (errno == ENOTSOCK && write(filler, page.data(), page.size()) > 0)) {
  }
  if (own) {
    close(filler);
  }
}

/// The ends of a new pipe or socket pair, `fds`, filled when `full`, its reader closed when `reader_gone`.
Ends Made(std::array<int, 2> fds, bool full, bool reader_gone) {
  if (full) {
    Fill(fds[1]);
  }
  if (reader_gone) {
    close(fds[0]);
    fds[0] = -1;
  }
  return {fds[1], fds[0]};
}

Ends Pipe(bool full, bool reader_gone) {
  std::array<int, 2> fds{};
  EXPECT_EQ(pipe2(fds.data(), O_CLOEXEC), 0);
  // One page: filled in one write.
  EXPECT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  return Made(fds, full, reader_gone);
}

Ends Socket(bool full, bool reader_gone) {
  std::array<int, 2> fds{};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
  return Made(fds, full, reader_gone);
}

Ends File() {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nfqueue-report-" + std::to_string(getpid()))).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unlink(path.c_str());
  return {fd, open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC)};
}

Ends Terminal() {
  const int leader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (leader < 0 || grantpt(leader) != 0 || unlockpt(leader) != 0) {
    return {};
  }
  const int follower = open(ptsname(leader), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw: the bytes as written, no newline turned into CR LF.
  termios mode{};
  tcgetattr(follower, &mode);
  cfmakeraw(&mode);
  tcsetattr(follower, TCSANOW, &mode);
  return {follower, leader};
}

/// What a reader finds once the report was written: everything there, without waiting.
std::string Drain(int fd) {
  std::string got;
  std::array<char, 65536> buffer{};
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n = 0; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  fcntl(fd, F_SETFL, flags);
  return got;
}

struct ReportCase {
  const char* name;
  std::function<Ends()> make;
  bool written;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class StatisticsReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StatisticsReportTest, WritesAtOnceOrLosesTheReport) {
  const ReportCase& c = GetParam();
  const Ends ends = c.make();
  if (ends.write < 0) {
    GTEST_SKIP() << "no pseudo-terminal to open here";
  }
  // A SIGPIPE left pending or delivered would end this test's process (its default action).
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  const int flags_before = fcntl(ends.write, F_GETFL);

  const auto start = std::chrono::steady_clock::now();
  const bool written = nfqueue::WriteReport(ends.write, kReport);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(written, c.written);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the write waited for the reader";
  sigset_t mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE)) << "the signal mask changed";
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  EXPECT_EQ(fcntl(ends.write, F_GETFL), flags_before) << "the shared open file's flags changed";
  if (c.written && ends.read >= 0) {
    EXPECT_EQ(Drain(ends.read), kReport);
  }
  close(ends.write);
  if (ends.read >= 0) {
    close(ends.read);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, StatisticsReportTest,
    ::testing::Values(ReportCase{"pipe_with_room", [] { return Pipe(false, false); }, true},
                      ReportCase{"full_pipe", [] { return Pipe(true, false); }, false},
                      ReportCase{"pipe_whose_reader_is_gone", [] { return Pipe(false, true); }, false},
                      ReportCase{"socket_with_room", [] { return Socket(false, false); }, true},
                      ReportCase{"full_socket", [] { return Socket(true, false); }, false},
                      ReportCase{"socket_whose_peer_is_gone", [] { return Socket(false, true); }, false},
                      ReportCase{"regular_file", File, true}, ReportCase{"terminal", Terminal, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
