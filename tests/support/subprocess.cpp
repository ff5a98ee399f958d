/*
 * Runs a program with its three standard streams on pipes and collects what it prints, its exit
 * code or signal, and whether it ran out of time. Pump is the one place where output is collected:
 * the waiting methods call it until their text, end of file or deadline comes. A stream's
 * descriptor turns to -1 once closed, and held_error_ at 0 or above takes standard error out of
 * the polling. Run ties the steps together for a whole exchange, feeding input from a second
 * thread while Wait collects and reaps.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {
namespace {

std::array<int, 2> MakePipe() {
  std::array<int, 2> fds{-1, -1};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  return fds;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, Output output) {
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  if (output == Output::kNonBlocking) {
    const long page = sysconf(_SC_PAGESIZE);
    // O_NONBLOCK belongs to the open file that the child inherits, so its writes to a full pipe
    // fail with EAGAIN instead of blocking. One page of capacity makes that happen early.
    if (fcntl(out[1], F_SETPIPE_SZ, static_cast<int>(page)) < 0 || fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) {
      throw std::runtime_error("non-blocking output pipe failed");
    }
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> args;
  for (const auto& a : argv) {
    // These pointers borrow from argv, and envp's from environment; both outlive the fork and
    // exec. The const_cast only satisfies execvpe's signature.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // dup2's copies lack close-on-exec, so they survive the exec while the original pipe ends
    // close there.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    (void)std::signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when execvpe fails; 127 is the shell's code for a command not found. _exit
    // skips the parent's exit handlers and buffered output copied by fork.
    _exit(127);
  }
  // While this side held a write end, reading the child's output would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // A child that stops reading must not kill the test with SIGPIPE.
  (void)std::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  // Wait sets pid_ to -1 after reaping, so a child already collected is not signalled again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Child::Write(const std::string& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A child that closed its input or exited gives EPIPE here; the rest of the bytes is dropped
    // without an error.
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Child::CloseInput() { CloseFd(in_); }

void Child::CloseOutput() { CloseFd(out_); }

void Child::CloseError() { CloseFd(err_); }

void Child::FillError() {
  // What the child wrote so far is collected first: everything on the pipe after that is the filler.
  Pump(std::chrono::milliseconds(0));
  const long page = sysconf(_SC_PAGESIZE);
  // An open file of the pipe of this side's own, so that O_NONBLOCK does not reach the child's.
  const int filler = open(("/proc/self/fd/" + std::to_string(err_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fcntl(err_, F_SETPIPE_SZ, static_cast<int>(page)) < 0 || filler < 0) {
    throw std::runtime_error("cannot fill the standard error pipe");
  }
  const std::string bytes(static_cast<std::size_t>(page), 'x');
  held_error_ = 0;
  // With a 4096-byte page and an emptied pipe, the first write stores 4096 bytes and the second
  // returns -1, so held_error_ ends at 4096.
  for (ssize_t n = 0; (n = write(filler, bytes.data(), bytes.size())) > 0;) {
    held_error_ += n;
  }
  close(filler);
}

// Removes exactly the filler, which lies first in the pipe, so later text from the child stays for
// Pump. The final -1 lets Pump poll standard error again.
void Child::DrainError() {
  std::array<char, 4096> buffer{};
  while (held_error_ > 0) {
    const ssize_t n = read(err_, buffer.data(), std::min(buffer.size(), static_cast<std::size_t>(held_error_)));
    if (n <= 0) {
      break;
    }
    held_error_ -= n;
  }
  held_error_ = -1;
}

void Child::Pump(std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, which covers closed streams as well as a held standard error.
  std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {held_error_ < 0 ? err_ : -1, POLLIN, 0}}};
  if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  std::array<char, 65536> buffer{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    int& fd = i == 0 ? out_ : err_;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      (i == 0 ? outcome_.out : outcome_.err).append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(fd);
    }
  }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(outcome_.out, out_, text, timeout);
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(outcome_.err, err_, text, timeout);
}

// `got` and `fd` are one stream's collected text and pipe, which Pump updates.
bool Child::WaitFor(const std::string& got, const int& fd, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is looked for before the deadline is checked, so output collected by the last Pump
  // still counts.
  while (got.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd < 0) {
      return false;
    }
    Pump(left);
  }
  return true;
}

Outcome Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A standard error that FillError holds is not waited for: the child may end with it full.
  while (out_ >= 0 || (err_ >= 0 && held_error_ < 0)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome_.timed_out = true;
      // Killing the child first keeps the waitpid below from blocking on a program that never
      // ends.
      kill(pid_, SIGKILL);
      break;
    }
    Pump(left);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) {
    outcome_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome_.signal = WTERMSIG(status);
  }
  return outcome_;
}

Outcome Run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& env,
            std::chrono::milliseconds timeout) {
  Child child(argv, env);
  // Written from a thread of its own: a child that echoes would otherwise fill
  // its output pipe while this side is still writing.
  std::thread writer([&child, &input] {
    child.Write(input);
    child.CloseInput();
  });
  Outcome outcome = child.Wait(timeout);
  // The thread uses child and input by reference, so it must finish before either goes away.
  writer.join();
  return outcome;
}

}  // namespace testsupport
