/*
 * Imitates the netfilter queue library and its socket behind a table of function pointers, so that
 * tests can feed packets, inject faults and see what was called. A FakeNfq puts the table in force
 * and publishes its State through one global pointer. Deliver writes a datagram into a socket
 * pair, Recvfrom takes it out, HandlePacket passes its packets to the queue callbacks, and
 * verdicts return through SetVerdict or Sendmsg to be recorded. Handles are pointers to fake
 * objects that live as long as the State, so use after release is noticed. One mutex guards the
 * State and is released while callbacks and hooks run.
 */
#include "tests/support/fake_nfq.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "tests/support/encoder.h"

namespace testsupport {
namespace {

// One opened handle. Closing sets the flag and closes both descriptors but keeps the object, so
// its address is not reused while the fake lives. The code under test receives on read_fd; the
// fake feeds datagrams in through write_fd.
struct FakeLibrary {
  int number = 0;
  bool closed = false;
  int read_fd = -1;
  int write_fd = -1;
  /// The sender of each datagram waiting on the pair, oldest first.
  std::deque<std::uint32_t> senders;
};

// One created queue. The library pointer does not own, and stays valid because State keeps its
// libraries to the end; destroying a queue only sets the flag.
struct FakeQueue {
  FakeLibrary* library = nullptr;
  std::uint16_t number = 0;
  nfq_callback* callback = nullptr;
  void* data = nullptr;
  bool destroyed = false;
};

/// `parts` joined by spaces, numbers in decimal. Built by appending: g++ -O3
/// warns falsely (-Wrestrict) about a literal prepended to a temporary.
std::string Word(std::string_view part) { return std::string(part); }
// Integers of other widths convert to this overload, so a uint8_t is logged as digits and not as a
// character.
std::string Word(long long number) { return std::to_string(number); }

// Joins its arguments with single spaces: "nfq_create_queue", "h1" and 5 give "nfq_create_queue h1
// 5".
template <typename... Parts>
std::string Words(const Parts&... parts) {
  std::string out;
  ((out.append(out.empty() ? "" : " ").append(Word(parts))), ...);
  return out;
}

/// A handle as the log names it: `letter` and its number.
std::string Named(char letter, long long number) {
  std::string out(1, letter);
  out.append(std::to_string(number));
  return out;
}

}  // namespace

// All that one fake records and injects. The member functions do not lock: the caller must already
// hold the mutex, which is not recursive, so locking again inside them would deadlock.
struct FakeNfq::State {
  mutable std::mutex mutex;
  std::vector<FakeCall> calls;
  std::vector<FakeVerdict> verdicts;
  std::vector<FakeVerdictMessage> messages;
  // One entry for each sendmsg on an open handle. The same verdicts also stand in the flat list
  // above, together with those from nfq_set_verdict.
  std::vector<std::vector<FakeVerdict>> sends;
  std::vector<std::string> misuses;
  std::vector<Fault> faults;
  // How often each call was made since the fake began; Called compares this with a fault's nth.
  std::map<std::string, int, std::less<>> counts;
  std::vector<std::unique_ptr<FakeLibrary>> libraries;
  std::vector<std::unique_ptr<FakeQueue>> queues;
  std::function<void()> hook;

  /// Records `text` and gives the fault for this call of `name`, if one is injected.
  std::optional<Fault> Called(std::string_view name, std::string text) {
    // The call is logged before faults are looked up, so a call that is made to fail still shows
    // in the log.
    calls.push_back({std::move(text), std::this_thread::get_id()});
    // Counting starts at 1 and includes calls made before the fault was injected. A fault with nth
    // 2 therefore hits the second call of that name and no other. If two faults match, the one
    // injected first wins.
    const int nth = ++counts[std::string(name)];
    for (const Fault& fault : faults) {
      if (fault.call == name && fault.nth == nth) {
        return fault;
      }
    }
    return std::nullopt;
  }

  // Finds the object behind a handle by comparing addresses, without reading through the handle,
  // so a stray pointer can be looked up too. A closed library is noted as a misuse but still
  // returned, and the call goes on; only an unknown handle gives null, which callers must allow
  // for.
  FakeLibrary* Library(nfq_handle* h, const char* what) {
    for (const auto& library : libraries) {
      if (reinterpret_cast<nfq_handle*>(library.get()) == h) {
        if (library->closed) {
          misuses.push_back(Words(what, "on closed", Named('h', library->number)));
        }
        return library.get();
      }
    }
    misuses.push_back(Words(what, "on a library handle never made"));
    return nullptr;
  }

