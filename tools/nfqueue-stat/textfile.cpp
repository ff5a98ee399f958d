/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the target.
 * ReplaceFile runs the steps in order and keeps the first failure as its message; later steps are
 * then skipped, except closing the descriptor and removing the temporary file. A StopsHeld object
 * blocks the stop signals from before that file exists until the function returns.
 */
#include "textfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "format.h"

namespace nfqstat {
namespace {

std::string Failed(const std::string& path, const std::string& what, int code) {
  return "cannot write " + Quoted(path) + ": " + what + ": " + std::strerror(code);
}

// A write may take only part of the text, so the rest is tried again, as is a call that a signal
// interrupted. On false errno tells why; a write of 0 bytes sets none, so EIO stands in for it.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      if (wrote == 0) {
        errno = EIO;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

/// Holds back, for its lifetime, the signals that end the program when
/// it is stopped (^C, kill, a closed terminal, systemd's stop), so that one
/// arriving during a replacement ends it after the rename, with no
/// temporary file left behind.
class StopsHeld {
 public:
  StopsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      sigaddset(&stops, stop);
    }
    (void)sigprocmask(SIG_BLOCK, &stops, &before_);
  }
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
  StopsHeld(StopsHeld&&) = delete;
  StopsHeld& operator=(StopsHeld&&) = delete;
  // Puts back the mask found at the start instead of unblocking the four, so a signal the caller
  // had blocked stays blocked. One that arrived meanwhile is delivered here.
  ~StopsHeld() { (void)sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

}  // namespace

std::string ReplaceFile(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  // A path such as "out/" has an empty filename, so there is nothing to rename over.
  if (name.empty() || name == "." || name == "..") {
    return Failed(path, "it names no file", EISDIR);
  }
  // Beside the target, so that the rename stays within one file system.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const StopsHeld held;
  const std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
  // mkstemp writes the suffix it chose over the X's, so it needs a writable copy ending in a null
  // byte.
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return Failed(path, "cannot make a temporary file in " + Quoted(folder.string()), errno);
  }
  const std::string made(temporary.data());
  // umask can be read only by setting it, hence the second call to put it back. mkstemp creates
  // the file with mode 0600 and fchmod ignores the umask, so it is applied by hand: 022 gives
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  std::string why;
  if (fchmod(fd, 0666 & ~mask) != 0) {
    why = Failed(path, "cannot set the mode of " + Quoted(made), errno);
  } else if (!WriteAll(fd, text)) {
    why = Failed(path, "cannot write " + Quoted(made), errno);
  } else if (fsync(fd) != 0) {
    why = Failed(path, "cannot flush " + Quoted(made) + " to disk", errno);
  }
  // Closed whatever happened before, but its error is reported only if no earlier one was.
  if (close(fd) != 0 && why.empty()) {
    why = Failed(path, "cannot close " + Quoted(made), errno);
  }
  // Comes after fsync, so the target's name never passes to text that has not been flushed.
  if (why.empty() && rename(made.c_str(), path.c_str()) != 0) {
    why = Failed(path, "cannot rename " + Quoted(made) + " over it", errno);
  }
  if (!why.empty()) {
    (void)unlink(made.c_str());
  }
  return why;
}

}  // namespace nfqstat
