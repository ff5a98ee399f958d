#!/usr/bin/env python3
"""The example filters as an outside user builds and runs them, as root.

Stages an install (scripts/stage-install.sh) in a temporary directory,
builds each project in examples/ as the install ships it (in the development
files' doc folder) against that prefix only, and runs each in a network
namespace of its own (this program again, under unshare --net), with
loopback traffic diverted to queue 0:
  all three      print their usage for --help and wrong arguments, binding nothing;
  drop-udp-port  drops UDP to one port and accepts the rest with a mark,
                 which a later iptables rule counts, recording what it
                 decides (--record) while tcpdump captures the same traffic;
                 with --reject, a connected UDP sender's next call fails with
                 ECONNREFUSED, and the reply passes ahead of the queue by its mark;
  print-metadata prints each packet's metadata, sent from uid 65534 on the
                 OUTPUT chain, and the queue's counters;
  flow-bypass    judges the first packets of each UDP flow and marks the
                 last of them: the connmark rules then pass the rest of the
                 flow ahead of the queue, which the kernel's count of queued
                 packets shows, and every datagram still arrives (tcpdump
                 captures them all);
  and then each replays those captures (--replay) as nobody, with no
  privilege, recording its verdicts (--record), which tshark reads back: a
  replay of the recording decides as the queue did, field by field; tcpdump's
  capture gives the same packets; the end of the file ends each cleanly. A
  recording that cannot be written (a full disk) or a capture that is not
  there fails the example, saying why.
"""

import contextlib
import errno
import os
import pathlib
import select
import signal
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
COUNT = 5  # datagrams per port
DROPPED_PORT, ACCEPTED_PORT, OUTPUT_PORT = 9999, 5400, 5401
MARK = 7
FLOW_PORTS = (5402, 5403, 5404)  # one UDP flow each
FLOW_PACKETS, JUDGED, FLOW_MARK = 10, 3, 9
NOBODY = 65534
TCPDUMP, TSHARK = "/usr/bin/tcpdump", "/usr/bin/tshark"


def run(argv, **kwargs):
    print("+", " ".join(str(a) for a in argv), flush=True)
    return subprocess.run(argv, check=True, **kwargs)


def build(prefix, work):
    """Each example the install ships, built against `prefix` alone; gives their binaries."""
    binaries = {}
    shipped = prefix / "share" / "doc" / "libnfqueue-netfilter-dev" / "examples"
    for example in ("drop-udp-port", "print-metadata", "flow-bypass"):
        out = work / example
        run(["cmake", "-S", shipped / example, "-B", out, f"-DCMAKE_PREFIX_PATH={prefix}",
             "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
             "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", out])
        binaries[example] = out / example
    return binaries


