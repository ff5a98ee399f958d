#!/usr/bin/python3
"""End-to-end benchmark, as root: the daemon beside the reference consumer
(bench/reference_consumer.cpp: one thread, verdicts inline) and the
library's pull queue (bench/library_consumer.cpp), measured in the same run.

scripts/bench.sh installs what is missing, builds the release configuration
and runs this. Then, in private network namespaces that it makes and removes
again:
  udp      loopback UDP of 64 and 1400 bytes, paced at 5k, 20k, 50k and 100k
           packets/s per queue and unpaced, through queue 0 alone and through
           queues 0, 1 and 2 at once (one sender per queue), each consumer in
           turn: the daemons, the reference, reference-batch, library and
           library-gso;
  pinned   20k packets/s on each of the three queues with consumer and
           senders pinned to CPUs 0 and 1: the daemon beside its
           park-at-once build (bench/CMakeLists.txt) and the reference;
  capacity one queue fed by four unpaced senders of 64-byte UDP: the
           reference, reference-batch, library, library recording every packet
           to a file (library-record), the library's Receive() loop
           (library-blocking) and the Python module's first loop (python);
  tcp      an iperf3 transfer through queue 0 over a veth pair between two
           namespaces: without a queue, with each daemon, with the reference,
           library, library-gso and library-bypass (the first 10 packets of
           each flow judged, the rest passed by connmark rules), each library
           consumer but the last also with a thread that blocks in Receive
           (library-blocking, library-gso-blocking), and the plain loops
           beside them (reference-gso, reference-batch, reference-gso-batch),
           and the Python module's loop without and with GSO (python,
           python-gso);
  latency  one packet at a time: a sender on queue 0 that sends each
           datagram once the one before came back, for each daemon, the
           reference, library and library with a thread that blocks in
           Receive: the mean round trip;
  idle     each consumer's CPU ticks over an idle spell, and over one right
           after a burst;
  scaling  library with one thread per queue, and the reference with one
           process per queue, on 1, 2, 4 and 8 queues behind one rule with
           --queue-balance and --queue-cpu-fanout, unpaced 64-byte UDP from
           one sender per queue: aggregate accepted packets/s against N
           times the one-queue rate;
  replay   an accept-all filter on one thread over a capture of a million
           64-byte packets, through Queue::Replay (bench/replay_bench.cpp), as
           tcpdump writes it (pcap, Ethernet) and as Queue::Record does
           (pcapng with a verdict each): packets/s; no kernel queue.
Every point reads the kernel's queue and rule counters, the consumer's CPU
time and peak memory, and the host's CPU steal and other load. The tables
(medians over the runs) go to standard output and, as CSV with a plot of the
accepted fraction, to the output directory. bench/README.md explains them.
"""

import argparse
import dataclasses
import os
import re
import shutil
import signal
import sys
import tempfile
import time

# Run as root from the source tree: no compiled copies left beside the sources.
sys.dont_write_bytecode = True

from endtoend import measure, report, system, tables
from endtoend.measure import Consumer
from endtoend.system import BenchError, die

PARTS = ("udp", "pinned", "capacity", "tcp", "latency", "idle", "scaling", "replay")


@dataclasses.dataclass(frozen=True)
class Plan:
    """How long and how often the points run."""

    rates: tuple
    runs: int
    # A paced point sends for this long; an unpaced sender sends this many datagrams.
    seconds: int
    unpaced_count: int
    tcp_seconds: int
    idle_seconds: int
    # The latency part: datagrams per run, each sent once the one before came back.
    latency_count: int


FULL = Plan(rates=("5000", "20000", "50000", "100000", "max"), runs=3, seconds=2, unpaced_count=100000,
            tcp_seconds=5, idle_seconds=5, latency_count=5000)
QUICK = Plan(rates=("20000", "max"), runs=1, seconds=1, unpaced_count=30000, tcp_seconds=2, idle_seconds=2,
             latency_count=1000)

