#!/usr/bin/python3
"""two_queues_asyncio: one asyncio program serving two netfilter queues on
one thread, beside whatever else its event loop runs: it accepts every
packet of the first queue and drops every ICMP packet of the second, and
prints each queue's counts every --every seconds.

    iptables -A INPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
    iptables -A INPUT -p icmp -j NFQUEUE --queue-num 1 --queue-bypass
    examples/python/two_queues_asyncio.py 0 1

--record FILE writes every packet each queue sees, with its verdict, to a
pcapng file of the queue's own, named FILE with the queue's number before
its suffix (out.pcapng: out.0.pcapng and out.1.pcapng), which Wireshark,
tshark and tcpdump open. --replay FILE takes the packets of a capture
instead of the queues': a recording, or what tcpdump or Wireshark wrote.
Each packet goes to the queue its recording names, and to the first when it
names neither (a capture of tcpdump's names queue 0); --record FILE then
writes FILE itself. It binds nothing, needs no privilege and stops at the
end of the file:

    examples/python/two_queues_asyncio.py --replay in.pcap --record out.pcapng 0 1

It stops on Ctrl-C or SIGTERM, or after --seconds.
"""

import argparse
import asyncio
import pathlib
import signal
import socket
import sys
from typing import Optional

import nfqueue


def accept(packet: nfqueue.Packet, counts: dict[str, int]) -> None:
    packet.accept()
    counts["accepted"] += 1


def drop_icmp(packet: nfqueue.Packet, counts: dict[str, int]) -> None:
    payload = packet.payload
    if len(payload) >= 20 and payload[9] == socket.IPPROTO_ICMP:
        packet.drop()
        counts["dropped"] += 1
    else:
        packet.accept()
        counts["accepted"] += 1


async def accept_all(queue: nfqueue.Queue, counts: dict[str, int]) -> None:
    async for packet in queue.aio():
        accept(packet, counts)


async def drop_all_icmp(queue: nfqueue.Queue, counts: dict[str, int]) -> None:
    async for packet in queue.aio():
        drop_icmp(packet, counts)


async def report(numbers: list[int], counts: list[dict[str, int]], every: float) -> None:
    while True:
        await asyncio.sleep(every)
        for number, count in zip(numbers, counts):
            print(f"queue {number}: {count}", flush=True)


def recording(path: Optional[str], number: int) -> Optional[str]:
    """Where queue `number` records: `path` with the number before its suffix, or nowhere."""
    if path is None:
        return None
    file = pathlib.Path(path)
    return str(file.with_name(f"{file.stem}.{number}{file.suffix}"))


async def serve(first: int, second: int, every: float, seconds: float, record: Optional[str]) -> None:
    counts = [{"accepted": 0}, {"accepted": 0, "dropped": 0}]
    with nfqueue.Queue(first, record=recording(record, first)) as one, \
            nfqueue.Queue(second, record=recording(record, second)) as other:
        tasks = [asyncio.create_task(accept_all(one, counts[0])),
                 asyncio.create_task(drop_all_icmp(other, counts[1])),
                 asyncio.create_task(report([first, second], counts, every))]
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
    for number, count in zip((first, second), counts):
        print(f"queue {number}: {count}")


async def replay(path: str, first: int, second: int, record: Optional[str]) -> None:
    counts = [{"accepted": 0}, {"accepted": 0, "dropped": 0}]
    with nfqueue.Queue.replay(path, record=record) as packets:
        async for packet in packets.aio():
            if packet.queue == second and second != first:
                drop_icmp(packet, counts[1])
            else:
                accept(packet, counts[0])
    for number, count in zip((first, second), counts):
        print(f"queue {number}: {count}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("first", type=int, help="the queue whose packets are all accepted")
    parser.add_argument("second", type=int, help="the queue whose ICMP packets are dropped")
    parser.add_argument("--every", type=float, default=10, help="seconds between reports (default 10)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (default: never)")
    parser.add_argument("--record", metavar="FILE",
                        help="write every packet and its verdict to a pcapng file per queue, named after FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="take the packets of the capture FILE instead of the queues', binding nothing")
    args = parser.parse_args()
    try:
        if args.replay:
            asyncio.run(replay(args.replay, args.first, args.second, args.record))
        else:
            asyncio.run(serve(args.first, args.second, args.every, args.seconds, args.record))
    except OSError as error:
        print(f"two_queues_asyncio: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