  // Works as Library does. A queue also counts as released once its library is closed, even if it
  // was never destroyed itself.
  FakeQueue* Queue(nfq_q_handle* qh, const char* what) {
    for (const auto& queue : queues) {
      if (reinterpret_cast<nfq_q_handle*>(queue.get()) == qh) {
        if (queue->destroyed || queue->library->closed) {
          misuses.push_back(Words(what, "on released", Named('q', queue->number)));
        }
        return queue.get();
      }
    }
    misuses.push_back(Words(what, "on a queue handle never made"));
    return nullptr;
  }

  // Accepts null, so that a call on an unknown handle can still be logged, as "h?" here or "q?"
  // below.
  static std::string Name(const FakeLibrary* library) {
    return library != nullptr ? Named('h', library->number) : "h?";
  }
  static std::string Name(const FakeQueue* queue) { return queue != nullptr ? Named('q', queue->number) : "q?"; }
};

namespace {

// The State of the fake in force, or null. The table holds plain function pointers with no room
// for a context, so they reach the State through this, and only one fake can exist at a time.
FakeNfq::State* the_state = nullptr;

FakeNfq::State& TheState() {
  if (the_state == nullptr) {
    (void)std::fputs("fake_nfq: a call with no fake in force\n", stderr);
    // Without a State there is nowhere to record the call, so the process ends here.
    std::abort();
  }
  return *the_state;
}

/// Gives `result`, or the fault's failure value, leaving errno as the call should.
template <typename T>
T Answer(const std::optional<Fault>& fault, T result, T failure) {
  // Without a fault errno is left as it was.
  if (!fault) {
    return result;
  }
  // A fault sets errno even if it is not of kind kFail. In that case the call still gives its
  // normal result, which lets a test check that the caller ignores errno after a success.
  errno = fault->code;
  return fault->kind == FaultKind::kFail ? failure : result;
}

nfq_handle* Open() {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  // Numbers start at 1. An open that fails adds no library, so the next one gets the same number
  // again.
  const int number = static_cast<int>(s.libraries.size()) + 1;
  const auto fault = s.Called("nfq_open", Words("nfq_open", Named('h', number)));
  if (fault && fault->kind == FaultKind::kFail) {
    errno = fault->code;
    return nullptr;
  }
  // A datagram pair keeps message boundaries, as a netlink socket does: one Deliver is one
  // receive.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return nullptr;
  }
  auto library = std::make_unique<FakeLibrary>();
  library->number = number;
  library->read_fd = pair[0];
  library->write_fd = pair[1];
  // Taken before the move. The object itself stays where it is on the heap, so the handle remains
  // valid when the vector grows.
  auto* h = reinterpret_cast<nfq_handle*>(library.get());
  s.libraries.push_back(std::move(library));
  if (fault) {
    errno = fault->code;
  }
  return h;
}

int Close(nfq_handle* h) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeLibrary* library = s.Library(h, "nfq_close");
  const auto fault = s.Called("nfq_close", Words("nfq_close", FakeNfq::State::Name(library)));
  // Closing twice is noted as a misuse by Library, but the descriptors are closed only once; by
  // then their numbers may belong to something else.
  if (library != nullptr && !library->closed) {
    library->closed = true;
    close(library->read_fd);
    close(library->write_fd);
  }
  // The handle is closed by now even if a fault makes the call report -1.
  return Answer(fault, 0, -1);
}

// Shared body of the two protocol family calls, which differ only in the name that is logged and
// matched against faults.
int Family(const char* name, nfq_handle* h, std::uint16_t family) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeLibrary* library = s.Library(h, name);
  const auto fault = s.Called(name, Words(name, FakeNfq::State::Name(library), family));
  return Answer(fault, 0, -1);
}

int UnbindPf(nfq_handle* h, std::uint16_t family) { return Family("nfq_unbind_pf", h, family); }
int BindPf(nfq_handle* h, std::uint16_t family) { return Family("nfq_bind_pf", h, family); }

nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t number, nfq_callback* callback, void* data) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeLibrary* library = s.Library(h, "nfq_create_queue");
  const auto fault = s.Called("nfq_create_queue", Words("nfq_create_queue", FakeNfq::State::Name(library), number));
  // An unknown library gives no queue either, so every FakeQueue has a library that is not null.
  // Queue and Dispatch rely on that.
  if ((fault && fault->kind == FaultKind::kFail) || library == nullptr) {
    errno = fault ? fault->code : EINVAL;
    return nullptr;
  }
  auto queue = std::make_unique<FakeQueue>();
  queue->library = library;
  queue->number = number;
  queue->callback = callback;
  queue->data = data;
  auto* qh = reinterpret_cast<nfq_q_handle*>(queue.get());
  s.queues.push_back(std::move(queue));
  if (fault) {
    errno = fault->code;
  }
  return qh;
}

