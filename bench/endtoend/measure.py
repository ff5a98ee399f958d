"""One run of each kind of point: it sets the point up in fresh namespaces,
drives the traffic, reads the counters and gives the run's CSV row."""

import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field

from . import system
from .system import die, run
from .tables import figure


@dataclass
class Consumer:
    """A consumer as the tables name it. kind: daemon (echoes its input once
    ready), or reference and library (print "ready ..." and a final count)."""

    label: str
    kind: str
    binary: str
    args: list = field(default_factory=list)
    # For the tcp part: the mark that the consumer gives a flow once it has
    # judged it, which rules around the queue save to the connection and
    # accept the connection by ahead of the queue (0: no such rules).
    bypass_mark: int = 0


@dataclass
class Config:
    traffic: str
    work: str
    seconds: int
    unpaced_count: int
    tcp_seconds: int
    idle_seconds: int
    spin_us: int
    quiet_seconds: float
    # 0: the reference keeps the system's receive buffer.
    reference_rcvbuf: int
    clock_ticks: int
    cpus: int
    udp_port_base: int = 5000
    tcp_port: int = 5201
    # The veth pair of the TCP transfer: addresses of the benchmarking range
    # (RFC 2544), on interfaces that exist only inside the two namespaces
    # made for it.
    tcp_client_address: str = "198.18.0.1"
    tcp_server_address: str = "198.18.0.2"


class Running:
    """A started consumer: its process, its output file and the FIFO end
    that keeps its standard input open until it is stopped."""

    def __init__(self, session, ns, consumer, config, queues, pin, name=None):
        """`name` tells apart the files of consumers that share a namespace."""
        self.session = session
        name = name or ns
        fifo = os.path.join(config.work, f"stdin.{name}")
        self.out = os.path.join(config.work, f"out.{name}")
        os.mkfifo(fifo)
        # Read-write, so that the open does not wait for a reader.
        self.input = os.open(fifo, os.O_RDWR)
        command = [consumer.binary, *consumer.args]
        if consumer.kind == "reference":
            if config.reference_rcvbuf and "--rcvbuf" not in consumer.args:
                command += ["--rcvbuf", str(config.reference_rcvbuf)]
            command += queues
            ready = re.compile(r"^ready", re.M)
        elif consumer.kind == "library":
            command += queues
            ready = re.compile(r"^ready", re.M)
        else:
            # The daemon echoes its input only once its queues and workers are up.
            ready = re.compile(r"^ready$", re.M)
        if pin:
            command = ["taskset", "-c", pin, *command]
        # ip netns exec and taskset exec the consumer: the PID is its own.
        with open(fifo, "rb") as stdin, open(self.out, "wb") as out, open(self.out + ".err", "wb") as err:
            self.process = session.start(["ip", "netns", "exec", ns, *command], stdin=stdin, stdout=out, stderr=err)
        self.pid = self.process.pid
        if consumer.kind == "daemon":
            os.write(self.input, b"ready\n")
        tries = 0
        for tries in range(1, 101):
            if ready.search(self.output()):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        sys.stderr.write(self.output() + self.errors())
        die(f"{consumer.binary} did not come up in namespace {ns} (after {tries} tries)")

    def output(self):
        try:
            with open(self.out, errors="replace") as out:
                return out.read()
        except FileNotFoundError:
            return ""

    def errors(self):
        try:
            with open(self.out + ".err", errors="replace") as err:
                return err.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.session.reap(self.process)
        os.close(self.input)
        errors = self.errors()
        if errors:
            sys.stderr.write("bench: the consumer wrote to standard error:\n" + errors)

    def reported(self):
        """What the consumer says it accepted, or "" when it says nothing."""
        found = re.search(r"^received=.* accepted=([0-9]*)", self.output(), re.M)
        return found.group(1) if found else ""


