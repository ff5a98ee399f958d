"""The Python examples, run as their users run them, on a real queue."""

import os
import pathlib
import select
import socket
import subprocess
import sys
import time

import pytest
from conftest import ABSENT, WAIT, arrived

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "python"


def start(name, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, EXAMPLES / name, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def bound(number):
    """Waits until queue `number` is bound in this namespace."""
    for _ in range(200):
        with open("/proc/thread-self/net/netfilter/nfnetlink_queue") as table:
            if any(line.split()[0] == str(number) for line in table if line.strip()):
                return
        time.sleep(0.02)
    raise AssertionError(f"queue {number} was never bound")


def finished(child, **kwargs):
    try:
        out, err = child.communicate(**kwargs, timeout=WAIT)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out


def test_drop_udp_port(netns):
    for port in (9999, 5000):
        netns.queue_udp(port)
    marked = netns.counted("INPUT", "-i", "lo", "-p", "udp", "-m", "mark", "--mark", "7")
    dropped, accepted = netns.receiver(9999), netns.receiver(5000)
    child = start("drop_udp_port.py", "0", "9999", "--mark", "7", "--count", "4")
    bound(0)
    netns.send(9999, count=2)
    netns.send(5000, count=2)
    assert finished(child) == "packets 4 dropped 2\n"
    assert [arrived(accepted) for _ in range(2)] == [b"x", b"x"]
    assert arrived(dropped, ABSENT) is None
    assert marked() == 2


def test_drop_udp_port_rejects(netns):
    netns.queue_udp(9999)
    replies = netns.counted("INPUT", "-i", "lo", "-p", "icmp", "-m", "mark", "--mark", "7")
    # A socket on the port, so that the refusal is the example's.
    netns.receiver(9999)
    child = start("drop_udp_port.py", "--reject", "0", "9999", "--mark", "7", "--count", "1")
    bound(0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.connect(("127.0.0.1", 9999))
        client.send(b"x")
        assert finished(child) == "packets 1 dropped 1\n"
        assert select.select([client], [], [], WAIT)[0], "no reply came"
        with pytest.raises(ConnectionRefusedError):
            client.send(b"x")
    assert replies() == 1


def test_rewrite_payload(netns):
    netns.queue_udp(5000)
    receiver = netns.receiver(5000)
    child = start("rewrite_payload.py", "0", "hello", "goodbye, and more", "--count", "2")
    bound(0)
    netns.send(5000, b"hello world")
    netns.send(5000, b"other")
    assert finished(child) == "packets 2 rewritten 1\n"
    assert arrived(receiver) == b"goodbye, and more world"
    assert arrived(receiver) == b"other"


def test_flow_bypass(netns):
    netns.iptables("-t", "mangle", "-A", "INPUT", "-i", "lo", "-m", "connmark", "--mark", "7", "-j", "ACCEPT")
    netns.queue_udp(5000, chain="INPUT", table="mangle")
    netns.iptables("-A", "INPUT", "-m", "mark", "--mark", "7", "-j", "CONNMARK", "--save-mark")
    receiver = netns.receiver(5000)
    child = start("flow_bypass.py", "0", "--after", "3", "--mark", "7")
    bound(0)
    sender = netns.send(5000)
    for _ in range(9):
        assert arrived(receiver) == b"x"
        sender.sendto(b"x", ("127.0.0.1", 5000))
    assert arrived(receiver) == b"x"
    child.terminate()
    # The flow's first three were judged; the rest passed ahead of the queue.
    assert finished(child) == "judged 3 packets of 1 flows, marked 1\n"


def test_two_queues_asyncio(netns):
    netns.queue_udp(5000, chain="INPUT")
    netns.iptables("-A", "INPUT", "-i", "lo", "-p", "icmp", "-j", "NFQUEUE", "--queue-num", "1")
    receiver = netns.receiver(5000)
    child = start("two_queues_asyncio.py", "0", "1", "--every", "60")
    bound(0)
    bound(1)
    netns.send(5000, count=3)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as ping:
        # An echo request, id 1, sequence 1, its checksum filled in.
        ping.sendto(bytes([8, 0, 0xF7, 0xFD, 0, 1, 0, 1]), ("127.0.0.1", 0))
        ping.settimeout(ABSENT)
        with pytest.raises(TimeoutError):
            ping.recv(100)
    assert [arrived(receiver) for _ in range(3)] == [b"x"] * 3
    child.terminate()
    assert finished(child) == "queue 0: {'accepted': 3}\nqueue 1: {'accepted': 0, 'dropped': 1}\n"
