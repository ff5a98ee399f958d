#pragma once

// What the cases that run the daemon with its privileges checked share: its
// queues, the capability set of CAP_NET_ADMIN alone, and a process's status.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace privileges {

/// The daemon's queues, 0 to 2.
inline constexpr std::uint32_t kQueues = 3;
/// The kernel's bit for CAP_NET_ADMIN in the capability sets of /proc/<pid>/status.
inline constexpr const char* kNetAdminOnly = "0000000000001000";

/// The fields of `pid`'s /proc status, by name.
inline std::map<std::string, std::string> ProcessStatus(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(status, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

}  // namespace privileges