int DestroyQueue(nfq_q_handle* qh) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeQueue* queue = s.Queue(qh, "nfq_destroy_queue");
  const auto fault = s.Called("nfq_destroy_queue", Words("nfq_destroy_queue", FakeNfq::State::Name(queue)));
  if (queue != nullptr) {
    // As with closing, the queue counts as destroyed even when a fault reports failure.
    queue->destroyed = true;
  }
  return Answer(fault, 0, -1);
}

/// A queue setting: `name`, the queue, then `values`.
int Setting(const char* name, nfq_q_handle* qh, std::initializer_list<std::uint32_t> values) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeQueue* queue = s.Queue(qh, name);
  // For queue 3 with mode 2 and range 128 the text becomes "nfq_set_mode q3 2 128". The values are
  // kept nowhere but in the log.
  std::string text = Words(name, FakeNfq::State::Name(queue));
  for (const std::uint32_t value : values) {
    text.append(" ").append(std::to_string(value));
  }
  return Answer(s.Called(name, std::move(text)), 0, -1);
}

int SetQueueMaxlen(nfq_q_handle* qh, std::uint32_t length) { return Setting("nfq_set_queue_maxlen", qh, {length}); }
int SetMode(nfq_q_handle* qh, std::uint8_t mode, std::uint32_t range) {
  return Setting("nfq_set_mode", qh, {mode, range});
}
int SetQueueFlags(nfq_q_handle* qh, std::uint32_t mask, std::uint32_t flags) {
  return Setting("nfq_set_queue_flags", qh, {mask, flags});
}

int Fd(nfq_handle* h) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeLibrary* library = s.Library(h, "nfq_fd");
  const auto fault = s.Called("nfq_fd", Words("nfq_fd", FakeNfq::State::Name(library)));
  // The read end of the pair plays the netlink socket; Recvfrom, Sendmsg, Sendto and Getsockname
  // find the library again by this number.
  return Answer(fault, library != nullptr ? library->read_fd : -1, -1);
}

/// Dispatches the packet messages in `buffer` as the library would: each to
/// the callback of its queue on `library`, with the message's nfgenmsg. The
/// library's own view of the attributes (nfq_data) is no part of the seam:
/// the callbacks get none.
void Dispatch(FakeNfq::State& s, const FakeLibrary* library, char* buffer, int length) {
  // A negative length, such as a failed receive gives, counts as an empty buffer.
  const auto total = static_cast<std::size_t>(std::max(length, 0));
  std::size_t offset = 0;
  // The offset never passes the total, so the unsigned subtraction cannot wrap; the min below
  // keeps it so.
  while (total - offset >= NLMSG_HDRLEN) {
    auto* message = reinterpret_cast<nlmsghdr*>(buffer + offset);
    const std::size_t size = message->nlmsg_len;
    // A length shorter than the header would stop the loop from advancing, and one beyond the rest
    // would read past the buffer. Either ends the dispatch.
    if (size < NLMSG_HDRLEN || size > total - offset) {
      break;
    }
    // The last message may come without its padding: with size 45 and 46 bytes left, the aligned
    // 48 is cut to 46.
    offset += std::min<std::size_t>(NLMSG_ALIGN(size), total - offset);
    const auto type = message->nlmsg_type;
    // Messages that are not queue packets, or are too short to hold the nfgenmsg, are stepped
    // over; the offset has already moved on.
    if ((type >> 8U) != NFNL_SUBSYS_QUEUE || (type & 0xFFU) != NFQNL_MSG_PACKET ||
        size < NLMSG_LENGTH(sizeof(nfgenmsg))) {
      continue;
    }
    auto* generic = static_cast<nfgenmsg*>(NLMSG_DATA(message));
    const std::uint16_t number = ntohs(generic->res_id);
    nfq_callback* callback = nullptr;
    nfq_q_handle* qh = nullptr;
    void* user = nullptr;
    {
      // The lock covers only the lookup. The callback runs after it is released, because it may
      // set a verdict, which takes the same mutex.
      const std::lock_guard lock(s.mutex);
      // The search does not stop at the first match, so if several live queues share the number,
      // the one created last gets the packet.
      for (const auto& queue : s.queues) {
        if (queue->library == library && queue->number == number && !queue->destroyed) {
          callback = queue->callback;
          qh = reinterpret_cast<nfq_q_handle*>(queue.get());
          user = queue->data;
        }
      }
    }
    // A packet for a number with no live queue is dropped without a trace.
    if (callback != nullptr) {
      callback(qh, generic, nullptr, user);
    }
  }
}

