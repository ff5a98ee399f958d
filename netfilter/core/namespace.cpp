#include "netfilter/core/namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "netfilter/core/owned_fd.h"

namespace netfilter::detail {
namespace {

const char* HintFor(int code, int fd) {
  switch (code) {
    case EPERM:
      return "needs CAP_SYS_ADMIN over that namespace";
    case EINVAL:
      return "not a network namespace";
    case EBADF: {
      // setns refuses a descriptor that only names a path, as it refuses a closed one.
      const int flags = fcntl(fd, F_GETFL);
      return flags >= 0 && (flags & O_PATH) != 0 ? "opened with O_PATH; open it O_RDONLY" : "not an open descriptor";
    }
    default:
      return "";
  }
}

}  // namespace

std::string NamespaceName(const NetworkNamespace& where) {
  if (where.own()) {
    return {};
  }
  return where.name().empty() ? "at descriptor " + std::to_string(where.fd()) : Printable(where.name());
}

std::optional<Fault> NamedTwice(const std::string& step, const Options& options) {
  if (options.netns.empty() || options.netns_fd == -1) {
    return std::nullopt;
  }
  return Fault{step, EINVAL, "Options::netns and Options::netns_fd both name a namespace", {}};
}

std::optional<Fault> UnsoundNamespace(const std::string& step, const NetworkNamespace& where) {
  const std::string& name = where.name();
  if (name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return Fault{step, EINVAL, "a namespace name holds no '/' and is not '.' or '..'", NamespaceName(where)};
  }
  return std::nullopt;
}

std::optional<Fault> RunInNamespace(const std::string& step, const NetworkNamespace& where,
                                    const std::function<void()>& work) {
  if (where.own()) {
    work();
    return std::nullopt;
  }
  const std::string& name = where.name();
  const OwnedFd named(name.empty() ? -1 : open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!name.empty() && !named) {
    const int code = errno;
    return Fault{step, code, code == ENOENT ? "no /run/netns/" + Printable(name) : "", NamespaceName(where)};
  }
  const int fd = name.empty() ? where.fd() : named.fd();
  int failed = 0;
  try {
    // setns moves only the thread that calls it: the caller's own thread never leaves its namespace. A
    // socket belongs to the namespace it was made in, so the queue stays there when this thread ends.
    std::thread helper([&] {
      if (setns(fd, CLONE_NEWNET) != 0) {
        failed = errno;
        return;
      }
      try {
        work();
      } catch (const std::bad_alloc&) {
        failed = ENOMEM;
      }
    });
    helper.join();
  } catch (const std::system_error& error) {
    failed = error.code().value();
  }
  if (failed != 0) {
    return Fault{step, failed, HintFor(failed, fd), NamespaceName(where)};
  }
  return std::nullopt;
}

}  // namespace netfilter::detail
