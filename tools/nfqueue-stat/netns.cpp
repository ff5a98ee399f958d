/*
 * Checks that a name is one plain entry under /run/netns, then moves the calling thread into it by
 * opening that entry and handing the descriptor to setns. Failures come back as text, with the
 * likeliest errno values worded for the user.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format.h"

namespace nfqstat {

bool IsNetnsName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string EnterNetns(const std::string& name) {
  // The name comes from the command line: the messages quote it, escaped, and the path with it.
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) {
      return "no network namespace named " + Quoted(name) + " (" + Quoted(path) +
             " does not exist; ip netns list shows them)";
    }
    return "cannot open " + Quoted(path) + ": " + std::strerror(code);
  }
  const int entered = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno; it has a meaning only when setns failed.
  const int code = errno;
  // The thread stays in the namespace without the descriptor.
  close(fd);
  if (entered == 0) {
    return {};
  }
  const std::string what = "cannot enter network namespace " + Quoted(name) + ": ";
  if (code == EPERM) {
    return what + std::strerror(code) + " (it needs CAP_SYS_ADMIN: root)";
  }
  if (code == EINVAL) {
    return what + Quoted(path) + " is not a network namespace";
  }
  return what + std::strerror(code);
}

}  // namespace nfqstat