def divert_udp(ns, queues, port_base):
    """Loopback UDP to port base+N goes through queue N. It leaves through
    OUTPUT, where it is queued, and comes back in through INPUT, where a rule
    counts what was accepted."""
    for q in range(queues):
        port = str(port_base + q)
        run(["ip", "netns", "exec", ns, "iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", port,
             "-j", "NFQUEUE", "--queue-num", str(q)])
        run(["ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", port])


def send_udp(session, config, ns, queues, count, size, wrap=(), pacing=(), pins=None):
    """One sender per queue, all at once; waits for them. Gives their report
    files. `pins`, when given, puts sender q on CPU pins[q]."""
    for old in os.listdir(config.work):
        if old.startswith("sender."):
            os.remove(os.path.join(config.work, old))
    senders = []
    paths = []
    for q in range(queues):
        path = os.path.join(config.work, f"sender.{q}")
        paths.append(path)
        own_wrap = list(wrap) if pins is None else ["taskset", "-c", str(pins[q])]
        command = ["ip", "netns", "exec", ns, *own_wrap, "timeout", "-k", "5", str(config.seconds + 30),
                   config.traffic, "udp", "--port", str(config.udp_port_base + q), "--count", str(count),
                   "--size", str(size), *pacing, "--linger-ms", "100",
                   "--timeout-ms", str((config.seconds + 20) * 1000)]
        with open(path, "wb") as report:
            senders.append(session.start(command, stdout=report, stderr=subprocess.STDOUT))
    status = 0
    for sender in senders:
        status = session.reap(sender) or status
    if status != 0:
        for path in paths:
            with open(path, errors="replace") as report:
                sys.stderr.write(report.read())
        die(f"a sender failed (status {status})")
    return paths


def longest_ms(reports):
    """The longest sender's time from its first send to its last arrival."""
    return max((float(report["elapsed_ms"]) for report in reports if "elapsed_ms" in report), default=0)


# --- UDP points ---------------------------------------------------------------

UDP_COLUMNS = ("consumer", "queues", "size", "rate", "run", "offered", "offered_pps_per_queue", "accepted",
               "consumer_dropped", "queue_dropped", "user_dropped", "waiting", "wall_s", "cpu_s", "steal_pct",
               "quiet_steal_pct", "other_cores", "vmhwm_kib", "send_errors", "received", "consumer_reported")


@dataclass
class Sample:
    """What a window of traffic cost: wall time, the consumer's CPU, the
    senders' CPU, the host's steal and busy time, and the steal of the quiet
    spell before it."""

    wall: float = 0.0
    ticks: int = 0
    children_ms: int = 0
    steal: int = 0
    busy: int = 0
    quiet_steal: int = 0
    quiet_wall_us: int = 0

    def steal_pct(self, config):
        return 100 * self.steal / (self.wall * config.clock_ticks * config.cpus)

    def quiet_steal_pct(self, config):
        return 100 * self.quiet_steal / (self.quiet_wall_us / 1e6 * config.clock_ticks * config.cpus)

    def other_cores(self, config):
        # CPU of everything else in this machine: all busy time less the consumer and the senders.
        other = self.busy / config.clock_ticks - self.ticks / config.clock_ticks - self.children_ms / 1000
        return other / self.wall if other > 0 else 0

    def columns(self, config):
        """The consumer's CPU seconds and the host's noise, as every kind of run records them."""
        return {"cpu_s": figure(self.ticks / config.clock_ticks, 2), "steal_pct": figure(self.steal_pct(config), 2),
                "quiet_steal_pct": figure(self.quiet_steal_pct(config), 2),
                "other_cores": figure(self.other_cores(config), 2)}


