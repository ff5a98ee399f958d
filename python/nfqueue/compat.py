"""The NetfilterQueue API, for scripts written for it: replace their import
with ``from nfqueue.compat import NetfilterQueue`` and they run unchanged.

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

What differs, each for the better: a packet's payload is never cut short
(the whole copy range, up to 65531 bytes, where that API reads 4 KB at
most), so retain() is never needed and does nothing; a packet collected
without a verdict is dropped rather than left in the kernel queue; run()
waits with the interpreter lock released, so other threads run meanwhile,
and Ctrl-C ends it at once; sockfd= binds the queue in the network
namespace of the socket given. Everything else is nfqueue's own API, which
does more: see help(nfqueue).
"""

import fcntl
import os
import socket
from typing import Any, Callable, Optional

import nfqueue

COPY_NONE = 0
COPY_META = 1
COPY_PACKET = 2

__all__ = ["COPY_META", "COPY_NONE", "COPY_PACKET", "NetfilterQueue", "Packet"]

# ioctl(2) on a socket: a descriptor of the network namespace it lives in (Linux 4.9).
_SIOCGSKNS = 0x894C
_PROTOCOLS = {1: "ICMP", 2: "IGMP", 6: "TCP", 17: "UDP", 58: "ICMPv6", 132: "SCTP"}


class Packet:
    """A packet as a NetfilterQueue callback gets it."""

    def __init__(self, packet: nfqueue.Packet) -> None:
        self._packet = packet
        self._mark: Optional[int] = None
        self._payload: Optional[bytes] = None
        self.id = packet.id
        self.hook = int(packet.hook)
        self.hw_protocol = packet.hw_protocol
        self.mark = packet.mark
        # Interface indices, 0 for none.
        self.indev = packet.in_interface or 0
        self.outdev = packet.out_interface or 0
        self.physindev = packet.phys_in_interface or 0
        self.physoutdev = packet.phys_out_interface or 0

    def __str__(self) -> str:
        return f"{self._protocol()} packet, {self.get_payload_len()} bytes"

    def _protocol(self) -> str:
        payload = self.get_payload()
        if len(payload) >= 20 and payload[0] >> 4 == 4:
            return _PROTOCOLS.get(payload[9], "Unknown")
        if len(payload) >= 40 and payload[0] >> 4 == 6:
            return _PROTOCOLS.get(payload[6], "Unknown")
        return "Unknown"

    def get_payload(self) -> bytes:
        """The packet's bytes from its network header on (those set with set_payload once set)."""
        return self._packet.payload if self._payload is None else self._payload

    def get_payload_len(self) -> int:
        """The length of get_payload()."""
        return len(self.get_payload())

    def set_payload(self, payload: bytes) -> None:
        """The bytes that accept() and repeat() carry on with."""
        self._payload = bytes(payload)

    def set_mark(self, mark: int) -> None:
        """The mark that the verdict sets."""
        self._mark = mark

    def get_mark(self) -> int:
        """The mark set with set_mark(), else the packet's own."""
        return self.mark if self._mark is None else self._mark

    def get_hw(self) -> Optional[bytes]:
        """The link-layer source address, or None where the kernel did not send it."""
        return self._packet.hw_address

    def get_timestamp(self) -> float:
        """When the packet was received, in seconds since the epoch; 0.0 where the kernel did not stamp it."""
        stamp = self._packet.timestamp
        return 0.0 if stamp is None else stamp

    def retain(self) -> None:
        """Nothing to do: the payload is always the packet's own copy."""

    def accept(self) -> None:
        """Lets the packet continue, with the mark and payload set, if any."""
        self._packet.accept(mark=self._mark, payload=self._payload)

    def drop(self) -> None:
        """Discards the packet."""
        self._packet.drop()

    def repeat(self) -> None:
        """Sends the packet through the same hook again, with the mark and payload set, if any."""
        self._packet.repeat(mark=self._mark, payload=self._payload)


class NetfilterQueue:
    """One netfilter queue with a callback for its packets."""

    def __init__(self, af: int = socket.AF_INET, sockfd: Optional[int] = None) -> None:
        # The kernel binds every address family to a queue at once: af changes nothing.
        self._af = af
        self._sockfd = sockfd
        self._queue: Optional[nfqueue.Queue] = None
        self._callback: Optional[Callable[[Packet], Any]] = None

    def bind(self, queue_num: int, user_callback: Callable[[Packet], Any], max_len: int = 1024,
             mode: int = COPY_PACKET, range: int = 65535, sock_len: Optional[int] = None) -> None:  # noqa: A002
        """Binds queue `queue_num`, whose packets run(): max_len is the queue's length in packets, mode
        COPY_NONE, COPY_META or COPY_PACKET, range the bytes copied per packet, sock_len the socket's
        receive buffer in bytes (by default room for a full queue)."""
        if self._queue is not None:
            raise OSError(f"queue {self._queue.number} is bound already; unbind() it first")
        def bound(netns_fd: Optional[int]) -> nfqueue.Queue:
            return nfqueue.Queue(queue_num, queue_length=max_len, copy_mode=nfqueue.CopyMode(mode), copy_range=range,
                                 receive_buffer=sock_len or 0, netns_fd=netns_fd)

        if self._sockfd is None:
            self._queue = bound(None)
        else:
            namespace = fcntl.ioctl(self._sockfd, _SIOCGSKNS)
            try:
                self._queue = bound(namespace)
            finally:
                os.close(namespace)
        self._callback = user_callback

    def unbind(self) -> None:
        """Unbinds the queue; run() ends."""
        if self._queue is not None:
            self._queue.close()
            self._queue = None

    def get_fd(self) -> int:
        """The queue's netlink descriptor, for select() or an event loop."""
        return self._bound().fileno()

    def run(self, block: bool = True) -> None:
        """Calls the callback for each packet as it comes, until unbind() or an exception (Ctrl-C's
        KeyboardInterrupt among them); with block=False, only for those there now."""
        queue = self._bound()
        callback = self._callback
        assert callback is not None
        if block:
            for packet in queue:
                callback(Packet(packet))
            return
        while (waiting := queue.try_receive()) is not None:
            callback(Packet(waiting))

    def run_socket(self, s: socket.socket) -> None:
        """run() for a script that made a socket of get_fd(): the queue is read as run() reads it."""
        del s
        self.run()

    def _bound(self) -> nfqueue.Queue:
        if self._queue is None:
            raise OSError("no queue is bound: bind() one first")
        return self._queue
