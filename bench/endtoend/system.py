"""What the benchmark makes and reads on the host: namespaces, processes,
kernel counters, CPU time."""

import os
import re
import signal
import subprocess
import sys


class BenchError(Exception):
    """A failure that ends the run with its message."""


def die(message):
    raise BenchError(message)


def run(command, **kwargs):
    """Runs a set-up command; its failure ends the run."""
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        die(f"{' '.join(command)} failed (status {done.returncode})")
    return done.stdout


class Session:
    """Everything one run made, so that it is all removed again: network
    namespaces by name, processes by PID."""

    def __init__(self):
        self.namespaces = []
        self.processes = []
        self.serial = 0

    def new_ns(self):
        """A namespace with its loopback up."""
        self.serial += 1
        name = f"nfqbench-{os.getpid()}-{self.serial}"
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def del_ns(self, name):
        run(["ip", "netns", "del", name])
        self.namespaces.remove(name)

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, **kwargs)
        self.processes.append(process)
        return process

    def reap(self, process):
        """Waits for a process this run started; gives its status."""
        try:
            status = process.wait()
        finally:
            if process.returncode is not None and process in self.processes:
                self.processes.remove(process)
        return status

    def cleanup(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    process.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        for name in self.namespaces:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.namespaces = []


# --- Readings -----------------------------------------------------------------


def host_cpu():
    """(steal, busy) ticks of all CPUs since boot."""
    with open("/proc/stat") as stat:
        # cpu user nice system idle iowait irq softirq steal ...
        fields = [int(f) for f in stat.readline().split()[1:]]
    user, nice, system, _, _, irq, softirq, steal = fields[:8]
    return steal, user + nice + system + irq + softirq


# The fields of /proc/PID/stat after the command name, up to the CPU times.
STAT_FIELDS = ("state", "ppid", "pgrp", "session", "tty_nr", "tpgid", "flags", "minflt", "cminflt", "majflt",
               "cmajflt", "utime", "stime")


def process_ticks(pid):
    """utime + stime of all the process's threads."""
    with open(f"/proc/{pid}/stat") as stat:
        line = stat.read()
    # The command name, in parentheses, may hold spaces and parentheses itself.
    fields = dict(zip(STAT_FIELDS, line[line.rindex(") ") + 2 :].split()))
    return int(fields["utime"]) + int(fields["stime"])


def children_ms():
    """CPU milliseconds of this process's reaped children so far."""
    times = os.times()
    return int((times.children_user + times.children_system) * 1000)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# The columns of /proc/net/netfilter/nfnetlink_queue, a line per bound queue.
QUEUE_FIELDS = ("queue_number", "peer_portid", "queue_total", "copy_mode", "copy_range", "queue_dropped",
                "user_dropped", "id_sequence")


def queue_counters(ns):
    """The counters over all the namespace's queues: queue_total (packets
    waiting for a verdict), queue_dropped, user_dropped and id_sequence."""
    text = run(["ip", "netns", "exec", ns, "cat", "/proc/net/netfilter/nfnetlink_queue"])
    total = dict.fromkeys(("queue_total", "queue_dropped", "user_dropped", "id_sequence"), 0)
    for line in text.splitlines():
        fields = dict(zip(QUEUE_FIELDS, line.split()))
        if len(fields) == len(QUEUE_FIELDS):
            for name in total:
                total[name] += int(fields[name])
    return total


def rule_packets(ns, table, chain, first=None):
    """Packets counted by the chain's rules, or by its `first` rules only."""
    text = run(["ip", "netns", "exec", ns, "iptables", "-t", table, "-L", chain, "-v", "-x", "-n"])
    # Below the chain's two heading lines, a rule a line, its packet count first.
    packets = [line.split()[0] for line in text.splitlines()[2:] if line.split()]
    return sum(int(count) for count in packets[:first])


def sender_reports(paths):
    """The senders' key=value reports, one dict each."""
    reports = []
    for path in paths:
        with open(path) as report:
            text = report.read()
        reports.append(dict(re.findall(r"(\w+)=(\S+)", text)))
    return reports