def receiver(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(0.5)
    return sock


def arrivals(sock):
    """How many datagrams wait on `sock`, waiting up to half a second for each."""
    got = 0
    try:
        while got < 10 * COUNT:
            sock.recv(65536)
            got += 1
    except socket.timeout:
        pass
    return got


def send(port, count, as_user=None):
    """`count` datagrams to `port` on loopback, from a child as `as_user` when given."""
    pid = os.fork()
    if pid == 0:
        try:
            if as_user is not None:
                os.setgroups([])
                os.setresgid(as_user, as_user, as_user)
                os.setresuid(as_user, as_user, as_user)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for i in range(count):
                sock.sendto(b"datagram %d" % i, ("127.0.0.1", port))
                time.sleep(0.01)
            os._exit(0)
        except BaseException:  # the child must never return into the test
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError(f"the sender to port {port} failed")


def marked_packets(table="filter"):
    """The packet count of the rule in `table`'s INPUT that accepts packets marked MARK."""
    listing = subprocess.run(["iptables", "-t", table, "-L", "INPUT", "-v", "-x", "-n"], check=True,
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if f"mark match 0x{MARK:x}" in line:
            return int(line.split()[0])
    raise RuntimeError("no mark rule in:\n" + listing)


def check(failures, what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)


@contextlib.contextmanager
def tcpdump(path, count, failures):
    """tcpdump writes the first `count` UDP packets that loopback receives to `path` (pcap, Ethernet framing)."""
    argv = [TCPDUMP, "-n", "-i", "lo", "-Q", "in", "--immediate-mode", "-U", "-Z", "root", "-c", str(count), "-w",
            path, "udp"]
    print("+", " ".join(str(a) for a in argv), flush=True)
    with subprocess.Popen(argv, stderr=subprocess.PIPE, text=True) as capture:
        said = capture.stderr.readline()  # "tcpdump: listening on lo, ..." once it captures
        try:
            yield
            capture.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if capture.poll() is None:
                capture.kill()
                capture.wait()
        check(failures, f"tcpdump captures {count} packets", capture.returncode == 0 and "listening on" in said,
              f"status {capture.returncode}: {said}{capture.stderr.read()}")


def drop_udp_port(binary, captures, failures):
    run(["iptables", "-t", "mangle", "-A", "INPUT", "-p", "udp", "-j", "NFQUEUE", "--queue-num", "0"])
    run(["iptables", "-A", "INPUT", "-p", "udp", "-m", "mark", "--mark", str(MARK), "-j", "ACCEPT"])
    dropped, accepted = receiver(DROPPED_PORT), receiver(ACCEPTED_PORT)
    argv = [binary, "--record", captures / "recorded.pcapng", "0", str(DROPPED_PORT), str(MARK), str(2 * COUNT)]
    with tcpdump(captures / "udp.pcap", 2 * COUNT, failures), \
            subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) as filt:
        filt.stdout.readline()  # bound and listening
        send(DROPPED_PORT, COUNT)
        send(ACCEPTED_PORT, COUNT)
        out, _ = filt.communicate(timeout=30)
    check(failures, "drop-udp-port ends after its count", filt.returncode == 0, f"status {filt.returncode}")
    check(failures, "drop-udp-port counts every packet", f"{2 * COUNT} packets, {COUNT} dropped" in out, out)
    got = arrivals(dropped)
    check(failures, f"UDP to port {DROPPED_PORT} is dropped", got == 0, f"{got} arrived")
    got = arrivals(accepted)
    check(failures, f"UDP to port {ACCEPTED_PORT} arrives", got == COUNT, f"{got} of {COUNT} arrived")
    got = marked_packets()
    check(failures, f"what it accepts carries mark {MARK}", got == COUNT, f"{got} marked of {COUNT}")


def drop_udp_port_rejects(binary, failures):
    """--reject answers a connected UDP sender with a port unreachable, which passes the queue by its mark."""
    run(["iptables", "-t", "mangle", "-A", "INPUT", "-m", "mark", "--mark", str(MARK), "-j", "ACCEPT"])
    run(["iptables", "-t", "mangle", "-A", "INPUT", "-j", "NFQUEUE", "--queue-num", "0"])
    # Something listens on the port, so that a refusal can only be the filter's.
    listener = receiver(DROPPED_PORT)
    refused = None
    with subprocess.Popen([binary, "--reject", "0", str(DROPPED_PORT), str(MARK)], stdout=subprocess.PIPE,
                          text=True) as filt, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        filt.stdout.readline()
        sender.connect(("127.0.0.1", DROPPED_PORT))
        sender.send(b"refused")
        waiting = select.poll()
        waiting.register(sender, select.POLLERR)
        waiting.poll(5000)
        try:
            sender.send(b"again")
        except OSError as error:
            refused = error.errno
        filt.send_signal(signal.SIGTERM)
        out, _ = filt.communicate(timeout=30)
    print(out, end="")
    check(failures, "drop-udp-port --reject: the sender's next call fails with ECONNREFUSED",
          refused == errno.ECONNREFUSED, f"it gave {errno.errorcode.get(refused, refused)}")
    check(failures, "and the reply passes ahead of the queue by its mark",
          marked_packets("mangle") >= 1 and "1 packets, 1 rejected" in out, out)
    got = arrivals(listener)
    check(failures, "and the datagram is dropped", got == 0, f"{got} arrived")


def print_metadata(binary, failures):
    run(["iptables", "-A", "OUTPUT", "-p", "udp", "--dport", str(OUTPUT_PORT), "-j", "NFQUEUE", "--queue-num", "0"])
    sink = receiver(OUTPUT_PORT)
    with subprocess.Popen([binary, "0", str(COUNT)], stdout=subprocess.PIPE, text=True) as printer:
        printer.stdout.readline()
        send(OUTPUT_PORT, COUNT, as_user=NOBODY)
        out, _ = printer.communicate(timeout=30)
    print(out, end="")
    packets = [line for line in out.splitlines() if line.startswith("packet ")]
    check(failures, "print-metadata prints each packet", len(packets) == COUNT, f"{len(packets)} lines")
    want = re.compile(rf"hook output, protocol 0x0800, \d+ bytes, in -, out \d+\(lo\), mark 0, uid {NOBODY}, "
                      rf"gid {NOBODY}")
    check(failures, "each names its hook, interface and sender", all(want.search(p) for p in packets), out)
    check(failures, "and the counters at the end",
          f"queue 0: received {COUNT}, ignored 0, refused 0, released 0" in out and "kernel: waiting 0" in out, out)
    got = arrivals(sink)
    check(failures, "what it accepts arrives", got == COUNT, f"{got} of {COUNT}")


def queued(queue=0):
    """How many packets the kernel has queued to `queue` so far: its id_sequence."""
    for line in pathlib.Path("/proc/net/netfilter/nfnetlink_queue").read_text().splitlines():
        fields = line.split()
        if int(fields[0]) == queue:
            return int(fields[7])
    return 0


def flow_bypass(binary, captures, failures):
    ports = f"{FLOW_PORTS[0]}:{FLOW_PORTS[-1]}"
    run(["iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "--dport", ports, "-m", "connmark", "--mark",
         str(FLOW_MARK), "-j", "ACCEPT"])
    run(["iptables", "-t", "mangle", "-A", "OUTPUT", "-p", "udp", "--dport", ports, "-j", "NFQUEUE", "--queue-num", "0"])
    run(["iptables", "-t", "mangle", "-A", "POSTROUTING", "-p", "udp", "-m", "mark", "--mark", str(FLOW_MARK), "-j",
         "CONNMARK", "--save-mark"])
    sinks = [receiver(port) for port in FLOW_PORTS]
    with tcpdump(captures / "flows.pcap", len(FLOW_PORTS) * FLOW_PACKETS, failures), \
            subprocess.Popen([binary, "0", str(JUDGED), str(FLOW_MARK)], stdout=subprocess.PIPE, text=True) as filt:
        filt.stdout.readline()
        for port in FLOW_PORTS:
            send(port, FLOW_PACKETS)
        seen = queued()
        filt.send_signal(signal.SIGTERM)
        out, _ = filt.communicate(timeout=30)
    print(out, end="")
    want = len(FLOW_PORTS) * JUDGED
    check(failures, "flow-bypass ends on SIGTERM", filt.returncode == 0, f"status {filt.returncode}")
    check(failures, f"only the first {JUDGED} packets of each flow reach the queue", seen == want,
          f"the kernel queued {seen}, not {want}")
    check(failures, "flow-bypass counts what it judged and marked",
          f"judged {want} packets of {len(FLOW_PORTS)} flows, marked {len(FLOW_PORTS)}" in out, out)
    for port, sink in zip(FLOW_PORTS, sinks):
        got = arrivals(sink)
        check(failures, f"every datagram of the flow to port {port} arrives", got == FLOW_PACKETS,
              f"{got} of {FLOW_PACKETS}")


def usage(binaries, failures):
    """--help and wrong arguments print the usage and bind nothing; a bound queue would block."""
    cases = [(["--help"], 0, "stdout"), ([], 2, "stderr"), (["0", "x"], 2, "stderr"), (["-1"], 2, "stderr"),
             (["70000"], 2, "stderr"), (["--replay"], 2, "stderr"), (["--record", "out.pcapng"], 2, "stderr"),
             (["--replay", "in.pcap", "--help"], 0, "stdout"), (["--bogus", "0", "1", "1"], 2, "stderr")]
    for name, binary in binaries.items():
        for args, want_status, stream in cases:
            done = subprocess.run([binary, *args], capture_output=True, text=True, timeout=10, check=False)
            said = getattr(done, stream)
            check(failures, f"{name} {' '.join(args) or '(no arguments)'} prints its usage",
                  done.returncode == want_status and said.startswith(f"usage: {name} "),
                  f"status {done.returncode}, {stream}: {said!r}")
    table = pathlib.Path("/proc/net/netfilter/nfnetlink_queue")
    bound = table.read_text() if table.exists() else ""
    check(failures, "and none of them bound a queue", bound == "", bound)


def frames(path, display_filter=None):
    """Each frame of the capture at `path` as tshark reads it: its comment and its UDP destination port."""
    home = pathlib.Path(path).parent / "tshark-home"  # tshark's settings, not the user's
    home.mkdir(exist_ok=True)
    argv = ["env", f"HOME={home}", f"XDG_CONFIG_HOME={home}", f"WIRESHARK_CONFIG_DIR={home}", TSHARK, "-r", path,
            "-T", "fields", "-e", "frame.comment", "-e", "udp.dstport"]
    if display_filter:
        argv += ["-Y", display_filter]
    listing = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return [tuple(line.split("\t")) for line in listing.splitlines()]


def replay(binary, args, work, failures):
    """The example run on a capture as nobody, in `work`, with no privilege; gives its standard output."""
    argv = [binary, *args]
    print("+ (as nobody)", " ".join(str(a) for a in argv), flush=True)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=False, cwd=work, user=NOBODY,
                          group=NOBODY, extra_groups=[])
    print(done.stdout, end="")
    check(failures, f"{pathlib.Path(binary).name} {' '.join(args)} ends at the end of the capture",
          done.returncode == 0 and done.stderr == "", f"status {done.returncode}: {done.stderr}")
    return done.stdout


