"""What every Python case of tests/kernel stands on: a network namespace of
its own, entered for the case by the thread that runs it and left after it,
with its loopback up, its own iptables rules and traffic only on that
loopback. Every receive and every loop is bounded in time."""

import contextlib
import ctypes
import errno
import os
import socket
import subprocess
import threading

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
# How long a case waits for a packet that should come.
WAIT = 5.0
# How long it waits for one that should not.
ABSENT = 0.3


def _unshare_network():
    if _libc.unshare(CLONE_NEWNET) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"unshare(CLONE_NEWNET): {os.strerror(code)}")


def enter_network_namespace(namespace):
    """Moves the calling thread into the network namespace of descriptor `namespace`."""
    if _libc.setns(namespace, CLONE_NEWNET) != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"setns: {os.strerror(code)}")


class Namespace:
    """The case's namespace: its rules and its loopback traffic."""

    def __init__(self):
        self._sockets = []
        self._counters = []

    def iptables(self, *rule, command="iptables"):
        """Adds a rule (iptables arguments; ip6tables' with command="ip6tables"), in this namespace."""
        subprocess.run([command, "-w", *rule], check=True, capture_output=True)

    def queue_udp(self, port, queue=0, chain="OUTPUT", table="filter"):
        """Loopback UDP to `port` goes to `queue` in `chain`."""
        interface = "-o" if chain in ("OUTPUT", "POSTROUTING") else "-i"
        self.iptables("-t", table, "-A", chain, interface, "lo", "-p", "udp", "--dport", str(port),
                      "-j", "NFQUEUE", "--queue-num", str(queue))

    def counted(self, chain, *match, table="filter", command="iptables"):
        """Adds a rule that only counts what `match` matches; gives a function that reads its count."""
        name = f"counted-{len(self._counters)}"
        self._counters.append(name)
        self.iptables("-t", table, "-A", chain, *match, "-m", "comment", "--comment", name, command=command)

        def count():
            listing = subprocess.run([command, "-w", "-t", table, "-L", chain, "-n", "-v", "-x"], check=True,
                                     capture_output=True, text=True).stdout
            for line in listing.splitlines():
                if f"/* {name} */" in line:
                    return int(line.split()[0])
            raise AssertionError(f"no rule {name} in {chain}:\n{listing}")

        return count

    def receiver(self, port, family=socket.AF_INET):
        """A socket bound to loopback `port`, with a bounded wait."""
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1" if family == socket.AF_INET else "::1", port))
        sock.settimeout(WAIT)
        self._sockets.append(sock)
        return sock

    def send(self, port, data=b"x", count=1, family=socket.AF_INET):
        """Sends `count` datagrams of `data` to loopback `port`."""
        sock = socket.socket(family, socket.SOCK_DGRAM)
        self._sockets.append(sock)
        for _ in range(count):
            sock.sendto(data, ("127.0.0.1" if family == socket.AF_INET else "::1", port))
        return sock

    def close(self):
        for sock in self._sockets:
            sock.close()


def arrived(sock, wait=WAIT):
    """The next datagram on `sock`, or None when none comes within `wait` seconds."""
    sock.settimeout(wait)
    try:
        return sock.recv(65535)
    except TimeoutError:
        return None


@contextlib.contextmanager
def deadline(queue, seconds=WAIT):
    """Interrupts `queue` after `seconds`, so that a loop over it ends even when a packet never comes."""
    timer = threading.Timer(seconds, queue.interrupt)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


@pytest.fixture(autouse=True)
def netns():
    """Runs the case in a fresh network namespace, as root."""
    if os.geteuid() != 0:
        pytest.fail("needs root: it makes a network namespace and binds netfilter queues")
    original = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    namespace = Namespace()
    try:
        _unshare_network()
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        yield namespace
    finally:
        namespace.close()
        enter_network_namespace(original)
        os.close(original)


@pytest.fixture
def conntrack_queue_supported():
    """Skips a case on a kernel whose queues carry no conntrack."""
    import nfqueue

    try:
        nfqueue.Queue(9, conntrack=True).close()
    except OSError as error:
        if error.errno == errno.EOPNOTSUPP:
            pytest.skip("this kernel's queues carry no conntrack (EOPNOTSUPP)")
        raise