# A sleeping sender wakes 10-80 us late here, more than half of a 10 us gap
# (and a send later than that gives its slot up); it spins for the last
# stretch before each send instead.
SPIN_US = 150
# Pinned, the senders share two CPUs with the consumer; spinning there would
# take the consumer's CPU time, so they spin for at most half a gap.
PINNED_CPUS = "0,1"
PINNED_RATE = 20000
PINNED_SPIN_US = 25
# Before each point's traffic, the consumer is bound and idle for this long:
# the host's steal then shows what others take from this machine.
QUIET_SECONDS = 0.5
# Noisy host: over the quiet spell steal above this share of all CPUs' time
# (at rest this machine shows 0-0.2 %); during the point, steal above
# POINT_STEAL_LIMIT_PCT (on a quiet host every run of every point stayed below
# 1.9 %, while a contended one showed 4-18 %: each wake-up of a vCPU then waits
# for the hypervisor), or other work in this machine busy on more than a
# quarter of its CPUs.
QUIET_STEAL_LIMIT_PCT = 1
POINT_STEAL_LIMIT_PCT = 2
OTHER_LOAD_LIMIT_PCT = 25
# The scaling table's queue counts, each with one sender per queue on CPU q
# (so that --queue-cpu-fanout sends it to queue q) and one thread per queue.
SCALING_QUEUES = (1, 2, 4, 8)
SCALING_SIZE = 64
# The capacity part: senders on one queue, each to a port of its own, their datagrams' size, and how many
# times the unpaced count each sends: unpaced, four senders offer about 1.3 million datagrams a second, so
# that a run lasts about a second.
CAPACITY_SENDERS = 4
CAPACITY_SIZE = 64
CAPACITY_COUNT_TIMES = 3
# The replay part: packets in each capture it replays.
REPLAY_PACKETS = 1_000_000
# library-gso takes whole GSO packets of up to 64 KiB: room for a full queue of them.
GSO_RECEIVE_BUFFER = 8 << 20
# library-bypass judges this many packets of each flow, then marks the flow for the connmark rules.
BYPASS_AFTER = 10
BYPASS_MARK = 0x10

# What a run writes; a new run removes them first, so that no part left out leaves an old table behind.
RESULTS = ("runs.csv", "latest.csv", "latest.png", "pinned-runs.csv", "pinned.csv", "tcp-runs.csv", "tcp.csv",
           "latency-runs.csv", "latency.csv", "idle.csv", "scaling-runs.csv", "scaling.csv", "capacity-runs.csv",
           "capacity.csv", "replay-runs.csv", "replay.csv", "summary.txt")


def listed(valid, complaint):
    """An argparse type: a comma-separated list whose every item is `valid`;
    `complaint` says, of an item that is not, what it should be."""

    def parse(text):
        items = tuple(text.split(","))
        for item in items:
            if not valid(item):
                raise argparse.ArgumentTypeError(complaint.format(item))
        return items

    return parse


def positive(text):
    if not re.fullmatch(r"[1-9][0-9]*", text):
        raise argparse.ArgumentTypeError(f"a positive number, not '{text}'")
    return int(text)


