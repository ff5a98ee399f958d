#pragma once

#include <string>
#include <vector>

namespace testsupport {

/// Moves the calling thread into a new, empty network namespace and brings
/// its loopback up. Threads and processes it starts later are in it too.
/// Gives an empty string, or why it could not.
std::string EnterNewNetworkNamespace();

/// Runs `argv` (for example an iptables rule) and fails the test unless it exits 0.
void MustRun(const std::vector<std::string>& argv);

}  // namespace testsupport