def measured(config, pids, traffic):
    """Runs `traffic` after a quiet spell and samples around it; the CPU
    ticks are those of the processes `pids`."""
    sample = Sample()
    q0 = time.time_ns()
    quiet0, _ = system.host_cpu()
    time.sleep(config.quiet_seconds)
    quiet1, _ = system.host_cpu()
    q1 = time.time_ns()
    t0 = time.time_ns()
    steal0, busy0 = system.host_cpu()
    ticks0 = sum(system.process_ticks(pid) for pid in pids)
    children0 = system.children_ms()
    result = traffic()
    # Verdicts still under way land before the counters are read.
    time.sleep(0.1)
    children1 = system.children_ms()
    ticks1 = sum(system.process_ticks(pid) for pid in pids)
    steal1, busy1 = system.host_cpu()
    t1 = time.time_ns()
    sample.wall = (t1 - t0) / 1e9
    sample.ticks = ticks1 - ticks0
    sample.children_ms = children1 - children0
    sample.steal = steal1 - steal0
    sample.busy = busy1 - busy0
    sample.quiet_steal = quiet1 - quiet0
    sample.quiet_wall_us = (q1 - q0) // 1000
    return sample, result


def udp_run(session, config, consumer, size, rate, queues, run_number, pin="", spin=None):
    """One run of one UDP point; gives its row (UDP_COLUMNS)."""
    spin = config.spin_us if spin is None else spin
    ns = session.new_ns()
    divert_udp(ns, queues, config.udp_port_base)
    running = Running(session, ns, consumer, config, ["0", "1", "2"], pin)
    if rate == "max":
        count, pacing = config.unpaced_count, []
    else:
        count, pacing = int(rate) * config.seconds, ["--rate", rate, "--spin-us", str(spin)]
    wrap = ["taskset", "-c", pin] if pin else []
    sample, paths = measured(config, [running.pid],
                             lambda: send_udp(session, config, ns, queues, count, size, wrap, pacing))

    counters = system.queue_counters(ns)
    offered = system.rule_packets(ns, "filter", "OUTPUT")
    accepted = system.rule_packets(ns, "filter", "INPUT")
    rss = "" if consumer.kind == "reference" else system.peak_rss_kib(running.pid)
    running.stop()
    session.del_ns(ns)

    reports = system.sender_reports(paths)
    elapsed_ms = longest_ms(reports)
    # Given to the consumer: queued with an id and not lost on its socket.
    delivered = counters["id_sequence"] - counters["user_dropped"]
    pps = offered / queues / (elapsed_ms / 1000) if elapsed_ms > 0 else 0
    waiting = counters["queue_total"]
    return {"consumer": consumer.label, "queues": queues, "size": size, "rate": rate, "run": run_number,
            "offered": offered, "offered_pps_per_queue": figure(pps, 0), "accepted": accepted,
            "consumer_dropped": delivered - accepted - waiting, "queue_dropped": counters["queue_dropped"],
            "user_dropped": counters["user_dropped"], "waiting": waiting, "wall_s": figure(sample.wall, 3),
            **sample.columns(config), "vmhwm_kib": rss,
            "send_errors": sum(int(report.get("send_errors", 0)) for report in reports),
            # What the senders' own receivers got, and what the consumer says it accepted.
            "received": sum(int(report.get("received", 0)) for report in reports),
            "consumer_reported": running.reported()}


# --- Scaling over queues ------------------------------------------------------

SCALING_COLUMNS = ("consumer", "queues", "run", "offered", "accepted", "queue_dropped", "user_dropped", "elapsed_s",
                   "accepted_pps", "cpu_s", "steal_pct", "quiet_steal_pct", "other_cores")


