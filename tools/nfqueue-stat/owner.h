#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nfqstat {

/// The netlink protocol of the queues' sockets (NETLINK_NETFILTER).
constexpr int kNetfilterProtocol = 12;

/// A process, as /proc shows it.
struct Owner {
  pid_t pid = 0;
  /// Its command name (/proc/PID/comm), as the kernel gives it.
  std::string comm;
};

/// The socket inode of each netlink port id of `protocol`, from text laid
/// out as /proc/net/netlink is: a header naming the columns (Eth, Pid and
/// Inode among them), then a line per socket. Nothing when the header lacks
/// one of them; lines that do not read are left out.
std::unordered_map<std::uint32_t, std::uint64_t> ParseNetlinkSockets(std::string_view text, int protocol);

/// Finds the processes behind queues' netlink port ids: the port id's socket
/// in the calling thread's /proc/net/netlink, then the process with that
/// socket among its open files. Remembers what it found, so that each
/// reading looks again at only the processes it needs to.
class OwnerFinder {
 public:
  /// The owner of each of `portids` that it can tell; a process whose files
  /// it may not look at (another user's, without root) stays unknown. When
  /// several processes share the socket, the one with the lowest pid.
  std::map<std::uint32_t, Owner> Find(const std::vector<std::uint32_t>& portids);

 private:
  // Socket inode → pid; 0 where a full search found none.
  std::unordered_map<std::uint64_t, pid_t> found_;
};

/// Whether process `pid` has socket `inode` among its open files.
bool HoldsSocket(pid_t pid, std::uint64_t inode);

/// For each of `inodes`, the lowest pid holding it, searching every process
/// but `skip`.
std::unordered_map<std::uint64_t, pid_t> SearchProcesses(const std::set<std::uint64_t>& inodes, pid_t skip);

}  // namespace nfqstat
