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

#include "netfilter/core/failure.h"

namespace netfilter::detail {
namespace {

/// How errors name the namespace.
std::string NamespaceName(const Options& options) {
  return options.netns.empty() ? "at descriptor " + std::to_string(options.netns_fd) : Printable(options.netns);
}

std::string StepIn(const std::string& step, const Options& options) {
  return step + " in network namespace " + NamespaceName(options);
}

/// Closes a descriptor the library opened.
struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd;
};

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

std::optional<Error> UnsoundNamespace(const std::string& step, const Options& options) {
  if (options.netns.empty()) {
    return std::nullopt;
  }
  if (options.netns_fd != -1) {
    return Failure(step, EINVAL, "Options::netns and Options::netns_fd both name a namespace");
  }
  const std::string& name = options.netns;
  if (name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return Failure(StepIn(step, options), EINVAL, "a namespace name holds no '/' and is not '.' or '..'");
  }
  return std::nullopt;
}

std::optional<Error> RunInNamespace(const std::string& step, const Options& options,
                                    const std::function<void()>& work) {
  if (options.netns.empty() && options.netns_fd == -1) {
    work();
    return std::nullopt;
  }
  const Descriptor named(options.netns.empty() ? -1
                                               : open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!options.netns.empty() && named.fd < 0) {
    const int code = errno;
    return Failure(StepIn(step, options), code, code == ENOENT ? "no /run/netns/" + Printable(options.netns) : "");
  }
  const int fd = options.netns.empty() ? options.netns_fd : named.fd;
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
    return Failure(StepIn(step, options), failed, HintFor(failed, fd));
  }
  return std::nullopt;
}

Error InNamespace(Error failed, const Options& options) {
  if (options.netns.empty() && options.netns_fd == -1) {
    return failed;
  }
  std::string step = failed.step() + " in network namespace " + NamespaceName(options);
  std::string text = step + failed.text().substr(failed.step().size());
  return {std::move(step), failed.code(), std::move(text)};
}

}  // namespace netfilter::detail
