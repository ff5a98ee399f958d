#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

/// Moves the calling thread into a new, empty network namespace and brings
/// its loopback up. Threads and processes it starts later are in it too.
/// Gives an empty string, or why it could not.
std::string EnterNewNetworkNamespace();

/// Runs `argv` (for example an iptables rule) and fails the test unless it exits 0.
void MustRun(const std::vector<std::string>& argv);

/// A test in a network namespace of its own, so that its queues, rules and
/// traffic meet nothing else. Fails unless run as root, and unless ctest
/// labels it kernel (see labels.h).
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace testsupport
