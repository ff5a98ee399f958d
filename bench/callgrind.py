#!/usr/bin/env python3
"""User-space instructions per queued packet of the benchmark's consumers,
counted by callgrind, so the count does not depend on what else the host runs.

Runs each consumer (bench/<name> of the build, or the daemon, nfqueue) twice,
as root, in a network namespace of its own (unshare --net) that lives as long
as the run: loopback UDP to one port goes through queue 0, and nfq-traffic
sends a small and then a large count of datagrams, each only once the one
before arrived. The difference in instructions over the difference in
packets received is the cost of one packet; start-up and teardown drop out.
Prints it, and the functions (self cost) that make most of it.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

# Run as root from the source tree: no compiled copies left beside the sources.
sys.dont_write_bytecode = True

from endtoend.tables import figure

PORT = 47123
# The daemon (and nfqueue-parking, built from it) binds queues 0 to 2 and reads no command line; it counts
# what it received when sent SIGUSR1.
DAEMON = "nfqueue"


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def binary_of(build, name):
    """Where consumer `name` lies in the build tree."""
    return os.path.join(build, "backend", "nfqueue", name) if name == DAEMON else os.path.join(build, "bench", name)


def daemon_received(consumer):
    """What the daemon received on queue 0, from its SIGUSR1 report; then stops it."""
    consumer.send_signal(signal.SIGUSR1)
    for line in consumer.stderr:
        found = re.match(r"nfqueue: queue 0: received (\d+) ", line)
        if found:
            break
    consumer.communicate(timeout=120)
    return f"received={found.group(1)}" if found else ""


def inner(args):
    """Inside the namespace: one consumer under callgrind for one count;
    prints what it received as "received=N"."""
    run(["ip", "link", "set", "lo", "up"])
    run(["iptables", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", str(PORT), "-j", "NFQUEUE",
         "--queue-num", "0"])
    daemon = os.path.basename(args.binary).startswith(DAEMON)
    consumer = subprocess.Popen(["valgrind", "--tool=callgrind", "--log-file=/dev/null",
                                 f"--callgrind-out-file={args.out}", args.binary, "0"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE if daemon else subprocess.DEVNULL,
                                text=True)
    try:
        if daemon:
            # It echoes its input once its queues are bound.
            consumer.stdin.write("ready\n")
            consumer.stdin.flush()
        ready = consumer.stdout.readline()
        if not ready.startswith("ready"):
            sys.exit(f"callgrind: {args.binary} did not start: {ready!r}")
        subprocess.run([args.traffic, "udp", "--port", str(PORT), "--count", str(args.count), "--size",
                        str(args.size), "--await-ms", "2000", "--linger-ms", "100", "--timeout-ms", "120000"],
                       check=True, stdout=subprocess.DEVNULL, timeout=180)
        output = daemon_received(consumer) if daemon else consumer.communicate(timeout=120)[0]
    finally:
        if consumer.poll() is None:
            consumer.kill()
            consumer.wait()
    found = re.search(r"received=(\d+)", output)
    if not found:
        sys.exit(f"callgrind: no count from {args.binary}: {output!r}")
    print(f"received={found.group(1)}")


def functions(path):
    """Instructions by function of one callgrind output, and the total."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", "--auto=no", path], check=True,
                          capture_output=True, text=True).stdout
    costs = {}
    total = 0
    for line in text.splitlines():
        found = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(.*)$", line)
        if not found:
            continue
        value = int(found.group(1).replace(",", ""))
        name = found.group(2).strip()
        if "PROGRAM TOTALS" in name:
            total = value
        elif name and not name.startswith("file:function"):
            name = re.sub(r" \[[^\]]*\]$", "", name)
            costs[name] = costs.get(name, 0) + value
    return total, costs


def measure(args, binary, count, out):
    command = ["unshare", "--net", sys.executable, os.path.abspath(__file__), "--inner", "--binary", binary,
               "--traffic", os.path.join(args.build, "tools", "traffic", "nfq-traffic"), "--count", str(count), "--size",
               str(args.size), "--out", out]
    text = subprocess.run(command, check=True, capture_output=True, text=True, timeout=600).stdout
    return int(re.search(r"received=(\d+)", text).group(1))


def outer(args):
    small, large = (int(n) for n in args.counts.split(","))
    work = tempfile.mkdtemp(prefix="nfq-callgrind.")
    for name in args.consumers:
        binary = binary_of(args.build, name)
        runs = []
        for count in (small, large):
            out = os.path.join(work, f"{name}.{count}.out")
            runs.append((measure(args, binary, count, out), functions(out)))
        (got_small, (total_small, costs_small)), (got_large, (total_large, costs_large)) = runs
        packets = got_large - got_small
        print(f"{name}: received {got_small} and {got_large}; {figure((total_large - total_small) / packets, 0)} "
              "instructions per packet")
        diff = {f: (costs_large.get(f, 0) - costs_small.get(f, 0)) / packets for f in costs_large}
        for function, cost in sorted(diff.items(), key=lambda item: -item[1])[:args.top]:
            print(f"  {figure(cost, 1):>8}  {function}")
    print(f"(callgrind outputs in {work})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # How the script runs itself inside the namespace, for one consumer and one count.
    for option in ("--binary", "--traffic", "--out"):
        parser.add_argument(option, help=argparse.SUPPRESS)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--build", default="build/release", metavar="DIR",
                        help="the build tree (default build/release)")
    parser.add_argument("--counts", default="200,1200", metavar="SMALL,LARGE",
                        help="datagrams of the two runs of each consumer (default 200,1200)")
    parser.add_argument("--size", type=int, default=64, metavar="BYTES", help="UDP payload bytes (default 64)")
    parser.add_argument("--top", type=int, default=25, metavar="N", help="functions listed per consumer (default 25)")
    parser.add_argument("consumers", nargs="*", default=["nfq-library", "nfq-reference", DAEMON], metavar="CONSUMER",
                        help=f"bench/ binaries of the build, or {DAEMON} (default nfq-library nfq-reference {DAEMON})")
    args = parser.parse_args()
    if args.inner:
        inner(args)
    else:
        args.build = os.path.abspath(args.build)
        outer(args)


if __name__ == "__main__":
    main()