// Logs the call, then dispatches without the lock. A fault injected for this name is counted but
// changes nothing: the result is 0, whatever the callbacks return. With an unknown handle no queue
// matches, so no callback runs.
int HandlePacket(nfq_handle* h, char* buffer, int length) {
  FakeNfq::State& s = TheState();
  FakeLibrary* library = nullptr;
  {
    const std::lock_guard lock(s.mutex);
    library = s.Library(h, "nfq_handle_packet");
    (void)s.Called("nfq_handle_packet", Words("nfq_handle_packet", FakeNfq::State::Name(library), length));
  }
  Dispatch(s, library, buffer, length);
  return 0;
}

/// Records one verdict call and gives its answer.
int Verdict(const char* name, nfq_q_handle* qh, FakeVerdict verdict, const std::string& arguments) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeQueue* queue = s.Queue(qh, name);
  // The caller leaves the queue number at 0 and it is filled in from the handle here; it stays 0
  // if the handle is unknown.
  verdict.queue = queue != nullptr ? queue->number : 0;
  const auto fault = s.Called(name, Words(name, FakeNfq::State::Name(queue), arguments));
  // Recorded even if a fault makes the call fail, so a test sees verdicts that were tried as well
  // as those that succeeded.
  s.verdicts.push_back(std::move(verdict));
  return Answer(fault, 0, -1);
}

// A null buffer gives an empty payload, whatever the length says.
std::vector<std::uint8_t> Bytes(const unsigned char* buffer, std::uint32_t length) {
  return buffer != nullptr ? std::vector<std::uint8_t>(buffer, buffer + length) : std::vector<std::uint8_t>();
}

int SetVerdict(nfq_q_handle* qh, std::uint32_t id, std::uint32_t verdict, std::uint32_t length,
               const unsigned char* buffer) {
  return Verdict("nfq_set_verdict", qh, {0, id, verdict, std::nullopt, Bytes(buffer, length), false},
                 Words(id, verdict, length));
}

/// The netlink port of the fake's `library`: kernel-like, never 0.
std::uint32_t PortOfLibrary(const FakeLibrary& library) { return 4000 + static_cast<std::uint32_t>(library.number); }

/// Whether `bytes`, a datagram on `library`'s socket, is the message the library sent its own socket (Sendto): an
/// empty one from the socket's port.
bool FromItself(const FakeLibrary& library, std::span<const std::uint8_t> bytes) {
  nlmsghdr header{};
  // Only a bare header has exactly this size. A longer datagram is never taken for the library's
  // own, whatever its type.
  if (bytes.size() != sizeof header) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.nlmsg_type == NLMSG_NOOP && header.nlmsg_pid == PortOfLibrary(library);
}

// Receives one datagram as if from a netlink socket. The real data comes from the socket pair; the
// sender's port comes from the library's list, since a Unix socket has no such port to give.
ssize_t Recvfrom(int fd, void* buffer, std::size_t size, int flags, sockaddr* from, socklen_t* from_size) {
  FakeNfq::State& s = TheState();
  FakeLibrary* library = nullptr;
  std::optional<Fault> fault;
  {
    const std::lock_guard lock(s.mutex);
    for (const auto& made : s.libraries) {
      // Closed libraries are skipped because the system may have given their descriptor number to
      // a newer one.
      if (made->read_fd == fd && !made->closed) {
        library = made.get();
      }
    }
    fault = s.Called("recvfrom", Words("recvfrom", FakeNfq::State::Name(library)));
  }
  // A failing fault returns before the socket is read, so the datagram and its sender both wait
  // for the next receive.
  if (fault && fault->kind == FaultKind::kFail) {
    errno = fault->code;
    return -1;
  }
  if (library == nullptr) {
    errno = EBADF;
    return -1;
  }
  // Made without the lock, because it may block, and Deliver needs the lock to send the datagram
  // that would end the wait.
  const ssize_t length = ::recvfrom(fd, buffer, size, flags, nullptr, nullptr);
  // Saved at once, since the hook and other calls below may change errno.
  const int err = errno;
  std::uint32_t sender = 0;
  std::function<void()> hook;
  if (length >= 0) {
    const std::lock_guard lock(s.mutex);
    // Sendto adds nothing to the list of senders. Taking an entry for its message would give each
    // later datagram the port of the one after it.
    if (FromItself(*library, {static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length)})) {
      sender = PortOfLibrary(*library);
    } else if (!library->senders.empty()) {
      sender = library->senders.front();
      library->senders.pop_front();
    }
    // Copied under the lock and run after its release, so the hook may itself use the fake. Empty
    // datagrams do not trigger it.
    hook = length > 0 ? s.hook : nullptr;
  }
  if (hook) {
    hook();
  }
  // The address is written only if there is room for a whole netlink address; otherwise the
  // caller's buffer stays untouched.
  if (length >= 0 && from != nullptr && from_size != nullptr && *from_size >= sizeof(sockaddr_nl)) {
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    netlink.nl_pid = sender;
    std::memcpy(from, &netlink, sizeof netlink);
    *from_size = sizeof netlink;
  }
  errno = fault ? fault->code : err;
  return length;
}

