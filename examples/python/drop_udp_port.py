#!/usr/bin/python3
"""drop_udp_port: drops UDP datagrams to one port on a netfilter queue and
accepts everything else with a mark, so that later rules can tell what it
has seen (iptables -m mark --mark MARK).

    iptables -A INPUT -j NFQUEUE --queue-num 0 --queue-bypass
    examples/python/drop_udp_port.py 0 9999 --mark 7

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
    args = parser.parse_args()
    # SIGTERM ends the loop as Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    seen = dropped = 0
    try:
        with nfqueue.Queue(args.queue) as queue:
            for packet in queue:
                seen += 1
                if udp_port(packet.payload) == args.port:
                    packet.drop()
                    dropped += 1
                else:
                    packet.accept(mark=args.mark or None)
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