def arguments(argv):
    parser = argparse.ArgumentParser(prog="scripts/bench.sh", description=__doc__, allow_abbrev=False,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer points, one run each: a smoke check")
    parser.add_argument("--runs", type=positive, metavar="N",
                        help=f"runs per point (default {FULL.runs}, with --quick {QUICK.runs}); the tables give "
                             "medians")
    parser.add_argument("--daemon", action="append", default=[], metavar="[LABEL=]PATH",
                        help="the daemon binary to measure instead of the release build's; given more than once, "
                             "each is measured beside the others, labelled LABEL or the file's name")
    parser.add_argument("--reference-rcvbuf", type=positive, default=0, metavar="BYTES",
                        help="give the reference this socket receive buffer (to match a daemon that sets its own); "
                             "default: the system's, as the daemon has")
    parser.add_argument("--parts", type=listed(lambda part: part in PARTS,
                                               f"unknown part '{{}}' ({', '.join(PARTS)})"),
                        default=PARTS, metavar="LIST",
                        help=f"the parts to run, comma-separated (default {','.join(PARTS)})")
    parser.add_argument("--queues", type=listed(lambda count: re.fullmatch(r"[123]", count),
                                                "counts of 1 to 3, not '{}'"),
                        default=("1", "3"), metavar="LIST", help="only these queue counts of the UDP points (1,3)")
    parser.add_argument("--sizes", type=listed(lambda size: re.fullmatch(r"[1-9][0-9]*", size) and int(size) <= 65507,
                                               "1 to 65507 bytes, not '{}'"),
                        default=("64", "1400"), metavar="LIST", help="only these UDP payload sizes (64,1400)")
    parser.add_argument("--rates", type=listed(lambda rate: re.fullmatch(r"[1-9][0-9]*|max", rate),
                                               "packets per second or max, not '{}'"),
                        metavar="LIST", help=f"only these UDP rates per queue ({','.join(FULL.rates)}; with --quick "
                                             f"{','.join(QUICK.rates)})")
    parser.add_argument("--prebuilt", metavar="DIR",
                        help="take the binaries from the build tree DIR, built already, instead of build/release")
    parser.add_argument("--out", metavar="DIR", help="where the results go (default: bench-results in the build tree)")
    return parser.parse_args(argv)


def consumers(build, work):
    """The consumers beside the daemons, by label; `work` holds what they write."""
    reference = f"{build}/bench/nfq-reference"
    library = f"{build}/bench/nfq-library"
    # Debian's interpreter, the module's, with the build's module (PYTHONPATH, set in main).
    python = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_consumer.py")]
    gso = ["--gso", "--rcvbuf", str(GSO_RECEIVE_BUFFER)]
    found = [
        Consumer("reference", "reference", reference),
        # The plain loop beside library-gso: what one core does with the same flag and buffer.
        Consumer("reference-gso", "reference", reference, gso),
        # The plain loops with the library's trick: one batch verdict for what one drain took.
        Consumer("reference-batch", "reference", reference, ["--batch"]),
        Consumer("reference-gso-batch", "reference", reference, [*gso, "--batch"]),
        Consumer("parking", "daemon", f"{build}/bench/nfqueue-parking"),
        Consumer("library", "library", library),
        # The same, writing every packet and its verdict to a capture file (Queue::Record).
        Consumer("library-record", "library", library, ["--record", os.path.join(work, "record.pcapng")]),
        Consumer("library-gso", "library", library, gso),
        # The library with a thread per queue that blocks in its receive.
        Consumer("library-blocking", "library", library, ["--thread-per-queue"]),
        Consumer("library-gso-blocking", "library", library, ["--thread-per-queue", *gso]),
        # Judges the first packets of each flow, then lets connmark rules pass the rest (the flow-bypass example).
        Consumer("library-bypass", "library", library,
                 ["--bypass-after", str(BYPASS_AFTER), "--bypass-mark", str(BYPASS_MARK)], bypass_mark=BYPASS_MARK),
        # The Python module's first loop, `for packet in queue: packet.accept()`, a thread per queue.
        Consumer("python", "library", python[0], python[1:]),
        Consumer("python-gso", "library", python[0], [*python[1:], *gso]),
    ]
    return {consumer.label: consumer for consumer in found}


def daemons(given, build, taken):
    """The daemons measured, in the order given; `taken` are the labels of the other consumers."""
    found = []
    labels = set(taken)
    for entry in given or [f"daemon={build}/backend/nfqueue/nfqueue"]:
        label, _, path = entry.partition("=") if "=" in entry else (os.path.basename(entry), "", entry)
        if not re.fullmatch(r"[A-Za-z0-9._-]+", label):
            die(f"daemon label '{label}' may hold only letters, digits, '.', '_' and '-'")
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            die(f"no executable daemon at '{path}'")
        if label in labels:
            die(f"two consumers labelled '{label}'; name them with --daemon LABEL=PATH")
        labels.add(label)
        found.append(Consumer(label, "daemon", os.path.abspath(path)))
    return found


@dataclasses.dataclass
class Bench:
    """One benchmark run: what it measures, with what, and where it writes."""

    session: system.Session
    config: measure.Config
    limits: report.Limits
    plan: Plan
    queue_counts: tuple
    sizes: tuple
    rates: tuple
    out: str
    daemons: list
    others: dict

    def path(self, name):
        return os.path.join(self.out, name)

    def pick(self, *labels):
        return [self.others[label] for label in labels]

    def udp(self):
        udp_consumers = [*self.daemons, *self.pick("reference", "reference-batch", "library", "library-gso")]
        total = len(self.sizes) * len(self.rates) * len(self.queue_counts)
        runs = self.plan.runs
        print(f"bench: udp: {total} points x {len(udp_consumers)} consumers x {runs} runs", flush=True)
        point = 0
        with tables.Writer(self.path("runs.csv"), measure.UDP_COLUMNS) as table:
            for queues in self.queue_counts:
                for size in self.sizes:
                    for rate in self.rates:
                        point += 1
                        print(f"bench: point {point}/{total}: {queues} queue(s), {size} bytes, rate {rate}",
                              flush=True)
                        # The consumers take turns within each run, so that a
                        # noisy spell of the host falls on all of them alike.
                        for number in range(1, runs + 1):
                            for consumer in udp_consumers:
                                table.write(measure.udp_run(self.session, self.config, consumer, size, rate,
                                                            int(queues), number))
        report.summarize(self.path("runs.csv"), self.path("latest.csv"), self.limits)

    def pinned(self):
        runs = self.plan.runs
        print(f"bench: pinned: CPUs {PINNED_CPUS}, {PINNED_RATE} packets/s on each of 3 queues, {runs} runs",
              flush=True)
        with tables.Writer(self.path("pinned-runs.csv"), measure.UDP_COLUMNS) as table:
            for number in range(1, runs + 1):
                for consumer in [*self.daemons, *self.pick("parking", "reference")]:
                    table.write(measure.udp_run(self.session, self.config, consumer, "64", str(PINNED_RATE), 3,
                                                number, PINNED_CPUS, PINNED_SPIN_US))
        report.summarize(self.path("pinned-runs.csv"), self.path("pinned.csv"), self.limits)

    def capacity(self):
        runs = self.plan.runs
        print(f"bench: capacity: one queue, {CAPACITY_SENDERS} unpaced senders of {CAPACITY_SIZE} bytes, {runs} runs",
              flush=True)
        capacity_consumers = self.pick("reference", "reference-batch", "library", "library-record", "library-blocking",
                                       "python")
        with tables.Writer(self.path("capacity-runs.csv"), measure.CAPACITY_COLUMNS) as table:
            for number in range(1, runs + 1):
                for consumer in capacity_consumers:
                    table.write(measure.capacity_run(self.session, self.config, consumer, CAPACITY_SENDERS,
                                                     CAPACITY_SIZE, CAPACITY_COUNT_TIMES * self.config.unpaced_count,
                                                     number))
        report.summarize_capacity(self.path("capacity-runs.csv"), self.path("capacity.csv"), self.limits, "reference",
                                  "library-blocking")

    def tcp(self):
        print(f"bench: tcp: iperf3 through queue 0 over a veth pair, {self.config.tcp_seconds} s, {self.plan.runs} "
              "runs", flush=True)
        tcp_consumers = [Consumer("no-queue", "none", ""), *self.daemons,
                         *self.pick("reference", "library", "library-blocking", "reference-batch", "reference-gso",
                                    "library-gso", "library-gso-blocking", "reference-gso-batch", "library-bypass",
                                    "python", "python-gso")]
        with tables.Writer(self.path("tcp-runs.csv"), measure.TCP_COLUMNS) as table:
            for number in range(1, self.plan.runs + 1):
                for consumer in tcp_consumers:
                    table.write(measure.tcp_run(self.session, self.config, consumer, number))
        report.summarize_tcp(self.path("tcp-runs.csv"), self.path("tcp.csv"))

    def latency(self):
        count = self.plan.latency_count
        print(f"bench: latency: {count} datagrams one at a time through queue 0, {self.plan.runs} runs", flush=True)
        with tables.Writer(self.path("latency-runs.csv"), measure.LATENCY_COLUMNS) as table:
            for number in range(1, self.plan.runs + 1):
                for consumer in [*self.daemons, *self.pick("reference", "library", "library-blocking")]:
                    table.write(measure.latency_run(self.session, self.config, consumer, count, number))
        report.summarize_latency(self.path("latency-runs.csv"), self.path("latency.csv"))

    def idle(self):
        print(f"bench: idle: {self.config.idle_seconds} s before and after a burst, each consumer once", flush=True)
        with tables.Writer(self.path("idle.csv"), measure.IDLE_COLUMNS) as table:
            for consumer in [*self.daemons, *self.pick("parking", "reference", "library", "library-blocking",
                                                         "python")]:
                table.write(measure.idle_run(self.session, self.config, consumer))

    def scaling(self):
        counts = [n for n in SCALING_QUEUES if n <= self.config.cpus]
        print(f"bench: scaling: library and reference on {','.join(map(str, counts))} queues, one thread each, "
              f"unpaced {SCALING_SIZE} bytes, {self.plan.runs} runs", flush=True)
        # The library's one thread per queue, under the label of its table rows.
        library = Consumer("library", "library", self.others["library"].binary, ["--thread-per-queue"])
        with tables.Writer(self.path("scaling-runs.csv"), measure.SCALING_COLUMNS) as table:
            for number in range(1, self.plan.runs + 1):
                for queues in counts:
                    for consumer in (library, self.others["reference"]):
                        table.write(measure.scaling_run(self.session, self.config, consumer, queues, SCALING_SIZE,
                                                        number))
        report.summarize_scaling(self.path("scaling-runs.csv"), self.path("scaling.csv"), self.limits)

    def replay(self):
        runs = self.plan.runs
        replayer = self.others["library"].binary.replace("nfq-library", "nfq-replay")
        print(f"bench: replay: an accept-all filter over {REPLAY_PACKETS} packets, {runs} runs", flush=True)
        with tables.Writer(self.path("replay-runs.csv"), measure.REPLAY_COLUMNS) as table:
            for kind in ("pcap", "recording"):
                capture = os.path.join(self.config.work, f"replay.{kind}")
                measure.make_capture(replayer, kind, capture, REPLAY_PACKETS)
                for number in range(1, runs + 1):
                    table.write(measure.replay_run(replayer, kind, capture, number))
                os.remove(capture)
        report.summarize_replay(self.path("replay-runs.csv"), self.path("replay.csv"))

    def plot(self, stamp):
        if present(self.path("latest.csv")):
            report.plot(self.path("latest.csv"), self.path("latest.png"), os.path.join(self.config.work, "plot"),
                        stamp, self.plan.runs, [*(d.label for d in self.daemons), "reference", "library",
                                                "library-gso"])


def present(path):
    return os.path.exists(path) and os.path.getsize(path) > 0


def summary(bench, stamp, started):
    """The tables as printed, from the CSV files the run wrote."""
    config = bench.config
    lines = [f"nfqueue end-to-end benchmark, {stamp}, {config.cpus} CPUs, kernel {os.uname().release}",
             f"medians of {bench.plan.runs} run(s) per point; paced points send for {config.seconds} s, unpaced "
             f"senders {config.unpaced_count} datagrams each",
             f"noisy: in some run of the point, steal above {POINT_STEAL_LIMIT_PCT} % during it or above "
             f"{QUIET_STEAL_LIMIT_PCT} % while the host was at rest just before, or other work on more than "
             f"{OTHER_LOAD_LIMIT_PCT} % of the CPUs"]
    sections = (
        ("latest.csv", "UDP through the queues (rate per queue; max = unpaced):", report.UDP_TABLE),
        ("pinned.csv", f"Pinned to CPUs {PINNED_CPUS} (consumer and senders), {PINNED_RATE} packets/s on each of 3 "
                       "queues, 64 bytes:", report.UDP_TABLE),
        ("capacity.csv", f"Capacity: queue 0 alone, {CAPACITY_SENDERS} unpaced senders of {CAPACITY_SIZE}-byte UDP, "
                         f"{CAPACITY_COUNT_TIMES * config.unpaced_count} datagrams each (ratio to Receive: to library-blocking, the "
                         "library's Receive() loop):", report.CAPACITY_TABLE),
        ("tcp.csv", f"TCP through queue 0 over a veth pair (MTU 1500), {config.tcp_seconds} s per transfer:",
         report.TCP_TABLE),
        ("latency.csv", "One packet at a time through queue 0 (each 64-byte datagram sent once the one before came "
                        "back):", report.LATENCY_TABLE),
        ("idle.csv", f"CPU ticks ({config.clock_ticks} per second) over {config.idle_seconds} s idle, three queues "
                     "bound:", report.IDLE_TABLE),
        ("scaling.csv", "Scaling: library with one thread per queue, reference with one process per queue, one rule "
                        f"with --queue-balance and --queue-cpu-fanout, unpaced {SCALING_SIZE}-byte UDP, "
                        f"{config.unpaced_count} datagrams per queue:", report.SCALING_TABLE),
        ("replay.csv", f"Replay: an accept-all filter on one thread over {REPLAY_PACKETS} 64-byte packets "
                       "(Queue::Replay, no kernel queue):", report.REPLAY_TABLE),
    )
    for name, title, columns in sections:
        path = bench.path(name)
        if present(path):
            lines += ["", title, *report.printed(columns, path)]
            if name == "latest.csv":
                lines += ["", *report.daemon_lines(path, [d.label for d in bench.daemons])]
    lines += ["", f"bench: took {int(time.time() - started)} s; results in {bench.out}"]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(bench.path("summary.txt"), "w") as summary_file:
        summary_file.write(text)


def main(argv):
    args = arguments(argv)
    if os.geteuid() != 0:
        die("run as root (it makes network namespaces and binds netfilter queues)")
    started = time.time()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started))
    plan = QUICK if args.quick else FULL
    if args.runs:
        plan = dataclasses.replace(plan, runs=args.runs)
    build = os.path.abspath(args.prebuilt or os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    traffic = f"{build}/tools/traffic/nfq-traffic"
    # The Python consumers import the module built there.
    os.environ["PYTHONPATH"] = f"{build}/python"
    # What the consumers and the parts write as they run: a recording, the captures replayed.
    work = os.path.join(tempfile.gettempdir(), f"nfqueue-bench.{os.getpid()}")
    others = consumers(build, work)
    for binary in dict.fromkeys([traffic, f"{build}/bench/nfq-replay",
                                 *(consumer.binary for consumer in others.values())]):
        if not os.access(binary, os.X_OK):
            die(f"no {binary} (a build with NFQUEUE_BENCH=ON?)")
    if not os.path.isdir(f"{build}/python/nfqueue"):
        die(f"no Python module in {build}/python (a build with python3-dev and pybind11-dev installed?)")
    measured_daemons = daemons(args.daemon, build, [*others, "no-queue"])

    out = os.path.abspath(args.out or os.path.join(build, "bench-results"))
    os.makedirs(out, exist_ok=True)
    for name in RESULTS:
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    os.mkdir(work, 0o700)
    cpus = os.cpu_count()
    config = measure.Config(traffic=traffic, work=work, seconds=plan.seconds, unpaced_count=plan.unpaced_count,
                            tcp_seconds=plan.tcp_seconds, idle_seconds=plan.idle_seconds, spin_us=SPIN_US,
                            quiet_seconds=QUIET_SECONDS, reference_rcvbuf=args.reference_rcvbuf,
                            clock_ticks=os.sysconf("SC_CLK_TCK"), cpus=cpus)
    session = system.Session()
    bench = Bench(session, config, report.Limits(QUIET_STEAL_LIMIT_PCT, POINT_STEAL_LIMIT_PCT, OTHER_LOAD_LIMIT_PCT,
                                                 cpus),
                  plan, args.queues, args.sizes, args.rates or plan.rates, out, measured_daemons, others)
    try:
        for part in PARTS:
            if part in args.parts:
                getattr(bench, part)()
        bench.plot(stamp)
        summary(bench, stamp, started)
    finally:
        session.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # A stop by signal leaves through the clean-up as an interrupt does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        main(sys.argv[1:])
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