/// A verdict message's attributes `bytes`, read once as the kernel reads
/// them into `message` (its layout among them); what the kernel would not
/// take from the library goes to `misuses`. `nested`: inside NFQA_CT.
std::string ReadAttributes(std::span<const std::uint8_t> bytes, bool batch, bool nested, FakeVerdictMessage& message,
                           bool& has_header, std::vector<std::string>& misuses) {
  std::string layout;
  while (bytes.size() >= sizeof(nlattr)) {
    nlattr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    // A length below the header's own size or beyond the bytes left gives no next attribute to go
    // to, so reading stops here with "broken" in the layout.
    if (header.nla_len < sizeof header || header.nla_len > bytes.size()) {
      layout.append(layout.empty() ? "" : " ").append("broken");
      misuses.push_back(Words("sendmsg: an attribute of", header.nla_len, "bytes"));
      break;
    }
    const auto value = bytes.subspan(sizeof header, header.nla_len - sizeof header);
    // The mask takes off the flag bits, so a nested attribute compares equal to its plain number.
    const auto type = static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK);
    // The value as a number in host order, or nothing unless it is exactly four bytes long.
    const auto word = [&value]() -> std::optional<std::uint32_t> {
      std::uint32_t big = 0;
      if (value.size() != sizeof big) {
        return std::nullopt;
      }
      std::memcpy(&big, value.data(), sizeof big);
      return ntohl(big);
    };
    std::string name = std::to_string(type);
    // Attributes inside NFQA_CT are numbered on their own, so the same number means something else
    // there; the nested flag decides which set applies.
    if (nested && type == CTA_MARK && value.size() == sizeof(std::uint32_t)) {
      name = "mark";
      message.conn_mark = word();
    } else if (!nested && type == NFQA_VERDICT_HDR && value.size() == sizeof(nfqnl_msg_verdict_hdr)) {
      name = "hdr";
      nfqnl_msg_verdict_hdr hdr{};
      std::memcpy(&hdr, value.data(), sizeof hdr);
      message.verdict = ntohl(hdr.verdict);
      message.id = ntohl(hdr.id);
      has_header = true;
    } else if (!nested && type == NFQA_MARK && value.size() == sizeof(std::uint32_t)) {
      name = "mark";
      message.mark = word();
    } else if (!nested && !batch && type == NFQA_CT && (header.nla_type & NLA_F_NESTED) != 0) {
      // A connection mark.
      name = "ct{" + ReadAttributes(value, batch, true, message, has_header, misuses) + "}";
    } else if (!nested && !batch && type == NFQA_PAYLOAD) {
      name = "payload";
      message.payload.assign(value.begin(), value.end());
    } else {
      // Reached by unknown types, by known ones of the wrong size, and by a payload or connection
      // mark in a batch. Reading goes on, and the layout shows the bare number.
      misuses.push_back(Words("sendmsg: attribute", type, "of", static_cast<long long>(value.size()), "bytes"));
    }
    // A message with header, connection mark and payload reads "hdr ct{mark} payload", which keeps
    // the order for tests to check.
    layout.append(layout.empty() ? "" : " ").append(name);
    // The last attribute may lack its padding, so the step is cut to what is left.
    bytes = bytes.subspan(std::min<std::size_t>(NLA_ALIGN(header.nla_len), bytes.size()));
  }
  return layout;
}

