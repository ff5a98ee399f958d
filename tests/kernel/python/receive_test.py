"""Receiving: iteration, timeouts, batches, interrupting and closing from
another thread, Ctrl-C, and the release verdict of packets left unanswered."""

import errno
import gc
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from conftest import ABSENT, WAIT, arrived, deadline

import nfqueue

PORT = 5000


def test_iteration_gives_packets_in_order(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue, deadline(queue):
        for n in range(5):
            netns.send(PORT, b"%d" % n)
        seen = []
        for packet in queue:
            seen.append(packet.payload[-1:])
            packet.accept()
            if len(seen) == 5:
                break
    assert seen == [b"0", b"1", b"2", b"3", b"4"]
    assert [arrived(receiver) for _ in range(5)] == seen


def test_receive_times_out_and_try_receive_gives_none(netns):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0) as queue:
        assert queue.try_receive() is None
        started = time.monotonic()
        with pytest.raises(TimeoutError) as timed_out:
            queue.receive(timeout=0.2)
        assert time.monotonic() - started >= 0.2
        assert timed_out.value.step == "receive from queue 0"
        with pytest.raises(TimeoutError):
            queue.receive(timeout=0)
        for wrong, error in ((-1, ValueError), (float("nan"), ValueError), (1e12, OverflowError)):
            with pytest.raises(error):
                queue.receive(timeout=wrong)
        netns.send(PORT)
        assert queue.receive(timeout=WAIT).payload.endswith(b"x")


def test_fileno_is_readable_when_a_packet_waits(netns):
    netns.queue_udp(PORT)
    with nfqueue.Queue(0) as queue:
        assert select.select([queue], [], [], 0)[0] == []
        netns.send(PORT)
        assert select.select([queue], [], [], WAIT)[0] == [queue]
        packet = queue.try_receive()
        assert packet is not None
        packet.accept()
        assert queue.try_receive() is None


def test_a_batch_is_received_and_answered_at_once(netns):
    netns.queue_udp(PORT, table="mangle")
    marked = netns.counted("OUTPUT", "-o", "lo", "-p", "udp", "-m", "mark", "--mark", "5")
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        assert queue.receive_batch(8, block=False) == []
        netns.send(PORT, count=6)
        time.sleep(0.05)
        packets = queue.receive_batch(4)
        assert 1 <= len(packets) <= 4
        while len(packets) < 6:
            packets += queue.receive_batch(6 - len(packets))
        packets[0].drop()
        # The one answered already, and one given twice, are left out.
        queue.give_batch(packets + [packets[1]], nfqueue.Verdict.ACCEPT, mark=5)
        assert all(packet.answered for packet in packets)
        assert [arrived(receiver) for _ in range(5)] == [b"x"] * 5
        assert arrived(receiver, ABSENT) is None
    assert marked() == 5


def test_a_batch_refuses_what_it_cannot_answer(netns):
    netns.queue_udp(PORT)
    netns.queue_udp(PORT + 1, queue=1)
    with nfqueue.Queue(0) as queue, nfqueue.Queue(1) as other:
        netns.send(PORT)
        netns.send(PORT + 1)
        mine, theirs = queue.receive(timeout=WAIT), other.receive(timeout=WAIT)
        with pytest.raises(OSError) as refused:
            queue.give_batch([mine, theirs])
        assert refused.value.errno == errno.EXDEV
        assert not mine.answered and not theirs.answered
        with pytest.raises(TypeError):
            queue.give_batch([mine, b"not a packet"])
        assert not mine.answered
        queue.give_batch([mine], nfqueue.Verdict.DROP)
        other.give_batch([theirs])
        assert mine.answered and theirs.answered


def test_verdicts_from_other_threads(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, count=4)
        packets = [queue.receive(timeout=WAIT) for _ in range(4)]
        workers = [threading.Thread(target=packet.accept) for packet in packets]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(WAIT)
        assert [arrived(receiver) for _ in range(4)] == [b"x"] * 4


