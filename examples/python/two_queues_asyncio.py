#!/usr/bin/python3
"""two_queues_asyncio: one asyncio program serving two netfilter queues on
one thread, beside whatever else its event loop runs: it accepts every
packet of the first queue and drops every ICMP packet of the second, and
prints each queue's counts every --every seconds.

    iptables -A INPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
    iptables -A INPUT -p icmp -j NFQUEUE --queue-num 1 --queue-bypass
    examples/python/two_queues_asyncio.py 0 1

It stops on Ctrl-C or SIGTERM, or after --seconds.
"""

import argparse
import asyncio
import signal
import socket
import sys

import nfqueue


async def accept_all(queue: nfqueue.Queue, counts: dict[str, int]) -> None:
    async for packet in queue.aio():
        packet.accept()
        counts["accepted"] += 1


async def drop_icmp(queue: nfqueue.Queue, counts: dict[str, int]) -> None:
    async for packet in queue.aio():
        payload = packet.payload
        if len(payload) >= 20 and payload[9] == socket.IPPROTO_ICMP:
            packet.drop()
            counts["dropped"] += 1
        else:
            packet.accept()
            counts["accepted"] += 1


async def report(queues: list[nfqueue.Queue], counts: list[dict[str, int]], every: float) -> None:
    while True:
        await asyncio.sleep(every)
        for queue, count in zip(queues, counts):
            print(f"queue {queue.number}: {count}", flush=True)


async def serve(first: int, second: int, every: float, seconds: float) -> None:
    counts = [{"accepted": 0}, {"accepted": 0, "dropped": 0}]
    with nfqueue.Queue(first) as one, nfqueue.Queue(second) as other:
        tasks = [asyncio.create_task(accept_all(one, counts[0])), asyncio.create_task(drop_icmp(other, counts[1])),
                 asyncio.create_task(report([one, other], counts, every))]
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, stop.set)
        try:
            await asyncio.wait_for(stop.wait(), seconds or None)
        except asyncio.TimeoutError:
            pass
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for queue, count in zip((one, other), counts):
            print(f"queue {queue.number}: {count}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("first", type=int, help="the queue whose packets are all accepted")
    parser.add_argument("second", type=int, help="the queue whose ICMP packets are dropped")
    parser.add_argument("--every", type=float, default=10, help="seconds between reports (default 10)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (default: never)")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.first, args.second, args.every, args.seconds))
    except OSError as error:
        print(f"two_queues_asyncio: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
