"""Recording on the real kernel and replaying without it: a queue opened
with record= writes every packet with its verdict (each kind of decision, a
reject, the release verdict, one given after the queue closed), and its
replay gives them back field by field; a capture that tcpdump writes here
replays too; a recording that cannot be written fails where the program
sees it, never the verdict."""

import errno
import select
import shutil
import struct
import subprocess
import time

import pytest
from conftest import WAIT, arrived

import nfqueue
from nfqueue import RecordedVerdict, RejectWith, Verdict

PORT = 5000


def rewritten(packet):
    """The packet's own bytes with the last one changed and no UDP checksum to cover it."""
    data = bytearray(packet.payload)
    udp = (data[0] & 0x0F) * 4
    data[udp + 6:udp + 8] = b"\0\0"
    data[-1] ^= 0xFF
    return bytes(data)


GIVES = [
    lambda packet: packet.accept(),
    lambda packet: packet.drop(),
    lambda packet: packet.accept(mark=5),
    lambda packet: packet.to_queue(1, bypass=True),
    lambda packet: packet.reject(RejectWith.PORT_UNREACHABLE),
    lambda packet: packet.stop(),
    lambda packet: packet.accept(payload=rewritten(packet)),
]


def fields(packet, queue):
    """What the queue said about `packet`, as a recording is to keep it."""
    return (packet.payload, packet.id, packet.hook, packet.mark, packet.hw_protocol, packet.in_interface,
            queue.interface_name(packet.out_interface))


def test_a_recording_on_the_kernel_replays_with_every_packet_and_verdict(netns, tmp_path):
    netns.queue_udp(PORT)
    recording = tmp_path / "queue0.pcapng"
    seen, verdicts = [], []
    queue = nfqueue.Queue(0, record=recording, allow_rejects=True)
    start = time.time()
    sender = netns.send(PORT, b"first")
    for n in range(len(GIVES) + 1):
        sender.sendto(b"datagram %d" % n, ("127.0.0.1", PORT))
    for give in GIVES:
        packet = queue.receive(timeout=WAIT)
        seen.append(fields(packet, queue))
        give(packet)
        verdicts.append(packet.verdict)
    released = queue.receive(timeout=WAIT)
    seen.append(fields(released, queue))
    verdicts.append(RecordedVerdict(Verdict.DROP, release=True))
    del released
    late = queue.receive(timeout=WAIT)
    seen.append(fields(late, queue))
    queue.close()
    late.accept()
    verdicts.append(RecordedVerdict(Verdict.ACCEPT, after_close=True))
    # The last of the queue's packets gone, the recording is written out whole.
    del late
    end = time.time()
    assert verdicts[4] == RecordedVerdict(Verdict.DROP, reject=RejectWith.PORT_UNREACHABLE)

    # No kernel from here on: the replay reads the file alone.
    with nfqueue.Queue.replay(recording) as replay:
        for want, verdict in zip(seen, verdicts):
            packet = replay.receive()
            assert fields(packet, replay) == want
            assert packet.queue == 0
            assert start <= packet.timestamp <= end
            assert packet.recorded == verdict
        with pytest.raises(nfqueue.ReplayEnded):
            replay.receive()


def listening(tcpdump):
    """Waits until `tcpdump` says it listens, after what it says of the link type asked for. Its
    standard error is unbuffered: a line read ahead would hide from select()."""
    for _ in range(2):
        ready, _, _ = select.select([tcpdump.stderr], [], [], WAIT)
        assert ready, "tcpdump never started listening"
        line = tcpdump.stderr.readline()
        if line.startswith(b"tcpdump: listening on"):
            return
        assert line.startswith(b"tcpdump: data link type"), line
    raise AssertionError("tcpdump never started listening")


@pytest.mark.parametrize("interface, link_type, number", [
    ("lo", "EN10MB", 1),
    ("any", "LINUX_SLL", 113),
    ("any", "LINUX_SLL2", 276),
], ids=["ethernet", "linux_cooked_v1", "linux_cooked_v2"])
def test_a_capture_that_tcpdump_writes_replays(netns, tmp_path, interface, link_type, number):
    if shutil.which("tcpdump") is None:
        pytest.skip("tcpdump is not installed (apt-get install tcpdump)")
    capture = tmp_path / "tcpdump.pcap"
    sent = [b"captured %d" % n for n in range(3)]
    # -Z root: tcpdump writes the file as root, in a folder that only root may enter.
    tcpdump = subprocess.Popen(["tcpdump", "-i", interface, "-y", link_type, "-Z", "root", "-n", "-U", "-c",
                                str(len(sent)), "-w", capture, "udp", "port", str(PORT)], stderr=subprocess.PIPE,
                               bufsize=0)
    try:
        listening(tcpdump)
        sender = netns.send(PORT, sent[0])
        for data in sent[1:]:
            sender.sendto(data, ("127.0.0.1", PORT))
        tcpdump.wait(timeout=WAIT)
    finally:
        tcpdump.kill()
        tcpdump.wait()
    assert struct.unpack("<I", capture.read_bytes()[20:24]) == (number,)
    with nfqueue.Queue.replay(capture) as replay:
        packets = list(replay)
        assert replay.stats.ignored == 0
    # Each from the IP header on: IPv4, UDP to the port, the datagram's bytes.
    assert [(packet.payload[0] >> 4, packet.payload[9], packet.payload[22:24], packet.payload[28:])
            for packet in packets] == [(4, 17, PORT.to_bytes(2, "big"), data) for data in sent]
    assert all(packet.recorded is None for packet in packets)


def test_a_recording_that_cannot_be_written_fails_the_flush_and_the_verdict_goes(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0, record="/dev/full") as queue:
        netns.send(PORT, b"full")
        queue.receive(timeout=WAIT).accept()
        with pytest.raises(OSError) as full:
            queue.flush()
        assert full.value.errno == errno.ENOSPC
        assert str(full.value).endswith('write capture "/dev/full": no space left on device')
    assert arrived(receiver) == b"full"


def test_a_recording_that_cannot_be_written_fails_the_next_receive(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    big = bytes(60000)
    with nfqueue.Queue(0, record="/dev/full") as queue:
        sender = netns.send(PORT, big)
        # The recording writes out once it holds 256 KiB: within the fifth of these.
        for sent in range(1, 8):
            try:
                packet = queue.receive(timeout=WAIT)
            except OSError as error:
                assert error.errno == errno.ENOSPC
                break
            packet.accept()
            assert arrived(receiver) == big
            sender.sendto(big, ("127.0.0.1", PORT))
        else:
            pytest.fail("no receive reported the failed write")
        # Reported once; the packet that was waiting comes next.
        queue.receive(timeout=WAIT).accept()
        assert arrived(receiver) == big
    assert sent >= 5
