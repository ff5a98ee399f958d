"""Rejects on the real kernel: a queue opened with allow_rejects=True
answers a packet's sender as the kernel's REJECT target would, so that a
TCP connect is refused at once and a UDP sender's next call fails, with
replies that carry the queue's reject_mark; without allow_rejects, or
without CAP_NET_RAW, it says why it cannot."""

import errno
import os
import select
import socket
import subprocess
import sys

import pytest
from conftest import WAIT

import nfqueue
from nfqueue import RecordedVerdict, RejectWith, Verdict

PORT = 5000
MARK = 42


def divert(netns, family, protocol):
    """Loopback `protocol` to PORT goes to queue 0 in INPUT, after a rule that counts, and one that
    passes, what carries the replies' mark; gives the count."""
    command = "iptables" if family == socket.AF_INET else "ip6tables"
    marked = netns.counted("INPUT", "-i", "lo", "-m", "mark", "--mark", str(MARK), command=command)
    netns.iptables("-A", "INPUT", "-m", "mark", "--mark", str(MARK), "-j", "ACCEPT", command=command)
    netns.iptables("-A", "INPUT", "-i", "lo", "-p", protocol, "--dport", str(PORT), "-j", "NFQUEUE", "--queue-num",
                   "0", command=command)
    return marked


@pytest.mark.parametrize("family, kind, reply", [
    (socket.AF_INET, socket.SOCK_DGRAM, RejectWith.PORT_UNREACHABLE),
    (socket.AF_INET6, socket.SOCK_DGRAM, RejectWith.PORT_UNREACHABLE),
    (socket.AF_INET, socket.SOCK_STREAM, RejectWith.TCP_RESET),
    (socket.AF_INET6, socket.SOCK_STREAM, RejectWith.TCP_RESET),
], ids=["udp4", "udp6", "tcp4", "tcp6"])
def test_a_reject_refuses_the_peer_at_once(netns, family, kind, reply):
    loopback = "127.0.0.1" if family == socket.AF_INET else "::1"
    marked = divert(netns, family, "udp" if kind == socket.SOCK_DGRAM else "tcp")
    # A socket on the port, so that the refusal is not the kernel's own.
    with socket.socket(family, kind) as listener, socket.socket(family, kind) as client, \
            nfqueue.Queue(0, allow_rejects=True, reject_mark=MARK) as queue:
        listener.bind((loopback, PORT))
        if kind == socket.SOCK_STREAM:
            listener.listen()
        client.setblocking(False)
        assert client.connect_ex((loopback, PORT)) in (0, errno.EINPROGRESS)
        if kind == socket.SOCK_DGRAM:
            client.send(b"refuse me")
        packet = queue.receive(timeout=WAIT)
        packet.reject(reply)
        assert packet.verdict == RecordedVerdict(Verdict.DROP, reject=reply)
        # A connect that ends makes the socket writable; an ICMP error, a datagram socket readable.
        readable, writable, _ = select.select([client], [client] if kind == socket.SOCK_STREAM else [], [], WAIT)
        assert readable or writable, "the peer heard nothing"
        if kind == socket.SOCK_STREAM:
            assert client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNREFUSED
        else:
            with pytest.raises(ConnectionRefusedError):
                client.send(b"again")
        assert queue.try_receive() is None
    assert marked() == 1


def test_a_reject_without_allow_rejects_is_refused_and_the_packet_still_owed(netns):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, count=2)
        packet = queue.receive(timeout=WAIT)
        for reject in (packet.reject, lambda: queue.give_batch([packet], RejectWith.TCP_RESET)):
            with pytest.raises(OSError) as refused:
                reject()
            assert refused.value.errno == errno.EINVAL
            assert "(a reject needs Queue::AllowRejects first)" in str(refused.value)
            assert not packet.answered and packet.verdict is None
        packet.drop()
        queue.receive(timeout=WAIT).accept()


def test_allow_rejects_without_cap_net_raw(netns):
    code = ("import nfqueue\n"
            "try:\n"
            "    nfqueue.Queue(0, allow_rejects=True)\n"
            "except PermissionError as e:\n"
            "    print(e.strerror)\n"
            "nfqueue.Queue(0).close()\n"
            "print('bound again')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Root with every capability but that one.
    done = subprocess.run(["setpriv", "--inh-caps=-net_raw", "--ambient-caps=-net_raw", "--bounding-set=-net_raw",
                           sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=30)
    assert done.stdout == ("open raw IPv4 socket for reject replies: operation not permitted (needs CAP_NET_RAW)\n"
                           "bound again\n"), done.stderr
