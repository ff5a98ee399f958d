"""nfqueue.compat: scripts written for the NetfilterQueue API, as their
users write them, run unchanged."""

import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

from conftest import ABSENT, WAIT, arrived, enter_network_namespace

from nfqueue.compat import COPY_META, COPY_PACKET, NetfilterQueue

PORT = 5000

# The script of that API's own documentation, word for word but its import.
PRINT_AND_ACCEPT = textwrap.dedent("""
    from nfqueue.compat import NetfilterQueue

    def print_and_accept(pkt):
        print(pkt)
        pkt.accept()

    nfqueue = NetfilterQueue()
    nfqueue.bind(1, print_and_accept)
    try:
        nfqueue.run()
    except KeyboardInterrupt:
        print('')

    nfqueue.unbind()
""")


def test_the_documented_script_runs_until_ctrl_c(netns):
    netns.queue_udp(PORT, queue=1)
    receiver = netns.receiver(PORT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONUNBUFFERED="1")
    with subprocess.Popen([sys.executable, "-c", PRINT_AND_ACCEPT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env) as script:
        try:
            # Sent once the queue is bound: until then the kernel drops what the rule queues.
            for _ in range(100):
                if netns_has_queue(1):
                    break
                time.sleep(0.02)
            netns.send(PORT, b"datagram", count=3)
            assert [arrived(receiver) for _ in range(3)] == [b"datagram"] * 3
            script.send_signal(signal.SIGINT)
            out, err = script.communicate(timeout=WAIT)
        finally:
            script.kill()
    assert script.returncode == 0, err
    assert out == "UDP packet, 36 bytes\n" * 3 + "\n"


def netns_has_queue(number):
    with open("/proc/thread-self/net/netfilter/nfnetlink_queue") as table:
        return any(line.split()[0] == str(number) for line in table if line.strip())


def test_payload_mark_and_the_other_verdicts(netns):
    netns.queue_udp(PORT, table="mangle")
    marked = netns.counted("OUTPUT", "-o", "lo", "-p", "udp", "-m", "mark", "--mark", "12")
    receiver = netns.receiver(PORT)
    seen = []

    def judge(pkt):
        seen.append((pkt.id, pkt.hook, pkt.hw_protocol, pkt.mark, pkt.indev, pkt.outdev, pkt.get_hw(),
                     pkt.get_timestamp(), pkt.get_payload_len()))
        pkt.retain()
        data = pkt.get_payload()
        if data.endswith(b"drop"):
            pkt.drop()
        elif data.endswith(b"mark"):
            pkt.set_mark(12)
            assert pkt.get_mark() == 12
            header = (data[0] & 0x0F) * 4
            # The same length, the UDP checksum off.
            pkt.set_payload(data[:header + 6] + b"\0\0" + data[header + 8:-4] + b"MARK")
            pkt.accept()
        else:
            pkt.accept()

    nfqueue = NetfilterQueue()
    nfqueue.bind(0, judge, max_len=10, mode=COPY_PACKET, range=1500)
    try:
        netns.send(PORT, b"drop")
        netns.send(PORT, b"mark")
        netns.send(PORT, b"pass")
        assert select.select([nfqueue.get_fd()], [], [], WAIT)[0]
        time.sleep(0.05)
        nfqueue.run(block=False)
    finally:
        nfqueue.unbind()
    assert len(seen) == 3
    hook_local_out = 3
    assert [entry[1:6] for entry in seen] == [(hook_local_out, 0x0800, 0, 0, 1)] * 3
    assert all(entry[6] is None and entry[7] == 0.0 and entry[8] == 32 for entry in seen)
    assert [arrived(receiver) for _ in range(2)] == [b"MARK", b"pass"]
    assert arrived(receiver, ABSENT) is None
    assert marked() == 1


def test_run_socket_and_metadata_only(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    lengths = []

    def accept(pkt):
        lengths.append(pkt.get_payload_len())
        pkt.accept()
        if len(lengths) == 2:
            nfqueue.unbind()

    nfqueue = NetfilterQueue()
    nfqueue.bind(0, accept, mode=COPY_META)
    s = socket.fromfd(nfqueue.get_fd(), socket.AF_UNIX, socket.SOCK_STREAM)
    netns.send(PORT, count=2)
    nfqueue.run_socket(s)
    s.close()
    assert lengths == [0, 0]
    assert [arrived(receiver) for _ in range(2)] == [b"x", b"x"]


def test_sockfd_binds_in_the_namespace_of_the_socket(netns):
    other = subprocess.Popen(["unshare", "-n", "sleep", "30"])
    try:
        path = f"/proc/{other.pid}/ns/net"
        for _ in range(100):
            if os.readlink(path) != os.readlink("/proc/thread-self/ns/net"):
                break
            time.sleep(0.01)
        made = []

        def make_there():
            # A thread of its own enters the namespace; the socket stays there.
            with open(path) as namespace:
                enter_network_namespace(namespace.fileno())
            made.append(socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12))  # NETLINK_NETFILTER

        maker = threading.Thread(target=make_there)
        maker.start()
        maker.join(WAIT)
        nfqueue = NetfilterQueue(sockfd=made[0].fileno())
        nfqueue.bind(0, lambda pkt: pkt.accept())
        try:
            assert not netns_has_queue(0)
            with open(f"/proc/{other.pid}/net/netfilter/nfnetlink_queue") as table:
                assert table.read().split()[0] == "0"
        finally:
            nfqueue.unbind()
            made[0].close()
    finally:
        other.kill()
        other.wait()
