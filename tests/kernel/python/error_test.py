"""Failures as OSError by errno, with the library's step and message."""

import errno
import os
import subprocess
import sys
import time

import pytest

import nfqueue


@pytest.mark.parametrize("options, error, code, text", [
    ({"queue_length": 0}, OSError, errno.EINVAL, "set queue 3 length to 0: invalid argument"),
    ({"receive_buffer": -1}, OSError, errno.EINVAL, "Options::receive_buffer is 0 or a size"),
    ({"netns": "no-such-namespace"}, FileNotFoundError, errno.ENOENT, "(no /run/netns/no-such-namespace)"),
    ({"netns": "a/b"}, OSError, errno.EINVAL, "open queue 3"),
    ({"netns": "x", "netns_fd": 0}, OSError, errno.EINVAL, "open queue 3"),
], ids=["no_length", "negative_buffer", "unknown_namespace", "namespace_path", "namespace_twice"])
def test_options_the_kernel_cannot_honour_are_refused(netns, options, error, code, text):
    with pytest.raises(error) as refused:
        nfqueue.Queue(3, **options)
    assert refused.value.errno == code
    assert text in str(refused.value)
    assert refused.value.step.endswith("queue 3") or "queue 3" in refused.value.step


def test_a_queue_bound_twice_in_one_process(netns):
    with nfqueue.Queue(0):
        with pytest.raises(PermissionError) as refused:
            nfqueue.Queue(0)
    assert refused.value.step == "bind queue 0"
    assert "queue 0 is already open in this process" in refused.value.strerror
    # Closed, it can be bound again.
    nfqueue.Queue(0).close()


def test_open_range_fails_whole(netns):
    with nfqueue.Queue(2):
        with pytest.raises(PermissionError):
            nfqueue.Queue.open_range(0, 4)
    queues = nfqueue.Queue.open_range(0, 4)
    assert [queue.number for queue in queues] == [0, 1, 2, 3]
    for queue in queues:
        queue.close()


@pytest.mark.parametrize("number", [-1, 65536], ids=["negative", "too_large"])
def test_a_queue_number_out_of_range(netns, number):
    with pytest.raises(OverflowError):
        nfqueue.Queue(number)


def test_without_cap_net_admin(netns):
    code = "import nfqueue\ntry:\n    nfqueue.Queue(0)\nexcept PermissionError as e:\n    print(e.strerror)\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Root without a capability left.
    done = subprocess.run(["setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
                           sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=30)
    assert done.stdout == "bind queue 0 (AF_INET): operation not permitted (needs CAP_NET_ADMIN)\n", done.stderr


def test_a_closed_queue(netns):
    queue = nfqueue.Queue(0)
    queue.close()
    queue.close()
    for call in (queue.receive, queue.try_receive, queue.flush, lambda: queue.receive_batch(4)):
        with pytest.raises(OSError) as closed:
            call()
        assert closed.value.errno == errno.EBADF
        assert "(the queue is closed)" in str(closed.value)
    assert list(queue) == []
    assert repr(queue) == "<nfqueue.Queue 0 closed>"


def test_a_queue_bound_in_another_namespace_by_descriptor(netns):
    other = subprocess.Popen(["unshare", "-n", "sleep", "30"])
    try:
        path = f"/proc/{other.pid}/ns/net"
        for _ in range(100):
            if os.path.exists(path) and os.readlink(path) != os.readlink("/proc/thread-self/ns/net"):
                break
            time.sleep(0.01)
        with open(path) as namespace, nfqueue.Queue(0, netns_fd=namespace) as queue:
            # Read where it is bound; this namespace has no queue bound.
            assert queue.kernel_stats().queue == 0
            assert not _bound_here()
    finally:
        other.kill()
        other.wait()


def _bound_here():
    """The lines of this thread's namespace's queue table."""
    with open("/proc/thread-self/net/netfilter/nfnetlink_queue") as table:
        return [line for line in table if line.strip()]
