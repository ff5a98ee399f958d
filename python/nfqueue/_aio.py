"""A queue's packets for asyncio: Queue.aio() gives an AsyncPackets."""

import asyncio
import errno

from nfqueue._nfqueue import Packet, Queue

# Packets given in a row before the iterator lets the loop's other tasks run:
# a queue that always has more would starve them, another queue's included.
_TURN = 64


class AsyncPackets:
    """The packets of one queue as an asynchronous iterator, served by the
    running event loop without a thread: ``async for packet in queue.aio():``.

    It takes what the queue has with try_receive() and, once that gives
    None, waits for the loop's reader of the queue's descriptor. The loop
    ends when the queue is closed or interrupted, and at the end of a
    replay; leaving it, or cancelling its task, stops the wait.
    """

    def __init__(self, queue: Queue) -> None:
        self._queue = queue
        self._in_a_row = 0

    def __aiter__(self) -> "AsyncPackets":
        return self

    async def __anext__(self) -> Packet:
        if self._in_a_row >= _TURN:
            self._in_a_row = 0
            await asyncio.sleep(0)
        while True:
            try:
                packet = self._queue.try_receive()
            except OSError as error:
                # Interrupted, closed, or a replay's end (ENODATA).
                if error.errno in (errno.ECANCELED, errno.EBADF, errno.ENODATA):
                    raise StopAsyncIteration from None
                raise
            if packet is not None:
                self._in_a_row += 1
                return packet
            self._in_a_row = 0
            await self._readable()

    async def _readable(self) -> None:
        """Waits until the queue's descriptor is readable."""
        fd = self._queue.fileno()
        if fd < 0:
            raise StopAsyncIteration
        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        # Registered only while waiting: a level-triggered reader left on
        # while the consumer is busy elsewhere would call back on every turn.
        loop.add_reader(fd, _wake, ready)
        try:
            await ready
        finally:
            loop.remove_reader(fd)


def _wake(ready: "asyncio.Future[None]") -> None:
    if not ready.done():
        ready.set_result(None)
