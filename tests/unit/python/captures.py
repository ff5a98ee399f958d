"""Capture files for the replay's cases, made here: pcap as tcpdump writes
it, of IPv4 packets built by hand."""

import socket
import struct

# The link type of packets that start at their IP header.
LINKTYPE_RAW = 101
# The first packet's time stamp; each next one is a second later.
FIRST_STAMP = 1_700_000_000


def ipv4(protocol, body, source="192.0.2.1", destination="192.0.2.2"):
    """An IPv4 packet of `protocol` carrying `body`, its header checksum left 0 (nothing here checks it)."""
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0x4000, 64, protocol, 0,
                       socket.inet_aton(source), socket.inet_aton(destination)) + body


def udp(port, data=b"x", source_port=40000, **addresses):
    """A UDP datagram of `data` to `port`, with no checksum."""
    return ipv4(socket.IPPROTO_UDP, struct.pack("!HHHH", source_port, port, 8 + len(data), 0) + data, **addresses)


def ping(**addresses):
    """An ICMP echo request."""
    return ipv4(socket.IPPROTO_ICMP, bytes([8, 0, 0xF7, 0xFD, 0, 1, 0, 1]), **addresses)


def write_pcap(path, packets, linktype=LINKTYPE_RAW):
    """Writes `packets` to `path` as a pcap file of `linktype`, a second apart from FIRST_STAMP on."""
    with open(path, "wb") as capture:
        capture.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for number, packet in enumerate(packets):
            capture.write(struct.pack("<IIII", FIRST_STAMP + number, 0, len(packet), len(packet)) + packet)
