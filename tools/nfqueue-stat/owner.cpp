/*
 * Finds which process holds the socket behind each netlink port id, using only what /proc shows.
 * Find goes from port id to socket inode through the netlink table, then from inode to pid through
 * the links in each process's fd directory, and last to the command name. Scanning every process
 * is the costly step, so it comes after the remembered pid and the port id itself have been tried.
 * found_ carries the results from one call to the next. Files that cannot be read lead to a
 * missing owner, not to an error.
 */
#include "owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

namespace nfqstat {
namespace {

constexpr std::string_view kBlank = " \t\r";

// The fields are views into `line`, so its text must outlive them. A run of blanks counts as one
// separator, and a blank line gives no fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(start);
    // find_first_of gives npos, the largest size_t, when no blank follows; min turns that into the
    // end of the line.
    const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

// The whole field must be a number within the range of Number; an empty field, trailing characters
// or an overflow give false.
template <typename Number>
bool ParseNumber(std::string_view field, Number& out) {
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, out);
  return !field.empty() && ec == std::errc() && ptr == end;
}

std::optional<std::size_t> Column(const std::vector<std::string_view>& header, std::string_view name) {
  const auto at = std::ranges::find(header, name);
  return at == header.end() ? std::nullopt : std::optional<std::size_t>(at - header.begin());
}

// A file's whole text, if it can be read.
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  bool whole = false;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      // Reads on until the end rather than asking for a size first, since files in /proc commonly
      // report a size of 0.
      text.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // Only a read of 0 bytes marks the end. An error other than an interrupted call discards
      // what was read, so half a table is never taken for a whole one.
      whole = got == 0;
      break;
    }
  }
  close(fd);
  return whole ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// unique_ptr does not call its deleter on null, so a failed opendir needs no closing.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The socket inode an fd link names ("socket:[12345]"), if it is a socket.
std::optional<std::uint64_t> SocketInode(int fd_dir, const char* name) {
  std::array<char, 64> link{};
  const ssize_t size = readlinkat(fd_dir, name, link.data(), link.size());
  // readlinkat cuts a long target without saying so, so a full buffer counts as possibly cut and
  // is refused.
  if (size <= 0 || static_cast<std::size_t>(size) >= link.size()) {
    return std::nullopt;
  }
  std::string_view target(link.data(), static_cast<std::size_t>(size));
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) {
    return std::nullopt;
  }
  // The prefix ends in '[' and the target in ']', so there are at least 9 characters and the
  // subtraction cannot go below 0. "socket:[12345]" has 14, which leaves 14 - 8 - 1 = 5 for the
  // number.
  target = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  return ParseNumber(target, inode) ? std::optional<std::uint64_t>(inode) : std::nullopt;
}

// Calls `each` with every socket inode among `pid`'s open files until it gives true.
template <typename Each>
void ForEachSocket(pid_t pid, Each each) {
  // Fails when the process has gone or its files may not be looked at; `each` is then not called
  // at all.
  const Dir dir(opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()));
  if (!dir) {
    return;
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    if (const auto inode = SocketInode(dirfd(dir.get()), entry->d_name); inode && each(*inode)) {
      return;
    }
  }
}

// None once the process has gone.
std::optional<std::string> Comm(pid_t pid) {
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (comm && comm->ends_with('\n')) {
    comm->pop_back();
  }
  return comm;
}

}  // namespace

// Finds the columns by their names in the header, not by fixed positions. Port ids are unique only
// within one protocol, so lines of other protocols must be left out or they could supply the wrong
// inode.
std::unordered_map<std::uint32_t, std::uint64_t> ParseNetlinkSockets(std::string_view text, int protocol) {
  std::unordered_map<std::uint32_t, std::uint64_t> sockets;
  const std::size_t header_end = std::min(text.find('\n'), text.size());
  const auto header = Fields(text.substr(0, header_end));
  const auto eth = Column(header, "Eth");
  const auto pid = Column(header, "Pid");
  const auto inode = Column(header, "Inode");
  if (!eth || !pid || !inode) {
    return sockets;
  }
  // With Eth at 1, Pid at 2 and Inode at 9, a line needs 10 fields before those can be indexed.
  const std::size_t needed = std::max({*eth, *pid, *inode}) + 1;
  text.remove_prefix(std::min(header_end + 1, text.size()));
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const auto fields = Fields(text.substr(0, end));
    // The min keeps a last line without a newline from removing more than is left.
    text.remove_prefix(std::min(end + 1, text.size()));
    int line_protocol = 0;
    std::uint32_t portid = 0;
    std::uint64_t line_inode = 0;
    if (fields.size() >= needed && ParseNumber(fields[*eth], line_protocol) && ParseNumber(fields[*pid], portid) &&
        ParseNumber(fields[*inode], line_inode) && line_protocol == protocol) {
      sockets.emplace(portid, line_inode);
    }
  }
  return sockets;
}