def scaling_run(session, config, consumer, queues, size, run_number):
    """One unpaced run through `queues` queues behind one balancing rule:
    sender q runs on CPU q, so --queue-cpu-fanout gives queue q its packets.
    Gives the row."""
    ns = session.new_ns()
    ports = f"{config.udp_port_base}:{config.udp_port_base + queues - 1}"
    target = ["--queue-num", "0"] if queues == 1 else ["--queue-balance", f"0:{queues - 1}", "--queue-cpu-fanout"]
    run(["ip", "netns", "exec", ns, "iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", ports,
         "-j", "NFQUEUE", *target])
    run(["ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", ports])
    # The consumer's threads keep off the senders' CPUs, so that a sender and
    # a queue's thread never share one (with 8 queues on 15 CPUs, 8 threads
    # share the 7 CPUs left). The reference serves its queues on one thread:
    # one process per queue gives it a thread per queue.
    pin = f"{queues}-{config.cpus - 1}"
    if consumer.kind == "reference":
        consumers = [Running(session, ns, consumer, config, [str(q)], pin, f"{ns}.{q}") for q in range(queues)]
    else:
        consumers = [Running(session, ns, consumer, config, [f"0:{queues - 1}"], pin)]
    sample, paths = measured(
        config, [running.pid for running in consumers],
        lambda: send_udp(session, config, ns, queues, config.unpaced_count, size, pins=list(range(queues))))
    counters = system.queue_counters(ns)
    offered = system.rule_packets(ns, "filter", "OUTPUT")
    accepted = system.rule_packets(ns, "filter", "INPUT")
    for running in consumers:
        running.stop()
    session.del_ns(ns)
    elapsed = longest_ms(system.sender_reports(paths)) / 1000
    pps = accepted / elapsed if elapsed > 0 else 0
    return {"consumer": consumer.label, "queues": queues, "run": run_number, "offered": offered, "accepted": accepted,
            "queue_dropped": counters["queue_dropped"], "user_dropped": counters["user_dropped"],
            "elapsed_s": figure(elapsed, 3), "accepted_pps": figure(pps, 0), **sample.columns(config)}


# --- Capacity of one queue -----------------------------------------------------

CAPACITY_COLUMNS = ("consumer", "senders", "run", "offered", "accepted", "queue_dropped", "user_dropped",
                    "elapsed_s", "accepted_pps", "cpu_s", "steal_pct", "quiet_steal_pct", "other_cores")


def capacity_run(session, config, consumer, senders, size, count, run_number):
    """One queue fed by `senders` unpaced senders of `count` `size`-byte datagrams,
    each to a port of its own, all queued to queue 0, the only one the
    consumer binds: what one consumer takes at most. Gives the row."""
    ns = session.new_ns()
    ports = f"{config.udp_port_base}:{config.udp_port_base + senders - 1}"
    run(["ip", "netns", "exec", ns, "iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", ports,
         "-j", "NFQUEUE", "--queue-num", "0"])
    run(["ip", "netns", "exec", ns, "iptables", "-A", "INPUT", "-i", "lo", "-p", "udp", "--dport", ports])
    running = Running(session, ns, consumer, config, ["0"], "")
    sample, paths = measured(config, [running.pid],
                             lambda: send_udp(session, config, ns, senders, count, size))
    counters = system.queue_counters(ns)
    offered = system.rule_packets(ns, "filter", "OUTPUT")
    accepted = system.rule_packets(ns, "filter", "INPUT")
    running.stop()
    session.del_ns(ns)
    elapsed = longest_ms(system.sender_reports(paths)) / 1000
    pps = accepted / elapsed if elapsed > 0 else 0
    return {"consumer": consumer.label, "senders": senders, "run": run_number, "offered": offered,
            "accepted": accepted, "queue_dropped": counters["queue_dropped"], "user_dropped": counters["user_dropped"],
            "elapsed_s": figure(elapsed, 3), "accepted_pps": figure(pps, 0), **sample.columns(config)}


# --- A filter over a capture file -------------------------------------------------

REPLAY_COLUMNS = ("capture", "run", "packets", "seconds", "pps")


def make_capture(replayer, kind, path, packets):
    """Writes `packets` packets to `path` with nfq-replay, as a pcap or a recording."""
    run([replayer, "make", kind, path, str(packets)])


def replay_run(replayer, kind, path, run_number):
    """One replay of the capture at `path` through nfq-replay's accept-all filter. Gives the row."""
    out = subprocess.run([replayer, "run", path], check=True, capture_output=True, text=True).stdout
    found = dict(word.split("=", 1) for word in out.split())
    return {"capture": kind, "run": run_number, "packets": found["packets"], "seconds": found["seconds"],
            "pps": found["pps"]}


