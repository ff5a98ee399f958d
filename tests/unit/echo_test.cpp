#include "backend/nfqueue/echo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace std::string_literals;

// The daemon's read size.
constexpr std::size_t kChunk = 4096;

/// A pipe whose ends close with it.
class Pipe {
 public:
  /// A pipe that holds at least `capacity` bytes, so that a whole input can be written before it is read.
  explicit Pipe(int capacity = 1 << 20) {
    EXPECT_EQ(pipe2(fds_.data(), O_CLOEXEC), 0);
    EXPECT_GE(fcntl(fds_[1], F_SETPIPE_SZ, capacity), capacity);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }

  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  std::array<int, 2> fds_{-1, -1};
};

/// Everything `fd` gives until its end.
std::string ReadAll(int fd) {
  std::string all;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return all;
    }
    all.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

/// What becomes readable on `fd` within a few seconds, or "" when nothing does.
std::string ReadSoon(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 10'000) != 1) {
    return "";
  }
  std::array<char, 4096> buffer{};
  const ssize_t n = read(fd, buffer.data(), buffer.size());
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : "";
}

struct Echoed {
  std::string out;
  netfilter::Status ended;
};

/// Echoes all of `input`, written into a pipe and closed before the first read (so each read gets a full
/// chunk), reading `chunk` bytes at a time.
Echoed Echo(const std::string& input, std::size_t chunk) {
  Pipe in;
  Pipe out;
  nfqueue::WriteAll(in.write_end(), input);
  in.CloseWrite();
  auto drained = std::async(std::launch::async, [&out] { return ReadAll(out.read_end()); });
  nfqueue::LineReader reader(in.read_end(), chunk);
  Echoed echoed;
  echoed.ended = nfqueue::EchoLines(reader, out.write_end());
  out.CloseWrite();
  echoed.out = drained.get();
  return echoed;
}

struct EchoCase {
  const char* name;
  std::string input;
  std::string want_out;
};

std::string Line(std::size_t length, char fill) { return std::string(length, fill) + "\n"; }

std::string Repeat(const std::string& piece, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += piece;
  }
  return all;
}

// Every line goes out exactly as it came in, newline included; bytes after the last newline do not; the end of
// input ends the echo without a failure. Each input runs at the daemon's read size and at sizes that cut lines into
// many pieces.
TEST(EchoTest, EchoesWholeLinesUnchanged) {
  const EchoCase cases[] = {
      {"empty input", "", ""},
      {"only an unterminated tail", "tail", ""},
      {"a line then an unterminated tail", "one\ntwo", "one\n"},
      {"empty lines", "\n\n\n", "\n\n\n"},
      {"a 10000-byte line", Line(9999, 'x'), Line(9999, 'x')},
      {"NUL, CR and 0xFF pass unchanged", "a\0b\r\n\xff\xfe\r\n\r"s, "a\0b\r\n\xff\xfe\r\n"s},
      {"many short lines", Repeat("ab\n", 3000), Repeat("ab\n", 3000)},
      {"a line ends one byte before the read boundary", Line(4094, 'a') + "next\n", Line(4094, 'a') + "next\n"},
      {"a line ends at the read boundary", Line(4095, 'a') + "next\n", Line(4095, 'a') + "next\n"},
      {"a newline opens the second read", Line(4096, 'a') + "next\n", Line(4096, 'a') + "next\n"},
      {"a tail fills the first read exactly", std::string(4096, 'a'), ""},
      {"a line then a tail past the read boundary", "x\n" + std::string(5000, 'y'), "x\n"},
      {"lines across several reads", Repeat(Line(1000, 'z'), 20) + "tail", Repeat(Line(1000, 'z'), 20)},
  };
  for (const std::size_t chunk : {kChunk, std::size_t{1}, std::size_t{7}}) {
    for (const auto& c : cases) {
      const Echoed echoed = Echo(c.input, chunk);
      EXPECT_EQ(echoed.out, c.want_out) << c.name << ", read size " << chunk;
      EXPECT_TRUE(echoed.ended.has_value()) << c.name << ", read size " << chunk;
    }
  }
}

// A non-blocking output that is full says EAGAIN: WriteAll waits until it drains instead of dropping the rest.
TEST(EchoTest, WriteAllWaitsOutAFullNonBlockingOutput) {
  Pipe out(4096);
  ASSERT_EQ(fcntl(out.write_end(), F_SETFL, O_NONBLOCK), 0);
  const std::string bytes = Repeat(Line(99, 'w'), 10'000);
  auto drained = std::async(std::launch::async, [&out] { return ReadAll(out.read_end()); });
  nfqueue::WriteAll(out.write_end(), bytes);
  out.CloseWrite();
  EXPECT_TRUE(drained.get() == bytes) << "bytes lost on a full pipe";
}

TEST(EchoTest, ReadErrorEndsTheEchoWithItsText) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  Pipe out;
  nfqueue::LineReader reader(directory, kChunk);
  const netfilter::Status ended = nfqueue::EchoLines(reader, out.write_end());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), EISDIR);
  EXPECT_EQ(ended.error().text(), "read /dev/stdin: is a directory");
  close(directory);
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.read_end()), "");
}

// A line goes out as soon as it is read, not when the input ends or a buffer fills.
TEST(EchoTest, WritesEachLineWhileInputStaysOpen) {
  Pipe in;
  Pipe out;
  nfqueue::LineReader reader(in.read_end(), kChunk);
  auto echo = std::async(std::launch::async, [&] { return nfqueue::EchoLines(reader, out.write_end()); });

  nfqueue::WriteAll(in.write_end(), "first\n");
  EXPECT_EQ(ReadSoon(out.read_end()), "first\n");
  nfqueue::WriteAll(in.write_end(), "sec");
  nfqueue::WriteAll(in.write_end(), "ond\nthi");
  EXPECT_EQ(ReadSoon(out.read_end()), "second\n");

  in.CloseWrite();
  EXPECT_TRUE(echo.get().has_value());
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.read_end()), "");
}

}  // namespace
