"""Queues served by an event loop: asyncio's, and a selectors loop that
reads each ready queue until try_receive() gives None."""

import asyncio
import selectors
import threading

import pytest
from conftest import WAIT, arrived

import nfqueue

PORTS = (5000, 5001)
COUNT = 50


async def serve(queue, count, seen):
    async for packet in queue.aio():
        seen.append((queue.number, packet.payload[-3:]))
        packet.accept()
        if sum(1 for number, _ in seen if number == queue.number) == count:
            return


def test_one_loop_serves_two_queues(netns):
    receivers = []
    for number, port in enumerate(PORTS):
        netns.queue_udp(port, queue=number)
        receivers.append(netns.receiver(port))
    seen = []

    async def main():
        with nfqueue.Queue(0) as first, nfqueue.Queue(1) as second:
            tasks = [asyncio.create_task(serve(queue, COUNT, seen)) for queue in (first, second)]
            await asyncio.sleep(0.05)
            for n in range(COUNT):
                for port in PORTS:
                    netns.send(port, b"%03d" % n)
                if n % 10 == 0:
                    await asyncio.sleep(0)
            await asyncio.wait_for(asyncio.gather(*tasks), WAIT)

    asyncio.run(main())
    for number in (0, 1):
        assert [payload for queue, payload in seen if queue == number] == [b"%03d" % n for n in range(COUNT)]
    for receiver in receivers:
        assert [arrived(receiver) for _ in range(COUNT)] == [b"%03d" % n for n in range(COUNT)]


def test_cancelling_the_task_stops_the_wait(netns):
    async def main():
        with nfqueue.Queue(0) as queue:
            task = asyncio.create_task(serve(queue, 1, []))
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The reader is gone with the wait: the descriptor can be watched anew.
            loop = asyncio.get_running_loop()
            loop.add_reader(queue.fileno(), lambda: None)
            loop.remove_reader(queue.fileno())

    asyncio.run(main())


def test_a_closed_queue_ends_the_loop(netns):
    async def main():
        queue = nfqueue.Queue(0)
        queue.close()
        return [packet async for packet in queue.aio()]

    assert asyncio.run(main()) == []


def test_an_interrupt_from_another_thread_ends_a_waiting_loop(netns):
    async def main():
        with nfqueue.Queue(0) as queue:
            loop = asyncio.get_running_loop()
            # Once the loop is inside its wait, another thread interrupts the queue.
            loop.call_later(0.05, lambda: threading.Thread(target=queue.interrupt).start())
            return await asyncio.wait_for(asyncio.ensure_future(collect(queue)), WAIT)

    async def collect(queue):
        return [packet async for packet in queue.aio()]

    assert asyncio.run(main()) == []


def test_a_selectors_loop_drains_each_ready_queue(netns):
    receivers = []
    for number, port in enumerate(PORTS):
        netns.queue_udp(port, queue=number)
        receivers.append(netns.receiver(port))
    with nfqueue.Queue(0) as first, nfqueue.Queue(1) as second, selectors.DefaultSelector() as selector:
        for queue in (first, second):
            selector.register(queue, selectors.EVENT_READ)
        for n in range(COUNT):
            for port in PORTS:
                netns.send(port, b"%03d" % n)
        answered = 0
        while answered < 2 * COUNT:
            ready = selector.select(WAIT)
            assert ready, "a queue with packets waiting was not readable"
            for key, _ in ready:
                while (packet := key.fileobj.try_receive()) is not None:
                    packet.accept()
                    answered += 1
        assert selector.select(0) == []
    for receiver in receivers:
        assert [arrived(receiver) for _ in range(COUNT)] == [b"%03d" % n for n in range(COUNT)]
