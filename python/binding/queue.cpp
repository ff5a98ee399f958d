#include "python/binding/queue.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "netfilter/kernel_stats.h"
#include "python/binding/errors.h"
#include "python/binding/interpreter.h"
#include "python/binding/options.h"
#include "python/binding/packet.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace nfqueue_python {
namespace {

/// A call's own hold on a queue. The last hold to go may unbind it, which
/// sends: then it lets go of the interpreter lock first.
class Held {
 public:
  explicit Held(std::shared_ptr<QueueState> state) : state_(std::move(state)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held(Held&&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() { LetGo(state_); }

  /// Drops `state`, without the interpreter lock if it is the last hold.
  static void LetGo(std::shared_ptr<QueueState>& state) {
    // Holds are taken and dropped with the lock held: the count cannot move meanwhile.
    if (state && state.use_count() == 1 && !Finalizing()) {
      const py::gil_scoped_release unlocked;
      state.reset();
    }
    state.reset();
  }

  QueueState* operator->() const { return state_.get(); }
  QueueState& operator*() const { return *state_; }

 private:
  std::shared_ptr<QueueState> state_;
};

/// The queue of `self`, or OSError(EBADF) naming `step` once it is closed.
std::shared_ptr<QueueState> Live(const QueueObject& self, const char* step) {
  if (!self.state) {
    Raise(Failure(std::string(step) + " queue " + std::to_string(self.number), EBADF, "the queue is closed"));
  }
  return self.state;
}

/// Runs `receive`, one of the library's receives, with the interpreter lock
/// released, and again after a signal that no Python handler turned into an
/// exception. Python installs its handlers without SA_RESTART, so a signal
/// ends the wait (EINTR) and its handler runs here: Ctrl-C raises
/// KeyboardInterrupt out of the receive at once.
template <typename Receive>
auto Waiting(QueueState& state, Receive receive) -> decltype(receive()) {
  for (;;) {
    auto got = [&] {
      const py::gil_scoped_release unlocked;
      const std::lock_guard one_at_a_time(state.receiving);
      return receive();
    }();
    if (got || got.error().code() != EINTR) {
      return got;
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

/// `packet` as an nfqueue.Packet.
py::object Wrap(netfilter::Packet packet, const QueueState& state) {
  return py::cast(std::make_unique<PacketObject>(std::move(packet), state.options.release_verdict));
}

/// Whether `error` is a replay's end (ENODATA), which its iteration takes as the end of the loop.
bool Ended(const QueueState& state, const netfilter::Error& error) {
  return !state.replay.empty() && error.code() == ENODATA;
}

/// Raises the failure of a receive: a replay's end as nfqueue.ReplayEnded.
[[noreturn]] void RaiseReceive(const QueueState& state, const netfilter::Error& error) {
  if (Ended(state, error)) {
    RaiseAs(py::module_::import("nfqueue").attr("ReplayEnded"), error);
  }
  Raise(error);
}

/// A file name as the library takes it: str, bytes or os.PathLike, as open() takes them.
std::string PathOf(const py::object& path) {
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  std::string name = encoded;
  if (name.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte");
  }
  return name;
}

/// A file name as Python shows it, undecodable bytes escaped as os.fsdecode does.
std::string Shown(const std::string& path) {
  return py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(path)));
}

/// Whether a queue is to reject, and its replies' mark: allow_rejects and
/// reject_mark as Queue() takes them (the mark alone allows nothing).
std::optional<std::uint32_t> RejectsOf(bool allow, const py::object& mark) {
  const std::uint32_t marked = Unsigned32(mark, "reject_mark");
  return allow ? std::optional<std::uint32_t>(marked) : std::nullopt;
}

/// What Queue() does after the bind, each step a set-up step that fails the
/// open: rejects allowed, then the recording started, so that it holds
/// every packet received.
netfilter::Status SetUp(netfilter::Queue& queue, std::optional<std::uint32_t> rejects,
                        const std::optional<std::string>& record) {
  if (rejects) {
    if (auto allowed = queue.AllowRejects(*rejects); !allowed) {
      return allowed;
    }
  }
  return record ? queue.Record(*record) : netfilter::Status();
}

py::object Next(QueueObject& self) {
  if (!self.state) {
    throw py::stop_iteration();
  }
  const Held held(self.state);
  auto got = Waiting(*held, [&] { return held->queue.Receive(); });
  if (!got) {
    // Interrupted, closed by another thread (which interrupts), or the end of a replay: the loop ends.
    if (got.error().code() == ECANCELED || !self.state || Ended(*held, got.error())) {
      throw py::stop_iteration();
    }
    Raise(got.error());
  }
  return Wrap(std::move(got).value(), *held);
}

py::object Receive(const QueueObject& self, std::optional<double> timeout) {
  const Held held(Live(self, "receive from"));
  if (!timeout) {
    auto got = Waiting(*held, [&] { return held->queue.Receive(); });
    if (!got) {
      RaiseReceive(*held, got.error());
    }
    return Wrap(std::move(got).value(), *held);
  }
  if (!(*timeout >= 0) || std::isinf(*timeout)) {
    throw py::value_error("timeout must be None or a finite number of seconds, at least 0");
  }
  // Past this the deadline would not fit the clock; threading's waits refuse such a timeout alike.
  constexpr double kLongestTimeout = 1e9;
  if (*timeout > kLongestTimeout) {
    PyErr_SetString(PyExc_OverflowError, "timeout is too large");
    throw py::error_already_set();
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*timeout));
  auto got = Waiting(*held, [&] {
    // After a signal, what is left of the time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return held->queue.ReceiveFor(std::max(left, std::chrono::milliseconds(0)));
  });
  if (!got) {
    RaiseReceive(*held, got.error());
  }
  if (!*got) {
    Raise(Failure("receive from queue " + std::to_string(self.number), ETIMEDOUT,
                  "no packet came within " + std::string(py::str(py::float_(*timeout))) + " s"));
  }
  return Wrap(std::move(**got), *held);
}

py::object TryReceive(const QueueObject& self) {
  const Held held(Live(self, "receive from"));
  auto got = Waiting(*held, [&] { return held->queue.TryReceive(); });
  if (!got) {
    RaiseReceive(*held, got.error());
  }
  if (!*got) {
    return py::none();
  }
  return Wrap(std::move(**got), *held);
}

py::list ReceiveBatch(const QueueObject& self, std::size_t most, bool block) {
  const Held held(Live(self, "receive from"));
  std::vector<netfilter::Packet> packets;
  auto got = Waiting(*held, [&] {
    return held->queue.ReceiveBatch(packets, most, block ? netfilter::Wait::kBlock : netfilter::Wait::kDontWait);
  });
  py::list taken;
  for (netfilter::Packet& packet : packets) {
    taken.append(Wrap(std::move(packet), *held));
  }
  if (!got) {
    RaiseReceive(*held, got.error());
  }
  return taken;
}

void GiveBatch(const QueueObject& self, const py::iterable& given,
               const std::variant<Verdict, netfilter::RejectWith>& verdict, const py::object& mark,
               const py::object& connmark) {
  const Held held(Live(self, "batch verdict on"));
  const auto* reject = std::get_if<netfilter::RejectWith>(&verdict);
  const netfilter::Decision decision =
      Refined(reject != nullptr ? netfilter::Decision::Reject(*reject) : DecisionOf(std::get<Verdict>(verdict)), mark,
              connmark, py::none());
  std::vector<py::object> objects;
  for (const py::handle item : given) {
    if (!py::isinstance<PacketObject>(item)) {
      throw py::type_error("give_batch takes nfqueue.Packet objects, not " +
                           std::string(py::str(py::type::handle_of(item).attr("__name__"))));
    }
    objects.push_back(py::reinterpret_borrow<py::object>(item));
  }
  // The library answers a span of its Packets: each moves there and back,
  // its bytes staying where they are. One that another thread is answering,
  // or that came twice, is left out.
  std::vector<PacketObject*> taken;
  std::vector<netfilter::Packet> packets;
  std::vector<bool> owed;
  for (const py::object& object : objects) {
    auto* packet = object.cast<PacketObject*>();
    if (!packet->busy) {
      packet->busy = true;
      taken.push_back(packet);
      owed.push_back(!packet->packet.answered());
      packets.push_back(std::move(packet->packet));
    }
  }
  netfilter::Status given_status;
  {
    const py::gil_scoped_release unlocked;
    given_status = held->queue.GiveBatch(packets, decision);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    taken[i]->packet = std::move(packets[i]);
    taken[i]->busy = false;
    if (owed[i] && taken[i]->packet.answered()) {
      taken[i]->given = netfilter::RecordedVerdict::Of(decision);
    }
  }
  Check(given_status);
}

}  // namespace

QueueObject::~QueueObject() { Close(); }

void QueueObject::Close() {
  if (!state) {
    return;
  }
  closing_stats = state->queue.stats();
  std::shared_ptr<QueueState> closed = std::move(state);
  // A receive on another thread holds the queue until it returns: this ends its wait.
  closed->queue.Interrupt();
  Held::LetGo(closed);
}

void DefineQueue(py::module_& module) {
  static const std::string kDoc = R"(A bound netfilter queue, read by the program in its own time.

Queue(number, **options) binds queue `number` (iptables ... -j NFQUEUE --queue-num NUMBER) and needs
CAP_NET_ADMIN. A packet waits in the kernel queue until it is received, and then until it has its
verdict. Iterating over a queue receives packets one by one, waiting with the interpreter lock
released, until interrupt() or close():

    with nfqueue.Queue(0) as queue:
        for packet in queue:
            packet.accept()

Ctrl-C ends such a loop with KeyboardInterrupt. One thread at a time receives (others wait their
turn); verdicts, flush(), interrupt() and close() may come from any thread. A failure raises the
OSError subclass that fits its errno, with the library's message and its step as `step`.

Queue.replay(path) gives the packets of a capture file instead, with no kernel and no privilege, to
the same code.

)" + std::string(kOptionsDoc) + R"(
and beside them:
  record=None             record every packet received, with its verdict, to this pcapng file (str,
                          bytes or os.PathLike; replaced if it is there); not for open_range(), whose
                          queues each record() to a file of their own
  allow_rejects=False     let verdicts reject (Packet.reject()): opens the reply sockets, which
                          needs CAP_NET_RAW (PermissionError without it)
  reject_mark=0           the mark (SO_MARK) of the replies, for a rule that lets them pass; 0: none
)";
  py::class_<QueueObject>(module, "Queue", kDoc.c_str())
      .def(py::init([](const py::int_& number, std::uint32_t queue_length, netfilter::CopyMode copy_mode,
                       std::uint32_t copy_range, bool fail_open, bool gso, bool conntrack, bool uid_gid,
                       bool security_context, int receive_buffer, netfilter::ReleaseVerdict release_verdict,
                       bool report_overflow, const std::optional<std::string>& netns, const py::object& netns_fd,
                       bool spin, const py::object& record, bool allow_rejects, const py::object& reject_mark) {
             const std::uint16_t queue = QueueNumber(number);
             netfilter::Options options =
                 OptionsOf(queue_length, copy_mode, copy_range, fail_open, gso, conntrack, uid_gid, security_context,
                           receive_buffer, release_verdict, report_overflow, netns, netns_fd, spin);
             const std::optional<std::uint32_t> rejects = RejectsOf(allow_rejects, reject_mark);
             const std::optional<std::string> recording =
                 record.is_none() ? std::nullopt : std::optional<std::string>(PathOf(record));
             auto opened = [&]() -> netfilter::Result<netfilter::Queue> {
               const py::gil_scoped_release unlocked;
               auto bound = netfilter::Queue::Open(queue, options);
               if (!bound) {
                 return bound;
               }
               // A step that fails unbinds the queue here, without the lock.
               if (auto set_up = SetUp(*bound, rejects, recording); !set_up) {
                 return std::move(set_up).error();
               }
               return bound;
             }();
             if (!opened) {
               Raise(opened.error());
             }
             return QueueObject(std::make_shared<QueueState>(std::move(opened).value(), std::move(options)), queue);
           }),
           "number"_a, NFQUEUE_OPTION_ARGS, "record"_a = py::none(), "allow_rejects"_a = false, "reject_mark"_a = 0)
      .def_static(
          "open_range",
          [](const py::int_& first, const py::int_& count, std::uint32_t queue_length, netfilter::CopyMode copy_mode,
             std::uint32_t copy_range, bool fail_open, bool gso, bool conntrack, bool uid_gid, bool security_context,
             int receive_buffer, netfilter::ReleaseVerdict release_verdict, bool report_overflow,
             const std::optional<std::string>& netns, const py::object& netns_fd, bool spin, bool allow_rejects,
             const py::object& reject_mark) {
            const std::uint16_t from = QueueNumber(first);
            const std::uint16_t how_many = QueueNumber(count);
            const netfilter::Options options =
                OptionsOf(queue_length, copy_mode, copy_range, fail_open, gso, conntrack, uid_gid, security_context,
                          receive_buffer, release_verdict, report_overflow, netns, netns_fd, spin);
            const std::optional<std::uint32_t> rejects = RejectsOf(allow_rejects, reject_mark);
            auto opened = [&]() -> netfilter::Result<std::vector<netfilter::Queue>> {
              const py::gil_scoped_release unlocked;
              auto bound = netfilter::Queue::OpenRange(from, how_many, options);
              if (!bound) {
                return bound;
              }
              for (netfilter::Queue& queue : *bound) {
                if (auto set_up = SetUp(queue, rejects, std::nullopt); !set_up) {
                  return std::move(set_up).error();
                }
              }
              return bound;
            }();
            if (!opened) {
              Raise(opened.error());
            }
            py::list queues;
            for (netfilter::Queue& queue : opened.value()) {
              const std::uint16_t number = queue.number();
              queues.append(py::cast(QueueObject(std::make_shared<QueueState>(std::move(queue), options), number)));
            }
            return queues;
          },
          "first"_a, "count"_a, NFQUEUE_OPTION_ARGS, "allow_rejects"_a = false, "reject_mark"_a = 0,
          "Binds `count` queues from `first` on, for a rule with --queue-balance FIRST:FIRST+COUNT-1, with the\n"
          "same keyword options as Queue() but record (each queue records to a file of its own: record());\n"
          "gives them as a list. Fails whole if one fails.")
      .def_static(
          "replay",
          [](const py::object& path, const py::object& record) {
            const std::string file = PathOf(path);
            const std::optional<std::string> recording =
                record.is_none() ? std::nullopt : std::optional<std::string>(PathOf(record));
            auto opened = [&]() -> netfilter::Result<netfilter::Queue> {
              const py::gil_scoped_release unlocked;
              auto replay = netfilter::Queue::Replay(file);
              if (!replay) {
                return replay;
              }
              if (auto set_up = SetUp(*replay, std::nullopt, recording); !set_up) {
                return std::move(set_up).error();
              }
              return replay;
            }();
            if (!opened) {
              Raise(opened.error());
            }
            return QueueObject(std::make_shared<QueueState>(std::move(opened).value(), netfilter::Options(), file), 0);
          },
          "path"_a, py::kw_only(), "record"_a = py::none(),
          "A queue over the capture file at `path` (str, bytes or os.PathLike) instead of the kernel's: pcapng\n"
          "or pcap, as record=, tcpdump or Wireshark write them, with Ethernet, Linux cooked (v1, v2), raw IP\n"
          "or loopback framing, each stripped to the IP layer (other frames are skipped and counted as\n"
          "ignored). It binds nothing and needs no privilege, and takes the same calls as a Queue, so that a\n"
          "filter runs on yesterday's traffic unchanged: its receives give the file's packets in order, never\n"
          "waiting, with the metadata the file holds and, from a recording, the verdict each got\n"
          "(Packet.recorded); its verdicts, rejects included, are taken and recorded (record=) instead of sent.\n"
          "At the end of the file a loop over it ends, and every receive raises ReplayEnded (an EOFError and\n"
          "an OSError with errno ENODATA). number is 0; each packet's queue is the one the recording names;\n"
          "fileno() is always readable. Raises the open's OSError (FileNotFoundError, ...), or OSError for a\n"
          "file that is no capture or a link type that cannot be stripped, naming it.")
      .def_property_readonly(
          "number", [](const QueueObject& self) { return self.number; }, "The queue number.")
      .def_property_readonly(
          "closed", [](const QueueObject& self) { return !self.state; }, "Whether close() has been called.")
      .def(
          "fileno", [](const QueueObject& self) { return self.state ? self.state->queue.fd() : -1; },
          "The netlink socket's descriptor, for select, selectors or an event loop: readable when\n"
          "try_receive() has something to give (read it to None on each readiness). Belongs to the queue:\n"
          "do not read or close it. -1 once closed.")
      .def("close", &QueueObject::Close,
           "Unbinds the queue, once the last of its packets is gone too (they keep it), and ends a receive\n"
           "that waits on another thread. Packets still in the kernel get the release verdict. Calling it\n"
           "again does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](QueueObject& self, const py::args& /*exception*/) { self.Close(); })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Next)
      .def("receive", &Receive, "timeout"_a = py::none(),
           "Waits for the next packet and gives it. With a timeout in seconds, raises TimeoutError when none\n"
           "came in that time. Raises OSError(ECANCELED) once interrupt() has been called, ReplayEnded at the\n"
           "end of a replay, and as the library fails (ENOBUFS once per overflow, with report_overflow=True).")
      .def("try_receive", &TryReceive,
           "The next packet if one is there now, else None; never waits. Verdicts held back to be sent\n"
           "together leave before it gives None.")
      .def("receive_batch", &ReceiveBatch, "most"_a, "block"_a = true,
           "Up to `most` packets as a list: with block=True it waits for the first, then takes only what has\n"
           "already arrived; with block=False, what is there now, maybe none.")
      .def("give_batch", &GiveBatch, "packets"_a, "verdict"_a = Verdict::kAccept, py::kw_only(), "mark"_a = py::none(),
           "connmark"_a = py::none(),
           "Gives `verdict` (Verdict.ACCEPT, DROP, REPEAT or STOP, or a RejectWith to reject them as\n"
           "Packet.reject() does) to every packet in `packets` that has no verdict yet, with mark and connmark\n"
           "as Packet.accept() takes them, in one send: one batch message when they are all of this queue's\n"
           "unanswered packets. Packets of another queue are refused (OSError EXDEV) untouched; a batch\n"
           "carries no payload.")
      .def(
          "interrupt",
          [](const QueueObject& self) {
            if (self.state) {
              self.state->queue.Interrupt();
            }
          },
          "Ends every receive of this queue that waits now and makes every later one end at once: a loop\n"
          "over the queue stops, receive() raises OSError(ECANCELED). Safe from any thread; lasting.")
      .def(
          "record",
          [](const QueueObject& self, const py::object& path) {
            const Held held(Live(self, "record"));
            const std::string file = PathOf(path);
            netfilter::Status recording;
            {
              const py::gil_scoped_release unlocked;
              recording = held->queue.Record(file);
            }
            Check(recording);
          },
          "path"_a,
          "Records every packet this queue receives from now on, with its verdict, to a new pcapng file at\n"
          "`path` (str, bytes or os.PathLike; replaced if it is there), for Wireshark, tshark, tcpdump and\n"
          "Queue.replay(): its bytes from the IP layer on, time stamp, interfaces by name, mark and hook, and\n"
          "the verdict in the packet's comment (tshark -Y 'frame.comment contains \"verdict=drop\"' lists the\n"
          "drops). Records are buffered and written out on flush() and once the queue and its last packet are\n"
          "gone; a write that fails (a full disk) loses the records from there on, never a verdict: the next\n"
          "receive raises its OSError, once, and so does every flush() from then on. Raises OSError(EBUSY)\n"
          "when the queue records already. Queue(number, record=path) records from the first packet on.")
      .def(
          "flush",
          [](const QueueObject& self) {
            const Held held(Live(self, "flush"));
            netfilter::Status flushed;
            {
              const py::gil_scoped_release unlocked;
              flushed = held->queue.Flush();
            }
            Check(flushed);
          },
          "Sends every verdict held back to leave with the next now, and writes out what record() holds.\n"
          "Raises the send's OSError, or that of an earlier failed send of held-back verdicts (or write of\n"
          "records) not reported yet.")
      .def(
          "interface_name",
          [](const QueueObject& self, std::uint32_t index) {
            const Held held(Live(self, "interface name on"));
            auto name = held->queue.InterfaceName(index);
            if (!name) {
              Raise(name.error());
            }
            return std::move(name).value();
          },
          "index"_a,
          "The name of interface `index` (a packet's in_interface, say) in the queue's network namespace, as\n"
          "it is now: 'lo'; for a replay, the name the file gives it. Raises OSError(ENODEV) when no interface\n"
          "has that index there.")
      .def_property_readonly(
          "stats", [](const QueueObject& self) { return self.state ? self.state->queue.stats() : self.closing_stats; },
          "The counts so far (ReceiveStats): received, ignored, refused, released, overflows, unsent.")
      .def(
          "kernel_stats",
          [](const QueueObject& self) {
            const Held held(Live(self, "read the kernel's counters of"));
            if (!held->replay.empty()) {
              Raise(Failure("read the kernel's counters of replay " + Shown(held->replay), EOPNOTSUPP,
                            "a replay has no kernel queue"));
            }
            auto read = [&] {
              const py::gil_scoped_release unlocked;
              return netfilter::ReadKernelStats(self.number, held->options);
            }();
            if (!read) {
              Raise(read.error());
            }
            return read.value();
          },
          "The kernel's own counters of this queue (KernelQueueStats), read in its network namespace.\n"
          "Raises OSError(EOPNOTSUPP) for a replay.")
      .def(
          "aio", [](py::object self) { return py::module_::import("nfqueue._aio").attr("AsyncPackets")(self); },
          "The queue's packets for asyncio, without a thread: `async for packet in queue.aio():` waits on\n"
          "the running loop's reader of fileno(). Leaving the loop, or cancelling its task, stops it.")
      .def("__repr__", [](const QueueObject& self) {
        return "<nfqueue.Queue " +
               (self.replay.empty() ? std::to_string(self.number) : "replay " + Shown(self.replay)) +
               (self.state ? " fd=" + std::to_string(self.state->queue.fd()) : std::string(" closed")) + ">";
      });
}

}  // namespace nfqueue_python
