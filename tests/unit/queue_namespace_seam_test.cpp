// Through the fake library: how a network namespace a Queue is to be bound
// in is named and refused. The library enters a namespace on a thread of its
// own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "netfilter/errno_text.h"
#include "netfilter/queue.h"
#include "tests/support/fake_nfq.h"

namespace {

using netfilter::Options;
using netfilter::Queue;
using testsupport::FakeNfq;

struct NamespaceCase {
  const char* name;
  Options options;
  std::string want;
};

Options Named(std::string name) {
  Options options;
  options.netns = std::move(name);
  return options;
}

Options ByDescriptor(int fd) {
  Options options;
  options.netns_fd = fd;
  return options;
}

TEST(QueueOptionsSeamTest, ANamespaceThatCannotBeEnteredIsNamedAndNothingIsBound) {
  const int not_a_namespace = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_namespace, 0);
  const int path_only = open("/proc/self/ns/net", O_PATH | O_CLOEXEC);
  ASSERT_GE(path_only, 0);
  Options both = Named("blue");
  both.netns_fd = not_a_namespace;
  const std::string invalid = netfilter::ErrnoText(EINVAL);
  const std::string escape = " (a namespace name holds no '/' and is not '.' or '..')";
  const std::vector<NamespaceCase> cases = {
      {"a path", Named("../../proc/1/ns/net"),
       "open queue 3 in network namespace ../../proc/1/ns/net: " + invalid + escape},
      {"a slash", Named("a/b"), "open queue 3 in network namespace a/b: " + invalid + escape},
      {"dot", Named("."), "open queue 3 in network namespace .: " + invalid + escape},
      {"dot dot", Named(".."), "open queue 3 in network namespace ..: " + invalid + escape},
      // A name from outside goes into the message escaped: nothing in it passes for more of the message.
      {"a NUL", Named(std::string("a\0b", 3)), "open queue 3 in network namespace a\\x00b: " + invalid + escape},
      {"a newline and an escape sequence", Named("blue\n\x1b[2J\\"),
       "open queue 3 in network namespace blue\\x0a\\x1b[2J\\x5c: " + netfilter::ErrnoText(ENOENT) +
           " (no /run/netns/blue\\x0a\\x1b[2J\\x5c)"},
      {"both", both, "open queue 3: " + invalid + " (Options::netns and Options::netns_fd both name a namespace)"},
      {"no such name", Named("nfqueue-no-such-namespace"),
       "open queue 3 in network namespace nfqueue-no-such-namespace: " + netfilter::ErrnoText(ENOENT) +
           " (no /run/netns/nfqueue-no-such-namespace)"},
      {"not a namespace", ByDescriptor(not_a_namespace),
       "open queue 3 in network namespace at descriptor " + std::to_string(not_a_namespace) + ": " + invalid +
           " (not a network namespace)"},
      {"not a descriptor", ByDescriptor(100000),
       "open queue 3 in network namespace at descriptor 100000: " + netfilter::ErrnoText(EBADF) +
           " (not an open descriptor)"},
      {"a descriptor of a path alone", ByDescriptor(path_only),
       "open queue 3 in network namespace at descriptor " + std::to_string(path_only) + ": " +
           netfilter::ErrnoText(EBADF) + " (opened with O_PATH; open it O_RDONLY)"},
  };
  for (const NamespaceCase& c : cases) {
    FakeNfq fake;
    const auto opened = Queue::Open(3, c.options);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.want) << c.name;
    EXPECT_TRUE(fake.Log().empty()) << c.name << ": " << fake.Log().front();
  }
  close(not_a_namespace);
  close(path_only);
}

}  // namespace
