/*
 * Gives a test its own network namespace with loopback up, and runs the setup commands inside it.
 */
#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/subprocess.h"

namespace testsupport {

std::string EnterNewNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  // A socket belongs to the namespace it was made in, so it has to come after unshare for the
  // ioctls to reach the new `lo`.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return std::string("socket: ") + std::strerror(errno);
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
    why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // The flags are read first and IFF_UP is added, because SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) {
      why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
  }
  close(sock);
  return why;
}

void MustRun(const std::vector<std::string>& argv) {
  const Outcome outcome = Run(argv);
  std::string command;
  for (const auto& a : argv) {
    command += a + " ";
  }
  // A failed ASSERT leaves only this function; the caller runs on.
  ASSERT_EQ(outcome.exit_code, 0) << command << "\n" << outcome.out << outcome.err;
}

}  // namespace testsupport
