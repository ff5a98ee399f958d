#!/usr/bin/python3
"""Where a consumer's time goes, as root: one run of a point of the
end-to-end benchmark (bench/endtoend/) under `perf record -a -g`, then the
consumer's samples summed up by object (kernel, interpreter, library,
binding), by leaf function and by the leaf with its callers.

    bench/profile.py capacity python          # one queue, four unpaced senders of 64 B
    bench/profile.py tcp python-gso           # an iperf3 transfer through queue 0

The consumer is one of e2e.py's (python, python-gso, library,
library-blocking, library-gso-blocking, reference, ...), taken from the
release build (--prebuilt DIR for another). perf samples every CPU, so
the host's other work is in the file too; only the consumer's process is
summed. Needs perf (linux-perf), which scripts/install-deps.sh bench installs.
"""

import argparse
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True

import e2e
from endtoend import measure, system


def frames(perf_data, pid):
    """Each sample of process `pid` as its frames, leaf first: (symbol, object)."""
    text = subprocess.run(["perf", "script", "-i", perf_data, "--pid", str(pid), "-F", "ip,sym,dso"],
                          capture_output=True, text=True, check=True).stdout
    samples = []
    for block in text.strip().split("\n\n"):
        stack = []
        for line in block.strip().splitlines():
            where, _, rest = line.strip().partition(" ")
            symbol, _, obj = rest.rpartition(" (")
            stack.append((symbol.split("+0x")[0] or where, os.path.basename(obj.rstrip(")"))))
        if stack:
            samples.append(stack)
    return samples


def summary(samples, pid, top):
    count = len(samples)
    lines = [f"{count} samples of process {pid}"]

    def share(counter, limit):
        return [f"  {100 * n / count:5.1f} %  {key}" for key, n in counter.most_common(limit)]

    lines += ["by object:", *share(collections.Counter(stack[0][1] for stack in samples), 8)]
    lines += ["by leaf function:", *share(collections.Counter(stack[0][0] for stack in samples), top)]
    lines += ["by leaf and callers:",
              *share(collections.Counter(" < ".join(symbol for symbol, _ in stack[:5]) for stack in samples), top)]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("part", choices=("capacity", "tcp"))
    parser.add_argument("consumer")
    parser.add_argument("--prebuilt", metavar="DIR", help="the build tree (default build/release)")
    parser.add_argument("--top", type=int, default=12, help="lines per table (default 12)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("profile: run as root (it makes network namespaces and binds netfilter queues)")
    build = os.path.abspath(args.prebuilt or os.path.join(os.path.dirname(__file__), "..", "build", "release"))
    os.environ["PYTHONPATH"] = f"{build}/python"
    consumers = e2e.consumers(build)
    if args.consumer not in consumers:
        sys.exit(f"profile: no consumer {args.consumer} ({', '.join(consumers)})")
    consumer = consumers[args.consumer]
    work = tempfile.mkdtemp(prefix="nfqueue-profile.")
    config = measure.Config(traffic=f"{build}/tools/traffic/nfq-traffic", work=work, seconds=2,
                            unpaced_count=e2e.FULL.unpaced_count, tcp_seconds=e2e.FULL.tcp_seconds,
                            idle_seconds=e2e.FULL.idle_seconds, spin_us=e2e.SPIN_US, quiet_seconds=e2e.QUIET_SECONDS,
                            reference_rcvbuf=0, clock_ticks=os.sysconf("SC_CLK_TCK"), cpus=os.cpu_count())
    session = system.Session()
    perf_data = os.path.join(work, "perf.data")
    started = []
    original = session.start

    def start(command, **kwargs):
        process = original(command, **kwargs)
        started.append(process)
        return process

    session.start = start
    # Sampling for as long as the run takes: perf stops at its interrupt.
    perf = subprocess.Popen(["perf", "record", "-a", "-g", "-F", "999", "-o", perf_data, "--", "sleep", "600"],
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        if args.part == "capacity":
            row = measure.capacity_run(session, config, consumer, e2e.CAPACITY_SENDERS, e2e.CAPACITY_SIZE,
                                       e2e.CAPACITY_COUNT_TIMES * config.unpaced_count, 1)
        else:
            row = measure.tcp_run(session, config, consumer, 1)
        perf.send_signal(signal.SIGINT)
        perf.wait()
        # The consumer is the process that `ip netns exec` became: the first with the consumer's binary.
        pid = next(process.pid for process in started if consumer.binary in process.args)
        print(f"{args.part} run of {args.consumer}: {row}")
        print("\n".join(summary(frames(perf_data, pid), pid, args.top)))
    finally:
        if perf.poll() is None:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        session.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