/// The verdict messages in `bytes`, one datagram as the library sends it:
/// each whole message of the queue subsystem's verdict types, read once as
/// the kernel reads it; anything else is a misuse.
std::vector<FakeVerdict> ParseVerdicts(std::span<const std::uint8_t> bytes, std::vector<std::string>& misuses,
                                       std::vector<FakeVerdictMessage>& messages) {
  std::vector<FakeVerdict> verdicts;
  std::size_t offset = 0;
  while (bytes.size() - offset >= NLMSG_HDRLEN) {
    nlmsghdr header{};
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    // Anything shorter than both headers together, 20 bytes, or longer than the rest of the
    // datagram ends the parse.
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)) || header.nlmsg_len > bytes.size() - offset) {
      misuses.push_back(
          Words("sendmsg: a message of", header.nlmsg_len, "bytes in", static_cast<long long>(bytes.size() - offset)));
      break;
    }
    const auto type = header.nlmsg_type;
    const bool batch = (type & 0xFFU) == NFQNL_MSG_VERDICT_BATCH;
    if ((type >> 8U) != NFNL_SUBSYS_QUEUE || ((type & 0xFFU) != NFQNL_MSG_VERDICT && !batch) ||
        (header.nlmsg_flags & NLM_F_REQUEST) == 0) {
      // The misuse does not stop the parse: the message is still read and recorded below.
      misuses.push_back(Words("sendmsg: message type", type, "flags", header.nlmsg_flags));
    }
    nfgenmsg generic{};
    std::memcpy(&generic, bytes.data() + offset + NLMSG_HDRLEN, sizeof generic);
    const std::size_t attributes = offset + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof generic);
    FakeVerdictMessage message;
    message.queue = ntohs(generic.res_id);
    bool has_header = false;
    message.layout = ReadAttributes(bytes.subspan(attributes, offset + header.nlmsg_len - attributes), batch, false,
                                    message, has_header, misuses);
    // Without this header the id and the verdict keep the defaults of FakeVerdictMessage.
    if (!has_header) {
      misuses.push_back("sendmsg: a verdict message without its verdict header");
    }
    // Copies the fields out first, because the next line moves the message away.
    verdicts.push_back({message.queue, message.id, message.verdict, message.mark, message.payload, batch});
    messages.push_back(std::move(message));
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  if (offset < bytes.size()) {
    misuses.push_back(Words("sendmsg:", static_cast<long long>(bytes.size() - offset), "bytes left over"));
  }
  return verdicts;
}

/// How the log shows one verdict message of a send.
std::string Describe(const FakeVerdict& verdict) {
  // Gives for instance "verdict q3 7 1 mark 5 payload 60"; the payload appears only as its size.
  std::string text =
      Words(verdict.batch ? "verdict_batch" : "verdict", Named('q', verdict.queue), verdict.id, verdict.verdict);
  if (verdict.mark) {
    text.append(" mark ").append(std::to_string(*verdict.mark));
  }
  if (!verdict.payload.empty()) {
    text.append(" payload ").append(std::to_string(verdict.payload.size()));
  }
  return text;
}

// Nothing goes through the socket: the message is parsed, checked and recorded, all under one
// lock, so the log lines of one send stay together.
ssize_t Sendmsg(int fd, const msghdr* message, int /*flags*/) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  const FakeLibrary* library = nullptr;
  for (const auto& made : s.libraries) {
    if (made->read_fd == fd && !made->closed) {
      library = made.get();
    }
  }
  std::vector<std::uint8_t> bytes;
  // The pieces are joined first, since a message may be spread over several of them.
  for (std::size_t i = 0; i < message->msg_iovlen; ++i) {
    const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + message->msg_iov[i].iov_len);
  }
  sockaddr_nl to{};
  if (message->msg_name == nullptr || message->msg_namelen < sizeof to) {
    s.misuses.push_back("sendmsg without the kernel's address");
  } else {
    std::memcpy(&to, message->msg_name, sizeof to);
    // Port 0 is the kernel's address in netlink.
    if (to.nl_family != AF_NETLINK || to.nl_pid != 0) {
      s.misuses.push_back(Words("sendmsg to port", to.nl_pid));
    }
  }
  std::vector<FakeVerdict> verdicts = ParseVerdicts(bytes, s.misuses, s.messages);
  const auto fault =
      s.Called("sendmsg", Words("sendmsg", FakeNfq::State::Name(library), static_cast<long long>(verdicts.size())));
  // These lines follow the one for the send itself. They go in without Called, so they are not
  // counted and no fault can match them.
  for (const FakeVerdict& verdict : verdicts) {
    s.calls.push_back({Describe(verdict), std::this_thread::get_id()});
  }
  // By now the messages and log lines are recorded even for an unknown descriptor, but its
  // verdicts reach neither of the two lists below.
  if (library == nullptr) {
    errno = EBADF;
    return -1;
  }
  s.verdicts.insert(s.verdicts.end(), verdicts.begin(), verdicts.end());
  s.sends.push_back(std::move(verdicts));
  // A failing fault returns -1 although the verdicts were recorded; otherwise the whole size
  // counts as sent.
  return Answer(fault, static_cast<ssize_t>(bytes.size()), ssize_t{-1});
}

