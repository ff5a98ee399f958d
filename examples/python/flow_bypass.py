#!/usr/bin/python3
"""flow_bypass: judges the first packets of each TCP or UDP flow on one
netfilter queue, then lets the kernel pass the rest of the flow without
queueing it. The last judged packet is accepted with a mark; a rule after
the queue saves that mark to the connection, and a rule ahead of the queue
accepts the connection's later packets by it:

    iptables -t mangle -A INPUT -m connmark --mark 7 -j ACCEPT
    iptables -t mangle -A INPUT -p tcp -j NFQUEUE --queue-num 0 --queue-bypass
    iptables -t mangle -A INPUT -p udp -j NFQUEUE --queue-num 0 --queue-bypass
    iptables -A INPUT -m mark --mark 7 -j CONNMARK --save-mark
    examples/python/flow_bypass.py 0 --after 10 --mark 7

The rules queue all TCP and UDP input. Without --queue-bypass the kernel
drops it all while this program is not running, an SSH session to the host
included; to keep that port out of the queue, accept it first:
    iptables -t mangle -I INPUT -p tcp --dport 22 -j ACCEPT
The save rule matches the mark, so that a packet accepted ahead of the queue
(mark 0) does not overwrite the connection's mark. Packets already queued
when the mark is saved still come here, and get the mark too. On a kernel
whose queues carry conntrack, --connmark sets the connection's mark in the
verdict itself, with no save rule.

--record FILE writes every packet it sees, with its verdict, to a pcapng
file that Wireshark, tshark and tcpdump open. --replay FILE takes the
packets of a capture instead of the queue's: a recording, or what tcpdump
or Wireshark wrote. Then it binds nothing, needs no privilege and stops at
the end of the file:

    examples/python/flow_bypass.py --replay in.pcap --record out.pcapng 0 --after 10 --mark 7

It stops on Ctrl-C or SIGTERM and prints what it judged.
"""

import argparse
import signal
import socket
import sys
from typing import Optional

import nfqueue

# Flows remembered at most; past that the table starts again.
MOST_FLOWS = 65536


def flow_of(ip: bytes) -> Optional[bytes]:
    """The protocol and the two ends of a TCP or UDP packet, the same both ways; None for anything else."""
    if len(ip) >= 20 and ip[0] >> 4 == 4:
        header, protocol, address, length = (ip[0] & 0x0F) * 4, ip[9], 12, 4
    elif len(ip) >= 40 and ip[0] >> 4 == 6:
        header, protocol, address, length = 40, ip[6], 8, 16
    else:
        return None
    if protocol not in (socket.IPPROTO_TCP, socket.IPPROTO_UDP) or len(ip) < header + 4:
        return None
    source = ip[address:address + length] + ip[header:header + 2]
    destination = ip[address + length:address + 2 * length] + ip[header + 2:header + 4]
    return bytes([protocol]) + min(source, destination) + max(source, destination)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("queue", type=int, help="the queue number (--queue-num)")
    parser.add_argument("--after", type=int, default=10, help="packets judged per flow (default 10)")
    parser.add_argument("--mark", type=int, default=7, help="the mark of a judged flow (default 7)")
    parser.add_argument("--connmark", action="store_true",
                        help="set the connection's mark in the verdict (a kernel whose queues carry conntrack)")
    parser.add_argument("--record", metavar="FILE", help="write every packet and its verdict to the pcapng file FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="take the packets of the capture FILE instead of the queue's, binding nothing")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    seen: dict[bytes, int] = {}
    judged = marked = 0
    try:
        if args.replay:
            queue = nfqueue.Queue.replay(args.replay, record=args.record)
        else:
            queue = nfqueue.Queue(args.queue, conntrack=args.connmark, record=args.record)
        with queue:
            for packet in queue:
                judged += 1
                flow = flow_of(packet.payload)
                if flow is None:
                    packet.accept()
                    continue
                if len(seen) == MOST_FLOWS and flow not in seen:
                    seen.clear()
                seen[flow] = seen.get(flow, 0) + 1
                if seen[flow] < args.after:
                    packet.accept()
                elif args.connmark:
                    packet.accept(connmark=args.mark)
                    marked += 1
                else:
                    packet.accept(mark=args.mark)
                    marked += 1
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"flow_bypass: {error.strerror}", file=sys.stderr)
        return 1
    print(f"judged {judged} packets of {len(seen)} flows, marked {marked}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
