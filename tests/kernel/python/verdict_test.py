"""Every verdict, mark, connection mark and payload rewrite, on the real
kernel queue: loopback UDP leaves through OUTPUT, where a rule queues it."""

import errno
import socket
import subprocess

import pytest
from conftest import ABSENT, WAIT, arrived

import nfqueue

PORT = 5000


def repeat_marked(packet, _queues):
    packet.repeat(mark=1)


def to_bound_queue(packet, queues):
    packet.to_queue(1)
    queues[1].receive(timeout=WAIT).accept()


@pytest.mark.parametrize("give, arrives", [
    (lambda packet, _: packet.accept(), True),
    (lambda packet, _: packet.drop(), False),
    (lambda packet, _: packet.stop(), True),
    # Queued again unless marked: with the mark it passes the second time.
    (repeat_marked, True),
    (to_bound_queue, True),
    # No program has queue 7 bound: accepted with bypass, else dropped.
    (lambda packet, _: packet.to_queue(7, bypass=True), True),
    (lambda packet, _: packet.to_queue(7), False),
], ids=["accept", "drop", "stop", "repeat", "to_queue", "to_queue_bypass", "to_queue_unbound"])
def test_each_verdict_does_what_it_names(netns, give, arrives):
    netns.iptables("-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", str(PORT), "-m", "mark", "!", "--mark", "1",
                   "-j", "NFQUEUE", "--queue-num", "0")
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue, nfqueue.Queue(1) as other:
        netns.send(PORT, b"verdict")
        packet = queue.receive(timeout=WAIT)
        give(packet, [queue, other])
        assert packet.answered
        assert arrived(receiver, WAIT if arrives else ABSENT) == (b"verdict" if arrives else None)
        # Each packet reached this queue once, the repeated one too.
        assert queue.try_receive() is None


def test_mark_is_set_for_the_rules_after_the_queue(netns):
    # An accepted packet goes on to the next table: the count is in a later one.
    netns.queue_udp(PORT, table="mangle")
    marked = netns.counted("OUTPUT", "-o", "lo", "-p", "udp", "-m", "mark", "--mark", "7")
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, count=2)
        queue.receive(timeout=WAIT).accept(mark=7)
        queue.receive(timeout=WAIT).accept()
        assert arrived(receiver) and arrived(receiver)
    assert marked() == 1


@pytest.mark.parametrize("refinement, error", [
    ({"mark": -1}, OverflowError), ({"mark": 1 << 32}, OverflowError), ({"mark": "7"}, TypeError),
    ({"mark": 7.0}, TypeError), ({"payload": "text"}, TypeError), ({"payload": 12}, TypeError),
    ({"payload": b""}, OSError), ({"payload": bytes(65532)}, OSError),
], ids=["mark_negative", "mark_past_32_bits", "mark_str", "mark_float", "payload_str", "payload_int",
        "payload_empty", "payload_too_long"])
def test_a_refinement_that_cannot_be_sent_leaves_the_packet_owed(netns, refinement, error):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT)
        packet = queue.receive(timeout=WAIT)
        with pytest.raises(error):
            packet.accept(**refinement)
        assert not packet.answered
        packet.accept()
        assert arrived(receiver) == b"x"


def test_connmark_needs_a_queue_with_conntrack(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT)
        packet = queue.receive(timeout=WAIT)
        with pytest.raises(OSError) as refused:
            packet.accept(connmark=3)
        assert refused.value.errno == errno.EINVAL
        assert "Options::conntrack" in str(refused.value)
        # Refused before it was sent: the packet is still owed, and takes another.
        assert not packet.answered
        packet.accept()
        assert arrived(receiver) == b"x"


def test_connmark_is_set_where_queues_carry_conntrack(netns, conntrack_queue_supported):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0, conntrack=True) as queue:
        netns.send(PORT)
        queue.receive(timeout=WAIT).accept(connmark=3)


def udp_checksum_off(ip):
    """`ip`, an IPv4 UDP datagram, with its UDP checksum 0 (none): a rewrite need not compute one."""
    header = (ip[0] & 0x0F) * 4
    return ip[:header + 6] + b"\0\0" + ip[header + 8:]


def test_payload_rewritten_from_bytes_and_from_memoryview(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, b"before", count=2)
        packet = queue.receive(timeout=WAIT)
        assert packet.payload.endswith(b"before")
        packet.accept(payload=udp_checksum_off(packet.payload[:-6] + b"after!"))
        second = queue.receive(timeout=WAIT)
        rewritten = bytearray(udp_checksum_off(second.payload))
        rewritten[-6:] = b"again!"
        # A view with strides is no run of bytes: refused, the packet still owed.
        with pytest.raises(BufferError):
            second.accept(payload=memoryview(rewritten)[::2])
        second.accept(payload=memoryview(rewritten))
        assert arrived(receiver) == b"after!"
        assert arrived(receiver) == b"again!"


def test_payload_rewritten_from_a_scapy_packet(netns):
    scapy = pytest.importorskip("scapy.all")
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, b"short")
        packet = queue.receive(timeout=WAIT)
        ip = scapy.IP(bytes(packet))
        ip[scapy.Raw].load = b"a longer datagram than before"
        # scapy fills the lengths and checksums in again.
        del ip[scapy.IP].len, ip[scapy.IP].chksum, ip[scapy.UDP].len, ip[scapy.UDP].chksum
        packet.accept(payload=ip)
        assert arrived(receiver) == b"a longer datagram than before"


def test_a_second_verdict_raises_and_sends_nothing(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT)
        packet = queue.receive(timeout=WAIT)
        packet.accept()
        for second in (packet.accept, packet.drop, lambda: packet.to_queue(1)):
            with pytest.raises(RuntimeError, match="already has its verdict"):
                second()
        assert arrived(receiver) == b"x"
        assert queue.stats.refused == 0


def test_ipv6_packets_are_queued_and_answered_alike(netns):
    subprocess.run(["ip6tables", "-w", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", str(PORT), "-j",
                    "NFQUEUE", "--queue-num", "0"], check=True)
    receiver = netns.receiver(PORT, socket.AF_INET6)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, b"six", family=socket.AF_INET6)
        packet = queue.receive(timeout=WAIT)
        assert packet.hw_protocol == 0x86DD
        assert packet.payload[0] >> 4 == 6
        packet.accept()
        assert arrived(receiver) == b"six"