# --- TCP over a veth pair -----------------------------------------------------

TCP_COLUMNS = ("consumer", "run", "goodput_kbps", "retransmits", "segments_queued", "segments_accepted",
               "queue_dropped", "user_dropped", "status")


def iperf_value(text, line_end, before_unit):
    """The last Kbits/sec figure of the lines ending in `line_end`: the one
    before the unit (goodput) or the one after it (retransmits)."""
    value = "0"
    for line in text.splitlines():
        words = line.split()
        if not words or words[-1] != line_end:
            continue
        for i in range(len(words) - 1):
            if before_unit and words[i + 1] == "Kbits/sec":
                value = words[i]
            elif not before_unit and words[i] == "Kbits/sec":
                value = words[i + 1]
    try:
        return figure(float(value))
    except ValueError:
        return "0"


def tcp_run(session, config, consumer, run_number):
    """One iperf3 transfer from a client namespace to a server namespace
    whose INPUT queues the transfer's segments to queue 0 (no queue for the
    consumer of kind "none"). Gives the row."""
    label = consumer.label if consumer.kind != "none" else "no-queue"
    client = session.new_ns()
    server = session.new_ns()
    run(["ip", "-n", client, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", server])
    run(["ip", "-n", client, "addr", "add", f"{config.tcp_client_address}/30", "dev", "veth0"])
    run(["ip", "-n", server, "addr", "add", f"{config.tcp_server_address}/30", "dev", "veth1"])
    run(["ip", "-n", client, "link", "set", "veth0", "up"])
    run(["ip", "-n", server, "link", "set", "veth1", "up"])
    port = str(config.tcp_port)
    running = None
    if consumer.kind != "none":
        # Queued in mangle and counted again in filter once accepted: an
        # accepted packet goes on to the next table, not to the next rule.
        tcp = ["-i", "veth1", "-p", "tcp", "--dport", port]
        if consumer.bypass_mark:
            run(["ip", "netns", "exec", server, "iptables", "-t", "mangle", "-A", "INPUT", *tcp, "-m", "connmark",
                 "--mark", str(consumer.bypass_mark), "-j", "ACCEPT"])
        run(["ip", "netns", "exec", server, "iptables", "-t", "mangle", "-A", "INPUT", *tcp, "-j", "NFQUEUE",
             "--queue-num", "0"])
        run(["ip", "netns", "exec", server, "iptables", "-A", "INPUT", *tcp])
        if consumer.bypass_mark:
            # After the counting rule, which stays the first; only a marked packet saves its mark, so that one
            # accepted ahead of the queue (mark 0) does not clear the connection's.
            run(["ip", "netns", "exec", server, "iptables", "-A", "INPUT", *tcp, "-m", "mark", "--mark",
                 str(consumer.bypass_mark), "-j", "CONNMARK", "--save-mark"])
        running = Running(session, server, consumer, config, ["0", "1", "2"], "")
    server_log = os.path.join(config.work, "iperf-server")
    with open(server_log, "wb") as log:
        iperf_server = session.start(
            ["ip", "netns", "exec", server, "timeout", "-k", "5", str(config.tcp_seconds + 60), "iperf3", "--server",
             "--one-off", "--bind", config.tcp_server_address, "--port", port],
            stdout=log, stderr=subprocess.STDOUT)
    for _ in range(100):
        listening = subprocess.run(["ip", "netns", "exec", server, "ss", "-Hltn", f"sport = :{port}"],
                                   capture_output=True, text=True)
        if listening.stdout.strip():
            break
        time.sleep(0.05)
    client_log = os.path.join(config.work, "iperf-client")
    with open(client_log, "wb") as log:
        status = subprocess.run(
            ["ip", "netns", "exec", client, "timeout", "-k", "5", str(config.tcp_seconds + 45), "iperf3", "--client",
             config.tcp_server_address, "--port", port, "--time", str(config.tcp_seconds), "--format", "k",
             "--connect-timeout", "5000"], stdout=log, stderr=subprocess.STDOUT).returncode
    # A one-off server whose client never got through would wait for its timeout.
    if status != 0 and iperf_server.poll() is None:
        iperf_server.terminate()
    session.reap(iperf_server)

    counters = {"id_sequence": 0, "queue_dropped": 0, "user_dropped": 0}
    accepted = 0
    if running is not None:
        counters = system.queue_counters(server)
        accepted = system.rule_packets(server, "filter", "INPUT", first=1)
        running.stop()
    session.del_ns(server)
    session.del_ns(client)

    with open(client_log, errors="replace") as log:
        text = log.read()
    goodput = iperf_value(text, "receiver", True)
    retransmits = iperf_value(text, "sender", False)
    if status != 0:
        sys.stderr.write(f"bench: iperf3 ({label}, run {run_number}) ended with status {status}:\n")
        sys.stderr.write("\n".join(text.splitlines()[-5:]) + "\n")
    return {"consumer": label, "run": run_number, "goodput_kbps": goodput, "retransmits": retransmits,
            # The kernel splits a GSO packet into segments before queueing them
            # (unless the queue takes GSO whole); the mangle rule counts the
            # packet once, the queue each segment.
            "segments_queued": counters["id_sequence"] + counters["queue_dropped"], "segments_accepted": accepted,
            "queue_dropped": counters["queue_dropped"], "user_dropped": counters["user_dropped"], "status": status}


# --- One packet at a time -----------------------------------------------------

LATENCY_COLUMNS = ("consumer", "run", "sent", "received", "elapsed_ms", "round_trip_us", "cpu_s")


def latency_run(session, config, consumer, count, run_number):
    """One sender on queue 0 that sends each 64-byte datagram only once the
    one before has come back through the queue: no verdict ever has another
    to wait for. Gives the row; round_trip_us is the mean time per datagram."""
    ns = session.new_ns()
    divert_udp(ns, 1, config.udp_port_base)
    running = Running(session, ns, consumer, config, ["0", "1", "2"], "")
    pacing = ["--await-ms", "100"]
    sample, paths = measured(config, [running.pid], lambda: send_udp(session, config, ns, 1, count, 64, (), pacing))
    running.stop()
    session.del_ns(ns)
    report = system.sender_reports(paths)[0]
    received = int(report.get("received", 0))
    elapsed_ms = float(report.get("elapsed_ms", 0))
    round_trip = elapsed_ms * 1000 / received if received else 0
    return {"consumer": consumer.label, "run": run_number, "sent": report.get("sent", 0), "received": received,
            "elapsed_ms": figure(elapsed_ms, 3), "round_trip_us": figure(round_trip, 2),
            "cpu_s": figure(sample.ticks / config.clock_ticks, 2)}


# --- Idle CPU -----------------------------------------------------------------

IDLE_COLUMNS = ("consumer", "idle_ticks", "after_burst_ticks", "idle_seconds", "burst_offered", "burst_accepted")


def idle_run(session, config, consumer):
    """CPU ticks over an idle spell, then over one right after an unpaced
    burst on all three queues. Gives the row."""
    ns = session.new_ns()
    divert_udp(ns, 3, config.udp_port_base)
    running = Running(session, ns, consumer, config, ["0", "1", "2"], "")
    time.sleep(0.5)
    a = system.process_ticks(running.pid)
    time.sleep(config.idle_seconds)
    b = system.process_ticks(running.pid)
    send_udp(session, config, ns, 3, 20000, 64)
    c = system.process_ticks(running.pid)
    time.sleep(config.idle_seconds)
    d = system.process_ticks(running.pid)
    offered = system.rule_packets(ns, "filter", "OUTPUT")
    accepted = system.rule_packets(ns, "filter", "INPUT")
    running.stop()
    session.del_ns(ns)
    return {"consumer": consumer.label, "idle_ticks": b - a, "after_burst_ticks": d - c,
            "idle_seconds": config.idle_seconds, "burst_offered": offered, "burst_accepted": accepted}
