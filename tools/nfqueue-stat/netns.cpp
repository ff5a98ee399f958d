/*
 * Checks a network namespace's name and moves the calling thread into the namespace, giving
 * failures back as text ready to print. IsNetnsName must accept the name first, because EnterNetns
 * joins it to /run/netns/ unchecked.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nfqstat {

bool IsNetnsName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string EnterNetns(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) {
      return "no network namespace named '" + name + "' (" + path + " does not exist; ip netns list shows them)";
    }
    return "cannot open " + path + ": " + std::strerror(code);
  }
  // CLONE_NEWNET makes the kernel refuse a descriptor of anything but a network namespace, with
  // EINVAL.
  const int entered = setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  const int code = errno;
  close(fd);
  if (entered == 0) {
    return {};
  }
  if (code == EPERM) {
    return "cannot enter network namespace '" + name + "': " + std::strerror(code) + " (it needs CAP_SYS_ADMIN: root)";
  }
  if (code == EINVAL) {
    return "cannot enter network namespace '" + name + "': " + path + " is not a network namespace";
  }
  return "cannot enter network namespace '" + name + "': " + std::strerror(code);
}

}  // namespace nfqstat
