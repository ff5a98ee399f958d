"""What the kernel says about a packet, as Packet's attributes show it."""

import os
import socket
import time

import pytest
from conftest import WAIT

import nfqueue

PORT = 5000
# <asm-generic/socket.h>; the socket module does not name it.
SO_TIMESTAMP = 29


def test_a_local_packet_going_out(netns):
    netns.iptables("-t", "mangle", "-A", "OUTPUT", "-o", "lo", "-p", "udp", "--dport", str(PORT), "-j", "MARK",
                   "--set-mark", "9")
    netns.queue_udp(PORT, table="mangle")
    with nfqueue.Queue(0, uid_gid=True) as queue:
        sender = netns.send(PORT, b"meta")
        packet = queue.receive(timeout=WAIT)
        assert (packet.queue, packet.hook, packet.hw_protocol, packet.mark) == (0, nfqueue.Hook.LOCAL_OUT, 0x0800, 9)
        assert packet.in_interface is None and packet.phys_in_interface is None
        assert queue.interface_name(packet.out_interface) == "lo"
        assert (packet.uid, packet.gid) == (os.getuid(), os.getgid())
        assert packet.payload[-4:] == b"meta" and len(packet) == 20 + 8 + 4
        assert packet.original_length is None and packet.conntrack is None and packet.conntrack_info is None
        assert packet.vlan is None and packet.l2_header is None and packet.security_context is None
        assert not packet.gso and packet.priority is None
        packet.accept()
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_PRIORITY, 3)
        sender.sendto(b"again", ("127.0.0.1", PORT))
        packet = queue.receive(timeout=WAIT)
        assert packet.priority == 3
        packet.accept()


def test_a_packet_coming_in_with_its_time_stamp(netns):
    netns.queue_udp(PORT, chain="INPUT")
    receiver = netns.receiver(PORT)
    # The kernel stamps packets while some socket asks for time stamps.
    receiver.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
    with nfqueue.Queue(0) as queue:
        # The kernel turns its stamping on a little after the first socket asks (from a work queue).
        for _ in range(50):
            netns.send(PORT)
            packet = queue.receive(timeout=WAIT)
            packet.accept()
            if packet.timestamp is not None:
                break
            time.sleep(0.02)
        assert packet.hook == nfqueue.Hook.LOCAL_IN
        assert queue.interface_name(packet.in_interface) == "lo"
        assert packet.out_interface is None and packet.uid is None
        assert packet.timestamp is not None and abs(packet.timestamp - time.time()) < 60


@pytest.mark.parametrize("options, length, original", [
    ({"copy_range": 24}, 24, 20 + 8 + 100),
    ({"copy_mode": nfqueue.CopyMode.META}, 0, None),
], ids=["cut_short", "metadata_only"])
def test_what_the_copy_mode_and_range_let_through(netns, options, length, original):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0, **options) as queue:
        netns.send(PORT, bytes(100))
        packet = queue.receive(timeout=WAIT)
        assert len(packet.payload) == len(memoryview(packet)) == length
        assert packet.original_length == original
        packet.accept()


def test_an_interface_that_is_not_there(netns):
    with nfqueue.Queue(0) as queue:
        with pytest.raises(OSError) as missing:
            queue.interface_name(4242)
        assert missing.value.errno == 19  # ENODEV


def test_a_view_of_the_bytes_is_read_only_and_copy_free(netns):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, b"view")
        packet = queue.receive(timeout=WAIT)
        view = memoryview(packet)
        assert view.readonly and view.format == "B" and bytes(view[-4:]) == b"view"
        assert memoryview(packet).obj is packet
        with pytest.raises(TypeError):
            view[0] = 0
        packet.accept()
        # Still the packet's bytes after the verdict, while the packet lives.
        assert bytes(view) == packet.payload


def test_kernel_stats_count_what_waits(netns):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, count=3)
        packets = [queue.receive(timeout=WAIT) for _ in range(3)]
        stats = queue.kernel_stats()
        assert (stats.queue, stats.queue_total, stats.id_sequence, stats.copy_mode) == (0, 3, 3, 2)
        queue.give_batch(packets)
        assert queue.kernel_stats().queue_total == 0
        assert queue.stats.received == 3