// False also covers a process whose files cannot be listed, so it does not prove that the socket
// is held elsewhere.
bool HoldsSocket(pid_t pid, std::uint64_t inode) {
  bool held = false;
  ForEachSocket(pid, [&](std::uint64_t socket) {
    held = socket == inode;
    return held;
  });
  return held;
}

// One pass over /proc serves all the inodes together. Entries that are not numbers, such as
// "self", are passed over.
std::unordered_map<std::uint64_t, pid_t> SearchProcesses(const std::set<std::uint64_t>& inodes, pid_t skip) {
  std::unordered_map<std::uint64_t, pid_t> holders;
  const Dir proc(opendir("/proc"));
  if (!proc) {
    return holders;
  }
  while (const dirent* entry = readdir(proc.get())) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), pid) || pid <= 0 || pid == skip) {
      continue;
    }
    ForEachSocket(pid, [&](std::uint64_t socket) {
      if (inodes.contains(socket)) {
        // readdir promises no order, so a later process with a lower pid replaces the one stored.
        auto [held, added] = holders.emplace(socket, pid);
        if (!added) {
          held->second = std::min(held->second, pid);
        }
      }
      // Goes on to the next file, as one process may hold several of the wanted sockets.
      return false;
    });
  }
  return holders;
}

std::map<std::uint32_t, Owner> OwnerFinder::Find(const std::vector<std::uint32_t>& portids) {
  std::map<std::uint32_t, Owner> owners;
  if (portids.empty()) {
    return owners;
  }
  // Through /proc/thread-self, so that it shows the calling thread's network namespace.
  const auto sockets = ParseNetlinkSockets(ReadFile("/proc/thread-self/net/netlink").value_or(""), kNetfilterProtocol);
  // The tool binds no queue: a queue's socket among its own files came from its parent.
  const pid_t self = getpid();
  std::map<std::uint32_t, std::uint64_t> wanted;
  std::set<std::uint64_t> unresolved;
  for (const std::uint32_t portid : portids) {
    const auto socket = sockets.find(portid);
    if (socket == sockets.end()) {
      continue;
    }
    const std::uint64_t inode = socket->second;
    wanted[portid] = inode;
    const auto known = found_.find(inode);
    // A remembered pid is checked again, since the process may have ended or closed the socket. A
    // remembered 0 is accepted as it is, which spares a full scan at each reading for a holder
    // that could not be found.
    if (known != found_.end() && (known->second == 0 || HoldsSocket(known->second, inode))) {
      continue;
    }
    // The kernel gives a process's first netlink socket its pid as port id.
    const auto as_pid = static_cast<pid_t>(portid);
    // The port id is only a hint, so the process must really hold the socket. Port ids of 2^31 and
    // up turn negative in the cast and are skipped.
    if (as_pid > 0 && as_pid != self && HoldsSocket(as_pid, inode)) {
      found_[inode] = as_pid;
      continue;
    }
    unresolved.insert(inode);
  }
  if (!unresolved.empty()) {
    const auto holders = SearchProcesses(unresolved, self);
    for (const std::uint64_t inode : unresolved) {
      const auto holder = holders.find(inode);
      // Stores 0 for a search without result, so that the next call can tell it from an inode not
      // yet looked for.
      found_[inode] = holder == holders.end() ? 0 : holder->second;
    }
  }
  // Only the sockets of queues bound now are worth remembering.
  std::unordered_map<std::uint64_t, pid_t> still;
  for (const auto& [portid, inode] : wanted) {
    // Each inode in `wanted` has its entry by now, from an earlier call, the port id or the
    // search, so [] adds none here.
    const pid_t pid = found_[inode];
    still.emplace(inode, pid);
    if (pid > 0) {
      // The process may end between the search and this read; its port id is then left out of the
      // result.
      if (auto comm = Comm(pid)) {
        owners.emplace(portid, Owner{.pid = pid, .comm = std::move(*comm)});
      }
    }
  }
  // Replaces the old map only after the loop above, which still reads from it.
  found_ = std::move(still);
  return owners;
}

}  // namespace nfqstat
