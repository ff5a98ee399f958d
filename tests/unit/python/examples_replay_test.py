"""The Python examples with --replay, as their users run them to try a
filter on a capture: with no privilege at all (as nobody, when the tests
run as root), binding nothing, each judging the capture's packets as it
would judge the queue's and recording its verdicts with --record."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest
from captures import ping, udp, write_pcap

import nfqueue
from nfqueue import RecordedVerdict, RejectWith, Verdict

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "python"
# Two datagrams of one flow to port 9999, one to port 5000 with text to rewrite, and a ping.
CAPTURE = [udp(9999, b"a"), udp(9999, b"b"), udp(5000, b"hello world"), ping()]
ACCEPT, MARKED = RecordedVerdict(Verdict.ACCEPT), RecordedVerdict(Verdict.ACCEPT, mark=7)
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]
# Root with no capability left, where nobody cannot reach the tree.
NO_CAPABILITY = ["setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"]


def environment():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nfqueue.__file__)))


@pytest.fixture(scope="module")
def unprivileged():
    """The command that runs a program with no privilege, and the user it runs as."""
    if os.geteuid() != 0:
        return [], os.geteuid()
    reach = subprocess.run([*NOBODY, sys.executable, "-c", "import nfqueue, sys; open(sys.argv[1]).close()",
                            EXAMPLES / "drop_udp_port.py"], env=environment(), cwd="/", capture_output=True)
    return (NOBODY, 65534) if reach.returncode == 0 else (NO_CAPABILITY, 0)


@pytest.fixture
def scratch(unprivileged):
    """A folder that the unprivileged user owns, with the capture in it."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="nfqueue-replay-"))
    try:
        write_pcap(folder / "in.pcap", CAPTURE)
        os.chown(folder, unprivileged[1], -1)
        yield folder
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("example, args, out, verdicts", [
    ("drop_udp_port.py", ["0", "9999", "--mark", "7"], "packets 4 dropped 2\n",
     [RecordedVerdict(Verdict.DROP)] * 2 + [MARKED] * 2),
    ("drop_udp_port.py", ["--reject", "0", "9999", "--mark", "7"], "packets 4 dropped 2\n",
     [RecordedVerdict(Verdict.DROP, reject=RejectWith.PORT_UNREACHABLE)] * 2 + [MARKED] * 2),
    ("rewrite_payload.py", ["0", "hello", "goodbye"], "packets 4 rewritten 1\n",
     [ACCEPT, ACCEPT, RecordedVerdict(Verdict.ACCEPT, payload_replaced=True), ACCEPT]),
    ("flow_bypass.py", ["0", "--after", "2", "--mark", "7"], "judged 4 packets of 2 flows, marked 1\n",
     [ACCEPT, MARKED, ACCEPT, ACCEPT]),
    # The capture names queue 0 for every packet: here the second queue's, which drops ICMP.
    ("two_queues_asyncio.py", ["1", "0"], "queue 1: {'accepted': 0}\nqueue 0: {'accepted': 3, 'dropped': 1}\n",
     [ACCEPT] * 3 + [RecordedVerdict(Verdict.DROP)]),
], ids=["drop_udp_port", "drop_udp_port_reject", "rewrite_payload", "flow_bypass", "two_queues_asyncio"])
def test_each_example_replays_a_capture_without_privilege(unprivileged, scratch, example, args, out, verdicts):
    command, _ = unprivileged
    ran = subprocess.run([*command, sys.executable, EXAMPLES / example, "--replay", scratch / "in.pcap",
                          "--record", scratch / "out.pcapng", *args], capture_output=True, text=True, timeout=60,
                         env=environment(), cwd=scratch)
    assert (ran.returncode, ran.stdout) == (0, out), ran.stderr
    with nfqueue.Queue.replay(scratch / "out.pcapng") as recording:
        assert [packet.recorded for packet in recording] == verdicts
