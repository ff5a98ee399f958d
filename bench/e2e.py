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
           turn: the daemons, the reference, library and library-gso;
  pinned   20k packets/s on each of the three queues with consumer and
           senders pinned to CPUs 0 and 1: the daemon beside its
           park-at-once build (bench/CMakeLists.txt) and the reference;
  tcp      an iperf3 transfer through queue 0 over a veth pair between two
           namespaces: without a queue, with each daemon, with the reference,
           library, library-gso and library-bypass (the first 10 packets of
           each flow judged, the rest passed by connmark rules), each library
           consumer but the last also with a thread that blocks in Receive
           (library-blocking, library-gso-blocking);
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
           times the one-queue rate.
Every point reads the kernel's queue and rule counters, the consumer's CPU
time and peak memory, and the host's CPU steal and other load. The tables
(medians over the runs) go to standard output and, as CSV with a plot of the
accepted fraction, to the output directory. bench/README.md explains them.

  scripts/bench.sh [--quick] [--runs N] [--daemon [LABEL=]PATH]... [--reference-rcvbuf BYTES]
                   [--parts LIST] [--queues LIST] [--sizes LIST] [--rates LIST]
                   [--prebuilt DIR] [--out DIR]

  --quick           fewer points, one run each: a smoke check (about two minutes)
  --runs N          runs per point (default 3); the tables give medians
  --daemon P        the daemon binary to measure instead of the release
                    build's; given more than once, each is measured beside
                    the others, labelled LABEL or the file's name
  --reference-rcvbuf BYTES
                    give the reference this socket receive buffer (to match
                    a daemon that sets its own); default: the system's, as
                    the daemon has
  --parts LIST      the parts to run, comma-separated (default
                    udp,pinned,tcp,latency,idle,scaling)
  --queues LIST, --sizes LIST, --rates LIST
                    only these UDP points, comma-separated: queue counts (1,3),
                    payload bytes (64,1400), rates per queue (5000,...,max)
  --prebuilt DIR    take the binaries from the build tree DIR, built already,
                    instead of build/release
  --out DIR         where the results go (default: bench-results in the build tree)
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import time

# Run as root from the source tree: no compiled copies left beside the sources.
sys.dont_write_bytecode = True

from endtoend import measure, report, system
from endtoend.measure import Consumer
from endtoend.system import BenchError, die

PARTS = ("udp", "pinned", "tcp", "latency", "idle", "scaling")
# The latency part: datagrams per run, each sent once the one before came back.
LATENCY_COUNT = 5000
LATENCY_QUICK_COUNT = 1000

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
# library-gso takes whole GSO packets of up to 64 KiB: room for a full queue of them.
GSO_RECEIVE_BUFFER = 8 << 20
# library-bypass judges this many packets of each flow, then marks the flow for the connmark rules.
BYPASS_AFTER = 10
BYPASS_MARK = 0x10


def parse(argv):
    """The command line as a dict; a bad one ends the run."""
    options = {"quick": False, "runs": "", "daemon": [], "reference-rcvbuf": "", "parts": ",".join(PARTS),
               "queues": "", "sizes": "", "rates": "", "prebuilt": "", "out": ""}
    valued = ("runs", "daemon", "reference-rcvbuf", "parts", "queues", "sizes", "rates", "prebuilt", "out")
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--quick":
            options["quick"] = True
        elif arg.startswith("--") and arg[2:] in valued:
            if i + 1 >= len(argv):
                die(f"{arg} needs a value")
            i += 1
            if arg == "--daemon":
                options["daemon"].append(argv[i])
            else:
                options[arg[2:]] = argv[i]
        elif arg in ("-h", "--help"):
            print(__doc__.strip("\n"))
            sys.exit(0)
        else:
            die(f"unknown argument '{arg}' (see --help)")
        i += 1
    positive = re.compile(r"^[1-9][0-9]*$")
    if options["runs"] and not positive.match(options["runs"]):
        die(f"--runs must be a positive number, not '{options['runs']}'")
    if options["reference-rcvbuf"] and not positive.match(options["reference-rcvbuf"]):
        die("--reference-rcvbuf must be a positive number of bytes")
    for part in options["parts"].split(","):
        if part not in PARTS:
            die(f"unknown part '{part}' ({', '.join(PARTS)})")
    return options


