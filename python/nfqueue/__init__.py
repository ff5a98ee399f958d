"""Netfilter queues for Python: the user-space end of iptables' and nftables'
NFQUEUE target, over the nfqueue project's C++ library.

    import nfqueue

    with nfqueue.Queue(0) as queue:      # iptables -A INPUT -j NFQUEUE --queue-num 0
        for packet in queue:
            packet.accept(mark=7)

A Queue binds one queue (keyword options as Queue's help() lists them) and
gives its packets by iteration, receive(), try_receive() or receive_batch();
each Packet owes one verdict: accept(), drop(), repeat(), stop() or
to_queue(). Waits and sends release the interpreter lock; Ctrl-C ends a
loop. `async for packet in queue.aio():` serves a queue on an asyncio event
loop. nfqueue.compat keeps scripts written for the NetfilterQueue API
running unchanged.
"""

import enum as _enum

from nfqueue._nfqueue import (
    Conntrack,
    ConntrackState,
    ConntrackTuple,
    CopyMode,
    Hook,
    KernelQueueStats,
    Packet,
    Queue,
    ReceiveStats,
    ReleaseVerdict,
    Verdict,
    VlanTag,
    parse_conntrack,
)

__all__ = [
    "Conntrack",
    "ConntrackState",
    "ConntrackStatus",
    "ConntrackTuple",
    "CopyMode",
    "Hook",
    "KernelQueueStats",
    "Packet",
    "Queue",
    "ReceiveStats",
    "ReleaseVerdict",
    "Verdict",
    "VlanTag",
    "parse_conntrack",
]


class ConntrackStatus(_enum.IntFlag):
    """The kernel's status bits of a connection (Conntrack.status), some of them."""

    EXPECTED = 1 << 0
    SEEN_REPLY = 1 << 1
    ASSURED = 1 << 2
    CONFIRMED = 1 << 3
    SOURCE_NAT = 1 << 4
    DESTINATION_NAT = 1 << 5
    DYING = 1 << 9
    FIXED_TIMEOUT = 1 << 10
    TEMPLATE = 1 << 11
    HELPER = 1 << 13
    OFFLOAD = 1 << 14
