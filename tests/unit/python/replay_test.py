"""Queue.replay: a capture file as a queue, with no kernel and no privilege.
It gives the file's packets and then ends; its verdicts, rejects included,
are recorded and replay as what they were; its failures are OSErrors."""

import asyncio
import dataclasses
import errno
import pathlib
import select

import pytest
from captures import FIRST_STAMP, ping, udp, write_pcap

import nfqueue
from nfqueue import RecordedVerdict, RejectWith, Verdict

PACKETS = [udp(9999, b"one"), udp(5000, b"two"), ping(), udp(53, b"four", source="198.51.100.9")]


@pytest.fixture
def capture(tmp_path):
    path = tmp_path / "in.pcap"
    write_pcap(path, PACKETS)
    return path


def test_a_replay_gives_the_file_s_packets_and_then_ends(capture):
    with nfqueue.Queue.replay(capture) as replay:
        assert (replay.number, replay.closed) == (0, False)
        assert repr(replay) == f"<nfqueue.Queue replay {str(capture)!r} fd={replay.fileno()}>"
        # Always readable: a replay's receive never waits.
        assert select.select([replay], [], [], 0)[0] == [replay]
        packets = list(replay)
        assert [packet.payload for packet in packets] == PACKETS
        assert [packet.timestamp for packet in packets] == [FIRST_STAMP + n for n in range(len(PACKETS))]
        assert [(packet.id, packet.queue, packet.recorded, packet.verdict) for packet in packets] == [
            (n + 1, 0, None, None) for n in range(len(PACKETS))]
        assert replay.stats.received == len(PACKETS)
        assert list(replay) == []
    assert replay.closed
    assert repr(replay) == f"<nfqueue.Queue replay {str(capture)!r} closed>"


@pytest.mark.parametrize("receive", [
    lambda replay: replay.receive(),
    lambda replay: replay.receive(timeout=5),
    lambda replay: replay.try_receive(),
    lambda replay: replay.receive_batch(4),
    lambda replay: replay.receive_batch(4, block=False),
], ids=["receive", "receive_timeout", "try_receive", "receive_batch", "receive_batch_no_wait"])
def test_every_receive_at_the_end_raises_replay_ended(capture, receive):
    with nfqueue.Queue.replay(capture) as replay:
        assert len(replay.receive_batch(len(PACKETS) + 1)) == len(PACKETS)
        for _ in range(2):
            with pytest.raises(nfqueue.ReplayEnded) as ended:
                receive(replay)
            assert isinstance(ended.value, OSError) and isinstance(ended.value, EOFError)
            assert ended.value.errno == errno.ENODATA
            assert ended.value.step == f'replay "{capture}"'
            assert str(ended.value).endswith("(the capture ends here)")


def test_an_async_loop_over_a_replay_ends_at_its_end(capture):
    async def payloads():
        with nfqueue.Queue.replay(capture) as replay:
            return [packet.payload async for packet in replay.aio()]

    assert asyncio.run(asyncio.wait_for(payloads(), 30)) == PACKETS


def give_batch(verdict, **refinements):
    return lambda packet, replay: replay.give_batch([packet], verdict, **refinements)


# Each verdict a filter gives, and what a recording holds of it.
VERDICTS = [
    ("accept", lambda packet, _: packet.accept(), RecordedVerdict(Verdict.ACCEPT)),
    ("accept_mark", lambda packet, _: packet.accept(mark=7), RecordedVerdict(Verdict.ACCEPT, mark=7)),
    ("accept_payload", lambda packet, _: packet.accept(payload=udp(9999, b"new")),
     RecordedVerdict(Verdict.ACCEPT, payload_replaced=True)),
    ("drop", lambda packet, _: packet.drop(), RecordedVerdict(Verdict.DROP)),
    ("reject", lambda packet, _: packet.reject(), RecordedVerdict(Verdict.DROP, reject=RejectWith.PORT_UNREACHABLE)),
    ("reject_reset", lambda packet, _: packet.reject(RejectWith.TCP_RESET),
     RecordedVerdict(Verdict.DROP, reject=RejectWith.TCP_RESET)),
    ("reject_host", lambda packet, _: packet.reject(reply=RejectWith.HOST_UNREACHABLE),
     RecordedVerdict(Verdict.DROP, reject=RejectWith.HOST_UNREACHABLE)),
    ("reject_admin", lambda packet, _: packet.reject(RejectWith.ADMIN_PROHIBITED),
     RecordedVerdict(Verdict.DROP, reject=RejectWith.ADMIN_PROHIBITED)),
    ("repeat_mark", lambda packet, _: packet.repeat(mark=1), RecordedVerdict(Verdict.REPEAT, mark=1)),
    ("stop", lambda packet, _: packet.stop(), RecordedVerdict(Verdict.STOP)),
    ("to_queue_bypass", lambda packet, _: packet.to_queue(3, bypass=True),
     RecordedVerdict(Verdict.QUEUE, queue=3, bypass=True)),
    ("to_queue_last", lambda packet, _: packet.to_queue(65535), RecordedVerdict(Verdict.QUEUE, queue=65535)),
    ("batch_drop_mark", give_batch(Verdict.DROP, mark=2), RecordedVerdict(Verdict.DROP, mark=2)),
    ("batch_reject", give_batch(RejectWith.TCP_RESET), RecordedVerdict(Verdict.DROP, reject=RejectWith.TCP_RESET)),
]