// Reports the port that Sendto expects and FromItself compares with: 4001 for h1. The call is
// neither logged nor open to faults.
int Getsockname(int fd, sockaddr* address, socklen_t* size) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  for (const auto& made : s.libraries) {
    if (made->read_fd == fd && !made->closed && *size >= sizeof(sockaddr_nl)) {
      sockaddr_nl own{};
      own.nl_family = AF_NETLINK;
      own.nl_pid = PortOfLibrary(*made);
      std::memcpy(address, &own, sizeof own);
      *size = sizeof own;
      return 0;
    }
  }
  errno = EBADF;
  return -1;
}

/// A message the library sends its own socket: it waits there, from the socket's own port, as the kernel would
/// deliver it. Neither logged nor open to faults, and it takes no memory: Queue::Interrupt sends one, and may be
/// called from a signal handler. Recvfrom tells it by its bytes.
ssize_t Sendto(int fd, const void* buffer, std::size_t size, int /*flags*/, const sockaddr* to, socklen_t to_size) {
  FakeNfq::State& s = TheState();
  const std::lock_guard lock(s.mutex);
  FakeLibrary* library = nullptr;
  for (const auto& made : s.libraries) {
    if (made->read_fd == fd && !made->closed) {
      library = made.get();
    }
  }
  if (library == nullptr) {
    errno = EBADF;
    return -1;
  }
  sockaddr_nl address{};
  if (to == nullptr || to_size < sizeof address) {
    s.misuses.push_back("sendto without an address");
  } else {
    std::memcpy(&address, to, sizeof address);
    if (address.nl_family != AF_NETLINK || address.nl_pid != PortOfLibrary(*library)) {
      s.misuses.push_back(Words("sendto port", address.nl_pid));
    }
  }
  // Must not wait: the mutex is held, and with a full socket a blocking send would keep out
  // everyone else who needs it.
  return send(library->write_fd, buffer, size, MSG_DONTWAIT);
}

/// The fake's clock: it stands still until a test moves it.
std::atomic<std::int64_t> fake_now_ns{0};

// Reads an atomic and not the State, so it needs no lock. The value is not reset between fakes and
// carries on from one to the next.
std::chrono::steady_clock::time_point Now() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_now_ns.load()));
}

constexpr netfilter::detail::NfqCalls kFakeCalls = {
    .open = &Open,
    .close = &Close,
    .unbind_pf = &UnbindPf,
    .bind_pf = &BindPf,
    .create_queue = &CreateQueue,
    .destroy_queue = &DestroyQueue,
    .set_queue_maxlen = &SetQueueMaxlen,
    .set_mode = &SetMode,
    .set_queue_flags = &SetQueueFlags,
    .fd = &Fd,
    .handle_packet = &HandlePacket,
    .set_verdict = &SetVerdict,
    .recvfrom = &Recvfrom,
    .sendmsg = &Sendmsg,
    .sendto = &Sendto,
    .getsockname = &Getsockname,
    .now = &Now,
};

}  // namespace

// Turns a description into a packet message. Fields left unset add no attribute, and the order is
// fixed by the code below.
std::vector<std::uint8_t> Encode(const FakeMessage& message) {
  namespace encode = testsupport::encode;
  encode::Attributes attributes;
  if (message.id) {
    const encode::Bytes header = encode::PacketHeader(*message.id, message.hw_protocol, message.hook);
    // A header_length below 7 cuts the packet header short, for tests of truncated input; a larger
    // one is limited to the full size.
    attributes.Add(NFQA_PACKET_HDR, std::span(header).first(std::min(message.header_length, header.size())));
  }
  if (message.mark) {
    attributes.Add32(NFQA_MARK, *message.mark);
  }
  if (message.conntrack) {
    attributes.Add(NFQA_CT | NLA_F_NESTED, *message.conntrack);
  }
  if (message.conntrack_info) {
    attributes.Add32(NFQA_CT_INFO, *message.conntrack_info);
  }
  if (message.payload) {
    attributes.Add(NFQA_PAYLOAD, *message.payload);
  }
  // The kernel's attribute numbers, past libnetfilter_queue's copy of them.
  constexpr std::uint16_t kVlan = 19;
  constexpr std::uint16_t kL2Header = 20;
  constexpr std::uint16_t kPriority = 21;
  if (message.vlan) {
    // The pair becomes attributes 1 and 2 inside the nest, each 4 bytes of header, 2 of value and
    // 2 of padding, so the nest holds 16 bytes.
    attributes.Nest(
        kVlan,
        encode::Attributes().Add(1, encode::Big16(message.vlan->first)).Add(2, encode::Big16(message.vlan->second)));
  }
  if (!message.l2_header.empty()) {
    attributes.Add(kL2Header, message.l2_header);
  }
  if (message.priority) {
    attributes.Add32(kPriority, *message.priority);
  }
  // Added last because these bytes are not padded and would shift the alignment of whatever
  // followed.
  attributes.Raw(message.extra);
  return encode::PacketMessage(message.queue, AF_UNSPEC, attributes.bytes());
}