@pytest.mark.parametrize("stop", ["interrupt", "close"])
def test_another_thread_ends_a_waiting_loop(netns, stop):
    netns.queue_udp(PORT)
    queue = nfqueue.Queue(0)
    ended = threading.Event()
    seen = []

    def serve():
        for packet in queue:
            seen.append(packet)
            packet.accept()
        ended.set()

    consumer = threading.Thread(target=serve)
    consumer.start()
    netns.send(PORT)
    time.sleep(0.2)
    getattr(queue, stop)()
    consumer.join(WAIT)
    assert ended.is_set() and len(seen) == 1
    if stop == "interrupt":
        with pytest.raises(OSError) as cancelled:
            queue.receive(timeout=WAIT)
        assert cancelled.value.errno == errno.ECANCELED
    else:
        assert queue.closed and queue.fileno() == -1
        with pytest.raises(OSError) as closed:
            queue.receive()
        assert closed.value.errno == errno.EBADF
    queue.close()


@pytest.mark.parametrize("release, arrives", [
    (nfqueue.ReleaseVerdict.DROP, False), (nfqueue.ReleaseVerdict.ACCEPT, True),
], ids=["drop", "accept"])
def test_a_packet_collected_unanswered_gets_the_release_verdict(netns, release, arrives):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0, release_verdict=release) as queue:
        netns.send(PORT)
        packet = queue.receive(timeout=WAIT)
        del packet
        gc.collect()
        assert arrived(receiver, WAIT if arrives else ABSENT) == (b"x" if arrives else None)
        assert queue.stats.released == 1


def test_a_with_block_left_by_an_exception_releases_its_packet(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0, release_verdict=nfqueue.ReleaseVerdict.ACCEPT) as queue:
        netns.send(PORT, count=2)
        kept = []
        with pytest.raises(ZeroDivisionError):
            with queue.receive(timeout=WAIT) as packet:
                kept.append(packet)
                1 / 0
        # Released as the block was left, while the program still holds it.
        assert kept[0].answered
        with queue.receive(timeout=WAIT) as packet:
            packet.drop()
        assert arrived(receiver) == b"x"
        assert arrived(receiver, ABSENT) is None


# A program that answers one packet and then waits for something else (the
# reply its packet brings, say) while another came in the same read-ahead:
# the verdict waits for its next call on the queue, as the guide says, and
# flush() is that call.
def test_flush_sends_a_verdict_held_for_a_packet_read_ahead(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    with nfqueue.Queue(0) as queue:
        netns.send(PORT, count=2)
        time.sleep(0.05)
        first = queue.receive(timeout=WAIT)
        first.accept()
        assert arrived(receiver, ABSENT) is None
        queue.flush()
        assert arrived(receiver) == b"x"


def test_a_packet_outlives_its_queue(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    queue = nfqueue.Queue(0)
    netns.send(PORT)
    packet = queue.receive(timeout=WAIT)
    view = memoryview(packet)
    queue.close()
    assert bytes(view) == packet.payload
    packet.accept()
    assert arrived(receiver) == b"x"


CTRL_C = textwrap.dedent("""
    import sys
    import nfqueue

    queue = nfqueue.Queue(0, release_verdict=nfqueue.ReleaseVerdict.ACCEPT)
    print("ready", flush=True)
    kept = []
    try:
        for packet in queue:
            kept.append(packet)  # left unanswered
            print("received", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        raise
""")


def test_ctrl_c_ends_a_waiting_loop_and_releases_what_was_kept(netns):
    netns.queue_udp(PORT)
    receiver = netns.receiver(PORT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with subprocess.Popen([sys.executable, "-c", CTRL_C], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            netns.send(PORT)
            assert child.stdout.readline() == "received\n"
            time.sleep(0.1)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=WAIT)
        finally:
            child.kill()
    assert out == "interrupted\n"
    assert "KeyboardInterrupt" in err
    # The packet kept unanswered got the release verdict as the program ended.
    assert arrived(receiver) == b"x"