def plan(options):
    """The points and timings of this run."""
    if options["quick"]:
        points = {"rates": ["20000", "max"], "runs": int(options["runs"] or 1), "seconds": 1,
                  "unpaced_count": 30000, "tcp_seconds": 2, "idle_seconds": 2}
    else:
        points = {"rates": ["5000", "20000", "50000", "100000", "max"], "runs": int(options["runs"] or 3),
                  "seconds": 2, "unpaced_count": 100000, "tcp_seconds": 5, "idle_seconds": 5}
    points["sizes"] = options["sizes"].split(",") if options["sizes"] else ["64", "1400"]
    points["queue_counts"] = options["queues"].split(",") if options["queues"] else ["1", "3"]
    if options["rates"]:
        points["rates"] = options["rates"].split(",")
    for value in points["queue_counts"]:
        if not re.match(r"^[123]$", value):
            die(f"--queues takes counts of 1 to 3, not '{value}'")
    for value in points["sizes"]:
        if not re.match(r"^[1-9][0-9]*$", value) or int(value) > 65507:
            die(f"--sizes takes 1 to 65507 bytes, not '{value}'")
    for value in points["rates"]:
        if not re.match(r"^([1-9][0-9]*|max)$", value):
            die(f"--rates takes packets per second or max, not '{value}'")
    return points


def daemons(given, build):
    """The daemons measured, in the order given."""
    found = []
    labels = ["reference", "reference-gso", "parking", "no-queue", "library", "library-gso", "library-blocking",
              "library-gso-blocking", "reference-batch", "reference-gso-batch", "library-bypass"]
    for entry in given or [f"daemon={build}/backend/nfqueue/nfqueue"]:
        label, _, path = entry.partition("=") if "=" in entry else (os.path.basename(entry), "", entry)
        if not re.match(r"^[A-Za-z0-9._-]+$", label):
            die(f"daemon label '{label}' may hold only letters, digits, '.', '_' and '-'")
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            die(f"no executable daemon at '{path}'")
        if label in labels:
            die(f"two consumers labelled '{label}'; name them with --daemon LABEL=PATH")
        labels.append(label)
        found.append(Consumer(label, "daemon", os.path.abspath(path)))
    return found


def write_rows(path, header, rows):
    with open(path, "a") as table:
        if header:
            table.write(header + "\n")
        for row in rows:
            table.write(row + "\n")
            table.flush()


