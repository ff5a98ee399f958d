#include "python/binding/queue.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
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

py::object Next(QueueObject& self) {
  if (!self.state) {
    throw py::stop_iteration();
  }
  const Held held(self.state);
  auto got = Waiting(*held, [&] { return held->queue.Receive(); });
  if (!got) {
    // Interrupted, or closed by another thread (which interrupts): the loop ends.
    if (got.error().code() == ECANCELED || !self.state) {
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
      Raise(got.error());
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
    Raise(got.error());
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
    Raise(got.error());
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
    Raise(got.error());
  }
  return taken;
}

void GiveBatch(const QueueObject& self, const py::iterable& given, Verdict verdict, const py::object& mark,
               const py::object& connmark) {
  const Held held(Live(self, "batch verdict on"));
  const netfilter::Decision decision = Refined(DecisionOf(verdict), mark, connmark, py::none());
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
  for (const py::object& object : objects) {
    auto* packet = object.cast<PacketObject*>();
    if (!packet->busy) {
      packet->busy = true;
      taken.push_back(packet);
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

)" + std::string(kOptionsDoc);
  py::class_<QueueObject>(module, "Queue", kDoc.c_str())
      .def(py::init([](const py::int_& number, std::uint32_t queue_length, netfilter::CopyMode copy_mode,
                       std::uint32_t copy_range, bool fail_open, bool gso, bool conntrack, bool uid_gid,
                       bool security_context, int receive_buffer, netfilter::ReleaseVerdict release_verdict,
                       bool report_overflow, const std::optional<std::string>& netns, const py::object& netns_fd,
                       bool spin) {
             const std::uint16_t queue = QueueNumber(number);
             netfilter::Options options =
                 OptionsOf(queue_length, copy_mode, copy_range, fail_open, gso, conntrack, uid_gid, security_context,
                           receive_buffer, release_verdict, report_overflow, netns, netns_fd, spin);
             auto opened = [&] {
               const py::gil_scoped_release unlocked;
               return netfilter::Queue::Open(queue, options);
             }();
             if (!opened) {
               Raise(opened.error());
             }
             return QueueObject(std::make_shared<QueueState>(std::move(opened).value(), std::move(options)), queue);
           }),
           "number"_a, NFQUEUE_OPTION_ARGS)
      .def_static(
          "open_range",
          [](const py::int_& first, const py::int_& count, std::uint32_t queue_length, netfilter::CopyMode copy_mode,
             std::uint32_t copy_range, bool fail_open, bool gso, bool conntrack, bool uid_gid, bool security_context,
             int receive_buffer, netfilter::ReleaseVerdict release_verdict, bool report_overflow,
             const std::optional<std::string>& netns, const py::object& netns_fd, bool spin) {
            const std::uint16_t from = QueueNumber(first);
            const std::uint16_t how_many = QueueNumber(count);
            const netfilter::Options options =
                OptionsOf(queue_length, copy_mode, copy_range, fail_open, gso, conntrack, uid_gid, security_context,
                          receive_buffer, release_verdict, report_overflow, netns, netns_fd, spin);
            auto opened = [&] {
              const py::gil_scoped_release unlocked;
              return netfilter::Queue::OpenRange(from, how_many, options);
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
          "first"_a, "count"_a, NFQUEUE_OPTION_ARGS,
          "Binds `count` queues from `first` on, for a rule with --queue-balance FIRST:FIRST+COUNT-1, with the\n"
          "same keyword options as Queue(); gives them as a list. Fails whole if one fails.")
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
           "came in that time. Raises OSError(ECANCELED) once interrupt() has been called, and as the\n"
           "library fails (ENOBUFS once per overflow, with report_overflow=True).")
      .def("try_receive", &TryReceive,
           "The next packet if one is there now, else None; never waits. Verdicts held back to be sent\n"
           "together leave before it gives None.")
      .def("receive_batch", &ReceiveBatch, "most"_a, "block"_a = true,
           "Up to `most` packets as a list: with block=True it waits for the first, then takes only what has\n"
           "already arrived; with block=False, what is there now, maybe none.")
      .def("give_batch", &GiveBatch, "packets"_a, "verdict"_a = Verdict::kAccept, py::kw_only(), "mark"_a = py::none(),
           "connmark"_a = py::none(),
           "Gives `verdict` (Verdict.ACCEPT, DROP, REPEAT or STOP) to every packet in `packets` that has no\n"
           "verdict yet, with mark and connmark as Packet.accept() takes them, in one send: one batch message\n"
           "when they are all of this queue's unanswered packets. Packets of another queue are refused\n"
           "(OSError EXDEV) untouched; a batch carries no payload.")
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
          "Sends every verdict held back to leave with the next now. Raises the send's OSError, or that of an\n"
          "earlier failed send of held-back verdicts not reported yet.")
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
          "it is now: 'lo'. Raises OSError(ENODEV) when no interface has that index there.")
      .def_property_readonly(
          "stats", [](const QueueObject& self) { return self.state ? self.state->queue.stats() : self.closing_stats; },
          "The counts so far (ReceiveStats): received, ignored, refused, released, overflows, unsent.")
      .def(
          "kernel_stats",
          [](const QueueObject& self) {
            const Held held(Live(self, "read the kernel's counters of"));
            auto read = [&] {
              const py::gil_scoped_release unlocked;
              return netfilter::ReadKernelStats(self.number, held->options);
            }();
            if (!read) {
              Raise(read.error());
            }
            return read.value();
          },
          "The kernel's own counters of this queue (KernelQueueStats), read in its network namespace.")
      .def(
          "aio", [](py::object self) { return py::module_::import("nfqueue._aio").attr("AsyncPackets")(self); },
          "The queue's packets for asyncio, without a thread: `async for packet in queue.aio():` waits on\n"
          "the running loop's reader of fileno(). Leaving the loop, or cancelling its task, stops it.")
      .def("__repr__", [](const QueueObject& self) {
        return "<nfqueue.Queue " + std::to_string(self.number) +
               (self.state ? " fd=" + std::to_string(self.state->queue.fd()) : std::string(" closed")) + ">";
      });
}

}  // namespace nfqueue_python
