#!/usr/bin/python3
"""rewrite_payload: replaces text in the data of UDP datagrams on a
netfilter queue, with scapy (Debian's python3-scapy), which fills in the
lengths and checksums of the rewritten packet. The replacement may be
longer or shorter than what it replaces.

    iptables -A OUTPUT -p udp --dport 5000 -j NFQUEUE --queue-num 0 --queue-bypass
    examples/python/rewrite_payload.py 0 hello goodbye

Every packet is accepted: those without the text as they are.

--record FILE writes every packet it sees, with its verdict, to a pcapng
file that Wireshark, tshark and tcpdump open. --replay FILE takes the
packets of a capture instead of the queue's: a recording, or what tcpdump
or Wireshark wrote. Then it binds nothing, needs no privilege and stops at
the end of the file:

    examples/python/rewrite_payload.py --replay in.pcap --record out.pcapng 0 hello goodbye

It stops on Ctrl-C or SIGTERM, or after --count packets.
"""

import argparse
import signal
import sys

import nfqueue


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("queue", type=int, help="the queue number (--queue-num)")
    parser.add_argument("old", help="the text to replace")
    parser.add_argument("new", help="what replaces it")
    parser.add_argument("--count", type=int, default=0, help="stop after this many packets (default: never)")
    parser.add_argument("--record", metavar="FILE", help="write every packet and its verdict to the pcapng file FILE")
    parser.add_argument("--replay", metavar="FILE",
                        help="take the packets of the capture FILE instead of the queue's, binding nothing")
    args = parser.parse_args()
    try:
        # Only needed to run, not for --help.
        from scapy.layers.inet import IP, UDP  # type: ignore[import]
        from scapy.packet import Raw  # type: ignore[import]
    except ImportError:
        print("rewrite_payload: needs scapy (apt-get install python3-scapy)", file=sys.stderr)
        return 1
    old, new = args.old.encode(), args.new.encode()
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    seen = rewritten = 0
    try:
        if args.replay:
            queue = nfqueue.Queue.replay(args.replay, record=args.record)
        else:
            queue = nfqueue.Queue(args.queue, record=args.record)
        with queue:
            for packet in queue:
                seen += 1
                ip = IP(bytes(packet))
                if ip.haslayer(UDP) and ip.haslayer(Raw) and old in ip[Raw].load:
                    ip[Raw].load = ip[Raw].load.replace(old, new)
                    # Left out, scapy computes them anew for the new bytes.
                    del ip[IP].len, ip[IP].chksum, ip[UDP].len, ip[UDP].chksum
                    packet.accept(payload=ip)
                    rewritten += 1
                else:
                    packet.accept()
                if seen == args.count:
                    break
    except KeyboardInterrupt:
        pass
    except OSError as error:
        print(f"rewrite_payload: {error.strerror}", file=sys.stderr)
        return 1
    print(f"packets {seen} rewritten {rewritten}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