def test_a_replay_records_its_verdicts_and_a_replay_of_that_gives_them_back(tmp_path):
    source, recording = tmp_path / "in.pcap", tmp_path / "out.pcapng"
    sent = [udp(1000 + n, bytes([n])) for n in range(len(VERDICTS) + 2)]
    write_pcap(source, sent)
    want = []
    with nfqueue.Queue.replay(source, record=bytes(recording)) as replay:
        for (name, give, recorded), packet in zip(VERDICTS, replay):
            give(packet, replay)
            assert packet.verdict == recorded, name
            want.append(recorded)
        # Let go unanswered: the release verdict.
        replay.receive()
        want.append(RecordedVerdict(Verdict.DROP, release=True))
        late = replay.receive()
    # Answered once the queue is closed: its packet keeps the recording open until then.
    late.accept()
    want.append(RecordedVerdict(Verdict.ACCEPT, after_close=True))
    del late

    with nfqueue.Queue.replay(recording) as again:
        replayed = list(again)
    assert [packet.payload for packet in replayed] == sent
    assert [packet.id for packet in replayed] == list(range(1, len(sent) + 1))
    assert [packet.timestamp for packet in replayed] == [FIRST_STAMP + n for n in range(len(sent))]
    for name, packet, recorded in zip([row[0] for row in VERDICTS] + ["released", "after_close"], replayed, want):
        assert packet.recorded == recorded, name


def test_a_recorded_verdict_is_a_value():
    recorded = RecordedVerdict(Verdict.ACCEPT, mark=7)
    assert recorded == RecordedVerdict(verdict=Verdict.ACCEPT, mark=7)
    assert recorded != RecordedVerdict(Verdict.ACCEPT) and recorded != RecordedVerdict(Verdict.STOP, mark=7)
    assert len({recorded, RecordedVerdict(Verdict.ACCEPT, mark=7)}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        recorded.mark = 8  # type: ignore[misc]


def test_a_verdict_refused_or_given_twice_leaves_the_first(capture):
    with nfqueue.Queue.replay(capture) as replay:
        packet = replay.receive()
        with pytest.raises(ValueError):
            replay.give_batch([packet], Verdict.QUEUE)
        assert not packet.answered and packet.verdict is None
        packet.drop()
        with pytest.raises(RuntimeError):
            packet.accept()
        assert packet.verdict == RecordedVerdict(Verdict.DROP)


def test_a_recording_that_cannot_be_written_fails_the_flush(capture):
    with nfqueue.Queue.replay(capture, record="/dev/full") as replay:
        packet = replay.receive()
        packet.accept()
        with pytest.raises(OSError) as full:
            replay.flush()
        assert full.value.errno == errno.ENOSPC
        assert full.value.step == 'write capture "/dev/full"'
        # Every flush after says so too, for a program that flushes once more before it ends.
        with pytest.raises(OSError) as again:
            replay.flush()
        assert again.value.errno == errno.ENOSPC
        # The verdict was given all the same.
        assert packet.verdict == RecordedVerdict(Verdict.ACCEPT)


@pytest.mark.parametrize("open_replay, error, code, text", [
    (lambda tmp: nfqueue.Queue.replay(tmp / "none.pcap"), FileNotFoundError, errno.ENOENT,
     'open capture "{tmp}/none.pcap": no such file or directory'),
    (lambda tmp: nfqueue.Queue.replay(tmp), IsADirectoryError, errno.EISDIR, 'open capture "{tmp}": is a directory'),
    (lambda tmp: nfqueue.Queue.replay(tmp / "text"), OSError, None, 'open capture "{tmp}/text": unknown file format'),
    (lambda tmp: nfqueue.Queue.replay(tmp / "user0.pcap"), OSError, None,
     'open capture "{tmp}/user0.pcap": link type 147 (unknown to libpcap) cannot be stripped to the IP layer'),
    (lambda tmp: nfqueue.Queue.replay(tmp / "in.pcap", record=tmp / "no" / "out.pcapng"), FileNotFoundError,
     errno.ENOENT, 'create capture "{tmp}/no/out.pcapng": no such file or directory'),
    (lambda tmp: nfqueue.Queue.replay(tmp / "in.pcap", record=tmp / "out.pcapng").record(tmp / "more.pcapng"),
     OSError, errno.EBUSY, 'record queue 0 to "{tmp}/more.pcapng": device or resource busy (the queue records already)'),
    (lambda tmp: nfqueue.Queue.replay(tmp / "in.pcap").kernel_stats(), OSError, errno.EOPNOTSUPP,
     "read the kernel's counters of replay '{tmp}/in.pcap': operation not supported (a replay has no kernel queue)"),
], ids=["missing", "directory", "not_a_capture", "unknown_link_type", "record_nowhere", "record_twice",
        "kernel_stats"])
def test_what_cannot_be_replayed_or_recorded_raises_oserror(tmp_path, open_replay, error, code, text):
    write_pcap(tmp_path / "in.pcap", PACKETS)
    write_pcap(tmp_path / "user0.pcap", PACKETS, linktype=147)
    (tmp_path / "text").write_text("no capture\n")
    with pytest.raises(error) as refused:
        open_replay(tmp_path)
    assert type(refused.value) is error
    assert (refused.value.errno, refused.value.strerror) == (code, text.format(tmp=tmp_path))
    assert str(refused.value).endswith(text.format(tmp=tmp_path))


@pytest.mark.parametrize("path, error", [(5, TypeError), ("in\0.pcap", ValueError), (pathlib.Path("a\0b"), ValueError)],
                         ids=["number", "null_byte", "path_null_byte"])
def test_a_path_is_what_open_takes(path, error):
    with pytest.raises(error):
        nfqueue.Queue.replay(path)
    with pytest.raises(error):
        nfqueue.Queue.replay("/dev/null", record=path)