std::vector<std::uint8_t> EncodeRefusal(int error) { return testsupport::encode::ErrorMessage(error); }

FakeNfq::FakeNfq() : state_(std::make_unique<State>()) {
  if (the_state != nullptr) {
    (void)std::fputs("fake_nfq: a second fake while one is in force\n", stderr);
    std::abort();
  }
  // The pointer is set before the table comes into force, so a call through the table finds a
  // State.
  the_state = state_.get();
  in_force_.emplace(kFakeCalls);
}

void FakeNfq::Advance(std::chrono::nanoseconds by) { fake_now_ns += by.count(); }

FakeNfq::~FakeNfq() {
  // Undoes the constructor in reverse: the table goes first, the pointer last. Descriptors of
  // handles that were never closed are closed in between, so they do not leak from test to test.
  in_force_.reset();
  for (const auto& library : state_->libraries) {
    if (!library->closed) {
      close(library->read_fd);
      close(library->write_fd);
    }
  }
  the_state = nullptr;
}

void FakeNfq::Inject(Fault fault) {
  const std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void FakeNfq::OnReceive(std::function<void()> hook) {
  const std::lock_guard lock(state_->mutex);
  // Replaces the hook set before; an empty function turns it off.
  state_->hook = std::move(hook);
}

std::vector<std::string> FakeNfq::Log(std::initializer_list<std::string_view> names) const {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::string> log;
  for (const FakeCall& call : state_->calls) {
    // The name is the text up to the first space. Verdicts in a send are thus found under
    // "verdict" or "verdict_batch", not under "sendmsg". An empty list of names selects
    // everything.
    const std::string_view name = std::string_view(call.text).substr(0, call.text.find(' '));
    if (names.size() == 0 || std::find(names.begin(), names.end(), name) != names.end()) {
      log.push_back(call.text);
    }
  }
  return log;
}

std::vector<FakeCall> FakeNfq::Calls() const {
  // The result is copied under the lock, so a test may look through it while other threads go on
  // calling; the other getters do the same.
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<FakeVerdict> FakeNfq::Verdicts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->verdicts;
}

std::vector<FakeVerdictMessage> FakeNfq::VerdictMessages() const {
  const std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::vector<std::vector<FakeVerdict>> FakeNfq::Sends() const {
  const std::lock_guard lock(state_->mutex);
  return state_->sends;
}

std::vector<std::string> FakeNfq::Misuses() const {
  const std::lock_guard lock(state_->mutex);
  return state_->misuses;
}

nfq_q_handle* FakeNfq::QueueHandle(std::uint16_t queue) const {
  const std::lock_guard lock(state_->mutex);
  // Goes from the newest queue to the oldest, so a number used again gives its latest handle.
  // Destroyed queues are found too. The index is tested before it is lowered, which ends the loop
  // at zero without wrapping.
  for (std::size_t i = state_->queues.size(); i-- > 0;) {
    if (state_->queues[i]->number == queue) {
      return reinterpret_cast<nfq_q_handle*>(state_->queues[i].get());
    }
  }
  return nullptr;
}

void FakeNfq::Deliver(std::span<const std::uint8_t> bytes, std::uint32_t sender, nfq_handle* h) {
  const std::lock_guard lock(state_->mutex);
  FakeLibrary* library = nullptr;
  for (const auto& made : state_->libraries) {
    // With a null handle every library matches and the last one stays, so the datagram goes to the
    // newest, even if that one is closed and an older one is open.
    if (h == nullptr || reinterpret_cast<nfq_handle*>(made.get()) == h) {
      library = made.get();
    }
  }
  if (library == nullptr || library->closed) {
    (void)std::fputs("fake_nfq: delivery to no open handle\n", stderr);
    std::abort();
  }
  // The sender goes first: the receive that takes the datagram looks it up.
  library->senders.push_back(sender);
  // Never waits: a full socket ends the process with a message and does not hang the test with the
  // mutex held. Recvfrom needs that mutex to look up the sender, so it cannot do so halfway
  // through a delivery.
  if (send(library->write_fd, bytes.data(), bytes.size(), MSG_DONTWAIT) != static_cast<ssize_t>(bytes.size())) {
    (void)std::fprintf(stderr, "fake_nfq: delivery failed: %s\n", std::strerror(errno));
    std::abort();
  }
}

}  // namespace testsupport
