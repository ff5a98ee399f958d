#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

/// How a child process ended and what it wrote.
struct Outcome {
  int exit_code = -1;  ///< exit status, or -1 when killed by a signal
  int signal = 0;      ///< the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// How the pipe on a child's standard output is set up.
enum class Output {
  kBlocking,
  /// Non-blocking (O_NONBLOCK on the child's end, as a parent may leave it)
  /// and one page large, so that the child's writes often find it full.
  kNonBlocking,
};

/// A child process with pipes on its standard input, output and error.
/// Destroying a child that still runs kills it (by its PID) and reaps it.
class Child {
 public:
  /// Starts `argv` with `env` ("NAME=value") added to this environment.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 Output output = Output::kBlocking);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child();

  /// Writes `bytes` to the child's standard input.
  void Write(const std::string& bytes) const;
  /// Closes the child's standard input (end of input for it).
  void CloseInput();
  /// Closes this side of the child's standard output, so that its next write there meets a broken pipe.
  void CloseOutput();
  /// Closes this side of the child's standard error, so that its next write there meets a broken pipe.
  void CloseError();
  /// Fills the pipe on the child's standard error (made one page large) and
  /// stops reading it, so that the child's next write there finds it full.
  /// The child's own open file of the pipe is left as it is (blocking).
  void FillError();
  /// Reads the child's standard error again, the bytes FillError put there dropped.
  void DrainError();
  /// Waits until the child's standard output holds `text` or `timeout` passes; gives whether it does.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits until the child's standard error holds `text` or `timeout` passes; gives whether it does.
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits for the child to end, killing it after `timeout`, and gives the outcome.
  Outcome Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// The child's PID.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void Pump(std::chrono::milliseconds timeout);
  bool WaitFor(const std::string& got, const int& fd, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  /// Bytes FillError put on the standard error pipe that are not read yet; -1 while it is read as usual.
  long held_error_ = -1;
  Outcome outcome_;
};

/// Runs `argv` to its end with `input` on its standard input.
Outcome Run(const std::vector<std::string>& argv, const std::string& input = "",
            const std::vector<std::string>& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