def main(argv):
    options = parse(argv)
    if os.geteuid() != 0:
        die("run as root (it makes network namespaces and binds netfilter queues)")
    points = plan(options)
    build = os.path.abspath(options["prebuilt"] or os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    traffic = f"{build}/tools/traffic/nfq-traffic"
    reference = Consumer("reference", "reference", f"{build}/bench/nfq-reference")
    # The plain loop beside library-gso: what one core does with the same flag and buffer.
    reference_gso = Consumer("reference-gso", "reference", reference.binary,
                             ["--gso", "--rcvbuf", str(GSO_RECEIVE_BUFFER)])
    # The plain loops with the library's trick: one batch verdict for what one drain took.
    reference_batch = Consumer("reference-batch", "reference", reference.binary, ["--batch"])
    reference_gso_batch = Consumer("reference-gso-batch", "reference", reference.binary,
                                   ["--gso", "--rcvbuf", str(GSO_RECEIVE_BUFFER), "--batch"])
    parking = Consumer("parking", "daemon", f"{build}/bench/nfqueue-parking")
    library_binary = f"{build}/bench/nfq-library"
    library = Consumer("library", "library", library_binary)
    library_gso = Consumer("library-gso", "library", library_binary, ["--gso", "--rcvbuf", str(GSO_RECEIVE_BUFFER)])
    scaling = Consumer("library", "library", library_binary, ["--thread-per-queue"])
    # Judges the first packets of each flow, then lets connmark rules pass the rest (the flow-bypass example).
    library_bypass = Consumer("library-bypass", "library", library_binary,
                              ["--bypass-after", str(BYPASS_AFTER), "--bypass-mark", str(BYPASS_MARK)],
                              bypass_mark=BYPASS_MARK)
    # The same with its own label, beside the one-thread library where both are measured.
    blocking = Consumer("library-blocking", "library", library_binary, ["--thread-per-queue"])
    blocking_gso = Consumer("library-gso-blocking", "library", library_binary,
                            ["--thread-per-queue", "--gso", "--rcvbuf", str(GSO_RECEIVE_BUFFER)])
    for binary in (reference.binary, parking.binary, traffic, library_binary):
        if not os.access(binary, os.X_OK):
            die(f"no {binary} (a build with NFQUEUE_BENCH=ON?)")
    measured_daemons = daemons(options["daemon"], build)
    daemon_labels = [d.label for d in measured_daemons]

    out = os.path.abspath(options["out"] or os.path.join(build, "bench-results"))
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nfqueue-bench.", dir=os.environ.get("TMPDIR", "/tmp"))
    cpus = os.cpu_count()
    config = measure.Config(traffic=traffic, work=work, seconds=points["seconds"],
                            unpaced_count=points["unpaced_count"], tcp_seconds=points["tcp_seconds"],
                            idle_seconds=points["idle_seconds"], spin_us=SPIN_US, quiet_seconds=QUIET_SECONDS,
                            reference_rcvbuf=options["reference-rcvbuf"], clock_ticks=os.sysconf("SC_CLK_TCK"),
                            cpus=cpus)
    limits = report.Limits(QUIET_STEAL_LIMIT_PCT, POINT_STEAL_LIMIT_PCT, OTHER_LOAD_LIMIT_PCT, cpus)
    session = system.Session(work)
    parts = options["parts"].split(",")
    try:
        run_parts(session, config, limits, parts, points, out, measured_daemons,
                  {"reference": reference, "reference-gso": reference_gso, "parking": parking, "library": library,
                   "library-gso": library_gso, "scaling": scaling,
                   "library-blocking": blocking, "library-gso-blocking": blocking_gso,
                   "reference-batch": reference_batch, "reference-gso-batch": reference_gso_batch,
                   "library-bypass": library_bypass})
        summary(config, points, out, daemon_labels, work)
    finally:
        session.cleanup()
        shutil.rmtree(work, ignore_errors=True)


STAMP = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
STARTED = time.time()


def run_parts(session, config, limits, parts, points, out, measured_daemons, others):
    runs = points["runs"]
    for name in ("runs.csv", "latest.csv", "latest.png", "pinned-runs.csv", "pinned.csv", "tcp-runs.csv", "tcp.csv",
                 "latency-runs.csv", "latency.csv", "idle.csv", "scaling-runs.csv", "scaling.csv", "summary.txt"):
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    udp_consumers = [*measured_daemons, others["reference"], others["reference-batch"], others["library"],
                     others["library-gso"]]

    if "udp" in parts:
        path = os.path.join(out, "runs.csv")
        write_rows(path, measure.UDP_HEADER, [])
        total = len(points["sizes"]) * len(points["rates"]) * len(points["queue_counts"])
        print(f"bench: udp: {total} points x {len(udp_consumers)} consumers x {runs} runs", flush=True)
        point = 0
        for queues in points["queue_counts"]:
            for size in points["sizes"]:
                for rate in points["rates"]:
                    point += 1
                    print(f"bench: point {point}/{total}: {queues} queue(s), {size} bytes, rate {rate}", flush=True)
                    # The consumers take turns within each run, so that a
                    # noisy spell of the host falls on all of them alike.
                    for number in range(1, runs + 1):
                        for consumer in udp_consumers:
                            write_rows(path, None, [measure.udp_run(session, config, consumer, size, rate,
                                                                    int(queues), number)])
        report.summarize(path, os.path.join(out, "latest.csv"), limits)

    if "pinned" in parts:
        path = os.path.join(out, "pinned-runs.csv")
        write_rows(path, measure.UDP_HEADER, [])
        print(f"bench: pinned: CPUs {PINNED_CPUS}, {PINNED_RATE} packets/s on each of 3 queues, {runs} runs",
              flush=True)
        for number in range(1, runs + 1):
            for consumer in [*measured_daemons, others["parking"], others["reference"]]:
                write_rows(path, None, [measure.udp_run(session, config, consumer, "64", str(PINNED_RATE), 3, number,
                                                        PINNED_CPUS, PINNED_SPIN_US)])
        report.summarize(path, os.path.join(out, "pinned.csv"), limits)

    if "tcp" in parts:
        path = os.path.join(out, "tcp-runs.csv")
        write_rows(path, measure.TCP_HEADER, [])
        print(f"bench: tcp: iperf3 through queue 0 over a veth pair, {config.tcp_seconds} s, {runs} runs", flush=True)
        no_queue = Consumer("no-queue", "none", "")
        for number in range(1, runs + 1):
            for consumer in [no_queue, *measured_daemons, others["reference"], others["library"],
                             others["library-blocking"], others["reference-batch"], others["reference-gso"],
                             others["library-gso"], others["library-gso-blocking"], others["reference-gso-batch"],
                             others["library-bypass"]]:
                write_rows(path, None, [measure.tcp_run(session, config, consumer, number)])
        report.summarize_tcp(path, os.path.join(out, "tcp.csv"))

    if "latency" in parts:
        path = os.path.join(out, "latency-runs.csv")
        write_rows(path, measure.LATENCY_HEADER, [])
        count = LATENCY_QUICK_COUNT if config.seconds < 2 else LATENCY_COUNT
        print(f"bench: latency: {count} datagrams one at a time through queue 0, {runs} runs", flush=True)
        for number in range(1, runs + 1):
            for consumer in [*measured_daemons, others["reference"], others["library"], others["library-blocking"]]:
                write_rows(path, None, [measure.latency_run(session, config, consumer, count, number)])
        report.summarize_latency(path, os.path.join(out, "latency.csv"))

    if "idle" in parts:
        path = os.path.join(out, "idle.csv")
        write_rows(path, measure.IDLE_HEADER, [])
        print(f"bench: idle: {config.idle_seconds} s before and after a burst, each consumer once", flush=True)
        for consumer in [*measured_daemons, others["parking"], others["reference"], others["library"],
                         others["library-blocking"]]:
            write_rows(path, None, [measure.idle_run(session, config, consumer)])

    if "scaling" in parts:
        path = os.path.join(out, "scaling-runs.csv")
        write_rows(path, measure.SCALING_HEADER, [])
        counts = [n for n in SCALING_QUEUES if n <= config.cpus]
        print(f"bench: scaling: library and reference on {','.join(map(str, counts))} queues, one thread each, "
              f"unpaced {SCALING_SIZE} bytes, {runs} runs", flush=True)
        for number in range(1, runs + 1):
            for queues in counts:
                for consumer in (others["scaling"], others["reference"]):
                    write_rows(path, None, [measure.scaling_run(session, config, consumer, queues, SCALING_SIZE,
                                                                number)])
        report.summarize_scaling(path, os.path.join(out, "scaling.csv"), limits)

    latest = os.path.join(out, "latest.csv")
    if os.path.exists(latest) and os.path.getsize(latest) > 0:
        report.plot(latest, os.path.join(out, "latest.png"), os.path.join(config.work, "plot"), STAMP, runs,
                    points["queue_counts"], points["sizes"],
                    [*[d.label for d in measured_daemons], "reference", "library", "library-gso"])


def summary(config, points, out, daemon_labels, work):
    def present(name):
        path = os.path.join(out, name)
        return os.path.exists(path) and os.path.getsize(path) > 0

    lines = [f"nfqueue end-to-end benchmark, {STAMP}, {config.cpus} CPUs, kernel {os.uname().release}",
             f"medians of {points['runs']} run(s) per point; paced points send for {config.seconds} s, unpaced "
             f"senders {config.unpaced_count} datagrams each",
             f"noisy: in some run of the point, steal above {POINT_STEAL_LIMIT_PCT} % during it or above "
             f"{QUIET_STEAL_LIMIT_PCT} % while the host was at rest just before, or other work on more than "
             f"{OTHER_LOAD_LIMIT_PCT} % of the CPUs"]
    if present("latest.csv"):
        lines += ["", "UDP through the queues (rate per queue; max = unpaced):"]
        lines += report.udp_table(os.path.join(out, "latest.csv"))
        lines += [""] + report.daemon_lines(os.path.join(out, "latest.csv"), daemon_labels)
    if present("pinned.csv"):
        lines += ["", f"Pinned to CPUs {PINNED_CPUS} (consumer and senders), {PINNED_RATE} packets/s on each of 3 "
                  "queues, 64 bytes:"]
        lines += report.udp_table(os.path.join(out, "pinned.csv"))
    if present("tcp.csv"):
        lines += ["", f"TCP through queue 0 over a veth pair (MTU 1500), {config.tcp_seconds} s per transfer:"]
        lines += report.tcp_table(os.path.join(out, "tcp.csv"))
    if present("latency.csv"):
        lines += ["", "One packet at a time through queue 0 (each 64-byte datagram sent once the one before came back):"]
        lines += report.latency_table(os.path.join(out, "latency.csv"))
    if present("idle.csv"):
        lines += ["", f"CPU ticks ({config.clock_ticks} per second) over {config.idle_seconds} s idle, three queues "
                  "bound:"]
        lines += report.idle_table(os.path.join(out, "idle.csv"))
    if present("scaling.csv"):
        lines += ["", f"Scaling: library with one thread per queue, reference with one process per queue, one rule "
                  f"with --queue-balance and "
                  f"--queue-cpu-fanout, unpaced {SCALING_SIZE}-byte UDP, {config.unpaced_count} datagrams per "
                  "queue:"]
        lines += report.scaling_table(os.path.join(out, "scaling.csv"))
    lines += ["", f"bench: took {int(time.time() - STARTED)} s; results in {out}"]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(out, "summary.txt"), "w") as summary_file:
        summary_file.write(text)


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
