"""Netfilter queues for Python: the user-space end of iptables' and nftables'
NFQUEUE target, over the nfqueue project's C++ library.

    import nfqueue

    with nfqueue.Queue(0) as queue:      # iptables -A INPUT -j NFQUEUE --queue-num 0
        for packet in queue:
            packet.accept(mark=7)

A Queue binds one queue (keyword options as Queue's help() lists them) and
gives its packets by iteration, receive(), try_receive() or receive_batch();
each Packet owes one verdict: accept(), drop(), reject(), repeat(), stop()
or to_queue(). Waits and sends release the interpreter lock; Ctrl-C ends a
loop. `async for packet in queue.aio():` serves a queue on an asyncio event
loop. Queue(..., record=PATH) records every packet with its verdict to a
pcapng file; Queue.replay(PATH) runs the same code on a capture file, with
no kernel and no privilege. nfqueue.compat keeps scripts written for the
NetfilterQueue API running unchanged.
"""

import dataclasses as _dataclasses
import enum as _enum
from typing import Optional, Union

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
    RejectWith,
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
    "RecordedVerdict",
    "RejectWith",
    "ReleaseVerdict",
    "ReplayEnded",
    "Verdict",
    "VlanTag",
    "parse_conntrack",
]


class ReplayEnded(OSError, EOFError):
    """The end of a replay's capture file (errno ENODATA), which every
    receive raises once the file has no more: a loop over the replay ends
    there instead."""


@_dataclasses.dataclass(frozen=True)
class RecordedVerdict:
    """A packet's verdict as a recording holds it: Packet.recorded gives the
    one a replayed packet got when it was recorded, Packet.verdict the one
    it got here, and the two compare equal when the decisions are the same:

        RecordedVerdict(Verdict.ACCEPT, mark=7)      # packet.accept(mark=7)
        RecordedVerdict(Verdict.DROP, reject=RejectWith.TCP_RESET)
        RecordedVerdict(Verdict.QUEUE, queue=1, bypass=True)

    verdict is a Verdict, or the kernel's verdict word as an int where the
    module has no name for it; a reject is Verdict.DROP with the reply it
    sent. release says the packet got the release verdict, let go without
    one; after_close that it was answered after its queue had gone.
    """

    verdict: Union[Verdict, int]
    queue: Optional[int] = None
    bypass: bool = False
    reject: Optional[RejectWith] = None
    mark: Optional[int] = None
    connmark: Optional[int] = None
    payload_replaced: bool = False
    release: bool = False
    after_close: bool = False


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