def replays(binaries, captures, failures):
    """Each example on the captures made above, as nobody, binding nothing, recording what it decides."""
    work = captures / "nobody"
    work.mkdir()
    os.chown(work, NOBODY, NOBODY)
    recorded = frames(captures / "recorded.pcapng")
    drops = frames(captures / "recorded.pcapng", 'frame.comment contains "verdict=drop"')
    check(failures, "the recording's drops, as tshark lists them, are the datagrams to the port",
          len(recorded) == 2 * COUNT and len(drops) == COUNT and all(port == str(DROPPED_PORT) for _, port in drops),
          f"{recorded}")

    port = str(DROPPED_PORT)
    out = replay(binaries["drop-udp-port"], ["--replay", "../recorded.pcapng", "--record", "replayed.pcapng",
                                             "0", port, str(MARK)], work, failures)
    check(failures, "drop-udp-port decides its recording again", f"{2 * COUNT} packets, {COUNT} dropped" in out, out)
    got = frames(work / "replayed.pcapng")
    check(failures, "and records what the queue recorded, field by field", got == recorded, f"{got} != {recorded}")

    out = replay(binaries["drop-udp-port"], ["--reject", "--replay", "../udp.pcap", "--record",
                                             "rejected.pcapng", "0", port, str(MARK)], work, failures)
    check(failures, "drop-udp-port --reject on tcpdump's capture", f"{2 * COUNT} packets, {COUNT} rejected" in out, out)
    got = frames(work / "rejected.pcapng")
    want = [("nfqueue/1 verdict=drop reject=port-unreachable" if dport == port else
             "nfqueue/1 verdict=accept set-mark=0x7", dport) for _, dport in recorded]
    check(failures, "records each datagram to the port as rejected, the rest accepted with the mark",
          [(comment.split(" queue=")[0], dport) for comment, dport in got] == want, f"{got}")

    out = replay(binaries["print-metadata"], ["--replay", "../recorded.pcapng", "--record",
                                              "printed.pcapng", "0"], work, failures)
    packets = [line for line in out.splitlines() if line.startswith("packet ")]
    line = re.compile(r"packet \d+: hook input, protocol 0x0800, \d+ bytes, in 1\(lo\), out -, mark 0, time \d+\.\d+, "
                      rf"recorded (drop|accept mark 0x{MARK:x})$")
    check(failures, "print-metadata prints each recorded packet with what the recording holds and its verdict",
          len(packets) == 2 * COUNT and all(line.match(p) for p in packets), out)
    check(failures, "and the replay's counters", f"received {2 * COUNT}, ignored 0, refused 0, released 0" in out, out)
    got = frames(work / "printed.pcapng")
    check(failures, "and records every packet as accepted",
          len(got) == 2 * COUNT and all(c.startswith("nfqueue/1 verdict=accept queue=0 ") for c, _ in got), f"{got}")

    out = replay(binaries["flow-bypass"], ["--replay", "../flows.pcap", "--record", "judged.pcapng", "0",
                                           str(JUDGED), str(FLOW_MARK)], work, failures)
    marked = len(FLOW_PORTS) * (FLOW_PACKETS - JUDGED + 1)
    check(failures, "flow-bypass judges each flow of tcpdump's capture whole",
          f"judged {len(FLOW_PORTS) * FLOW_PACKETS} packets of {len(FLOW_PORTS)} flows, marked {marked}" in out, out)
    got = frames(work / "judged.pcapng", f'frame.comment contains "set-mark=0x{FLOW_MARK:x}"')
    check(failures, "and records the marked ones",
          sorted(p for _, p in got) == sorted(str(p) for p in FLOW_PORTS for _ in range(marked // len(FLOW_PORTS))),
          f"{got}")

    for args, want in [(["--replay", "missing.pcap"], "missing.pcap"),
                       (["--replay", "../recorded.pcapng", "--record", "/dev/full"], os.strerror(errno.ENOSPC))]:
        argv = [binaries["drop-udp-port"], *args, "0", port, str(MARK)]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=False, cwd=work, user=NOBODY,
                              group=NOBODY, extra_groups=[])
        check(failures, f"drop-udp-port {' '.join(str(a) for a in args)} fails, saying why",
              done.returncode == 1 and want.lower() in done.stderr.lower(), f"status {done.returncode}: {done.stderr}")


def inside(binaries, captures):
    """In a fresh network namespace: each example against its own rules, then on what they captured."""
    run(["ip", "link", "set", "lo", "up"])
    failures = []
    usage(binaries, failures)
    drop_udp_port(binaries["drop-udp-port"], captures, failures)
    run(["iptables", "-t", "mangle", "-F"])
    run(["iptables", "-F"])
    drop_udp_port_rejects(binaries["drop-udp-port"], failures)
    run(["iptables", "-t", "mangle", "-F"])
    print_metadata(binaries["print-metadata"], failures)
    run(["iptables", "-t", "mangle", "-F"])
    run(["iptables", "-F"])
    flow_bypass(binaries["flow-bypass"], captures, failures)
    replays(binaries, captures, failures)
    return 1 if failures else 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inside":
        return inside(dict(arg.split("=", 1) for arg in sys.argv[3:]), pathlib.Path(sys.argv[2]))
    if os.geteuid() != 0:
        print("examples_test: needs root (network namespaces, iptables)", file=sys.stderr)
        return 1
    missing = [tool for tool in (TCPDUMP, TSHARK) if not shutil.which(tool)]
    if missing:
        print(f"examples_test: needs {' and '.join(missing)} (scripts/install-deps.sh test)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="nfqueue-examples.") as tmp:
        work = pathlib.Path(tmp)
        os.chmod(work, 0o755)  # the replays run as nobody
        prefix = work / "prefix"
        run([REPO / "scripts" / "stage-install.sh", prefix, work / "stage-build"])
        binaries = build(prefix, work)
        captures = work / "captures"
        captures.mkdir()
        argv = ["timeout", "-k", "5", "180", "unshare", "--net", sys.executable, __file__, "--inside", captures]
        argv += [f"{name}={path}" for name, path in binaries.items()]
        return subprocess.run(argv, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
