#!/usr/bin/python3
"""drop_udp_port: drops UDP datagrams to one port on a netfilter queue and
accepts everything else with a mark, so that later rules can tell what it
has seen (iptables -m mark --mark MARK).

    iptables -A INPUT -j NFQUEUE --queue-num 0 --queue-bypass
    examples/python/drop_udp_port.py 0 9999 --mark 7

With --reject it answers each datagram it drops with an ICMP port
unreachable, as iptables' REJECT target does, so that the sender fails at
once (ECONNREFUSED) instead of waiting for an answer; that needs CAP_NET_RAW
besides CAP_NET_ADMIN. The replies carry the mark too: a reply to a local
sender comes back in by INPUT, and the first rule lets it pass instead of
queueing it (as the second lets a reply leave where OUTPUT is queued too):

    iptables -A INPUT  -m mark --mark 7 -j ACCEPT
    iptables -A OUTPUT -m mark --mark 7 -j ACCEPT
    iptables -A INPUT  -j NFQUEUE --queue-num 0 --queue-bypass
    examples/python/drop_udp_port.py --reject 0 9999 --mark 7

--record FILE writes every packet it sees, with its verdict, to a pcapng
file that Wireshark, tshark and tcpdump open (tshark -r FILE -Y
'frame.comment contains "verdict=drop"' lists the drops). --replay FILE
takes the packets of a capture instead of the queue's: a recording, or what
tcpdump or Wireshark wrote. Then it binds nothing, needs no privilege, sends
no reply and stops at the end of the file:

    examples/python/drop_udp_port.py --replay in.pcap --record out.pcapng 0 9999 --mark 7

It stops on Ctrl-C or SIGTERM, or after --count packets. A packet received
and not answered when it stops gets the queue's release verdict.
"""

import argparse
import signal
import socket
import sys

import nfqueue


def udp_port(payload: bytes) -> int:
    """The UDP destination port of an IPv4 or IPv6 packet, or -1 for anything else."""
    if len(payload) >= 20 and payload[0] >> 4 == 4 and payload[9] == socket.IPPROTO_UDP:
        header = (payload[0] & 0x0F) * 4
    elif len(payload) >= 40 and payload[0] >> 4 == 6 and payload[6] == socket.IPPROTO_UDP:
        header = 40
    else:
        return -1
    return int.from_bytes(payload[header + 2:header + 4], "big") if len(payload) >= header + 4 else -1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("queue", type=int, help="the queue number (--queue-num)")
    parser.add_argument("port", type=int, help="the UDP port whose datagrams are dropped")
    parser.add_argument("--mark", type=int, default=0, help="the mark of what is accepted (default: none)")
    parser.add_argument("--count", type=int, default=0, help="stop after this many packets (default: never)")
    parser.add_argument("--reject", action="store_true",
                        help="answer what it drops with an ICMP port unreachable, marked --mark (needs CAP_NET_RAW)")
    parser.add_argument("--record", metavar="FILE", help="write every packet and its verdict to the pcapng file FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="take the packets of the capture FILE instead of the queue's, binding nothing")
    args = parser.parse_args()
    # SIGTERM ends the loop as Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    seen = dropped = 0
    try:
        if args.replay:
            queue = nfqueue.Queue.replay(args.replay, record=args.record)
        else:
            queue = nfqueue.Queue(args.queue, record=args.record, allow_rejects=args.reject, reject_mark=args.mark)
        with queue:
            for packet in queue:
                seen += 1
                if udp_port(packet.payload) != args.port:
                    packet.accept(mark=args.mark or None)
                elif args.reject:
                    packet.reject(nfqueue.RejectWith.PORT_UNREACHABLE)
                    dropped += 1
                else:
                    packet.drop()
                    dropped += 1
                if seen == args.count:
                    break
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"drop_udp_port: {error.strerror}", file=sys.stderr)
        return 1
    print(f"packets {seen} dropped {dropped}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
