#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a few well-formed packets for
ip_packet_fuzz, and packet messages in message_fuzz's input format (described
at the top of message_fuzz.cpp). Run it again after changing that format."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


V4_SRC, V4_DST = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
V6_SRC, V6_DST = bytes(15) + b"\1", bytes(15) + b"\2"


def ipv4(proto, body, options=b"", fragment=0x4000):
    ihl = (20 + len(options)) // 4
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 4 * ihl + len(body), 0x1234, fragment, 64, proto, 0,
                         V4_SRC, V4_DST) + options
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + body


def ipv6(next_header, body, extension=b""):
    return struct.pack("!IHBB16s16s", 0x60000000, len(extension) + len(body), next_header, 64, V6_SRC,
                       V6_DST) + extension + body


def pseudo4(proto, length):
    return V4_SRC + V4_DST + struct.pack("!BBH", 0, proto, length)


def pseudo6(proto, length):
    return V6_SRC + V6_DST + struct.pack("!IxxxB", length, proto)


def tcp(pseudo, options=b"", flags=0x02, payload=b""):
    offset = (20 + len(options)) // 4
    segment = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, offset << 4, flags, 65535, 0, 0) + options + payload
    total = checksum(pseudo(6, len(segment)) + segment)
    return segment[:16] + struct.pack("!H", total) + segment[18:]


def udp(pseudo, payload):
    datagram = struct.pack("!HHHH", 40000, 53, 8 + len(payload), 0) + payload
    total = checksum(pseudo(17, len(datagram)) + datagram) or 0xFFFF
    return datagram[:6] + struct.pack("!H", total) + datagram[8:]


def icmp(kind, code, rest):
    message = struct.pack("!BBH", kind, code, 0) + rest
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def icmpv6(kind, code, rest):
    message = struct.pack("!BBH", kind, code, 0) + rest
    total = checksum(pseudo6(58, len(message)) + message)
    return message[:2] + struct.pack("!H", total) + message[4:]


SYN_OPTIONS = bytes([2, 4, 0x05, 0xB4, 4, 2, 8, 10]) + struct.pack("!II", 1, 0) + bytes([1, 3, 3, 7])
DNS_QUERY = bytes.fromhex("1234010000010000000000000765786d706c6503636f6d0000010001")
RECORD_ROUTE = bytes([7, 7, 4]) + bytes(4) + bytes([0])  # record route with room for one address, then end

PACKETS = {
    "ipv4_tcp_syn": ipv4(6, tcp(pseudo4, SYN_OPTIONS)),
    "ipv4_tcp_data": ipv4(6, tcp(pseudo4, flags=0x18, payload=b"GET / HTTP/1.0\r\n\r\n")),
    "ipv4_udp_dns": ipv4(17, udp(pseudo4, DNS_QUERY)),
    "ipv4_icmp_echo": ipv4(1, icmp(8, 0, struct.pack("!HH", 7, 1) + b"ping")),
    "ipv4_icmp_unreachable": ipv4(1, icmp(3, 4, struct.pack("!HH", 0, 1400) + ipv4(17, udp(pseudo4, b""))[:28])),
    "ipv4_options_udp": ipv4(17, udp(pseudo4, b"x"), RECORD_ROUTE),
    # The first fragment of a datagram (more fragments to come).
    "ipv4_fragment": ipv4(17, udp(pseudo4, b"abcdefgh"), fragment=0x2000),
    "ipv6_tcp_syn": ipv6(6, tcp(pseudo6, SYN_OPTIONS)),
    "ipv6_udp_dns": ipv6(17, udp(pseudo6, DNS_QUERY)),
    "ipv6_icmpv6_echo": ipv6(58, icmpv6(128, 0, struct.pack("!HH", 7, 1) + b"ping")),
    # Neighbour solicitation with a source link-layer address option.
    "ipv6_icmpv6_ns": ipv6(58, icmpv6(135, 0, bytes(4) + V6_DST + bytes([1, 1, 2, 0, 0, 0, 0, 1]))),
    # A hop-by-hop header (router alert, padded) before an ICMPv6 echo.
    "ipv6_hopbyhop_icmpv6": ipv6(0, icmpv6(128, 0, struct.pack("!HH", 7, 2)), bytes([58, 0, 5, 2, 0, 0, 1, 0])),
}


def message_input(messages, mode=0):
    """message_fuzz's input: a mode byte, then each message's control byte and fields."""
    out = bytes([mode])
    for control, packet_id, payload, extra in messages:
        out += bytes([control])
        if control & 0x04:
            out += struct.pack("!I", packet_id)
        if control & 0x08:
            out += struct.pack("!H", len(payload)) + payload
        if control & 0x80:
            out += bytes([len(extra)]) + extra
    return out


def raw_message(queue, packet_id, payload):
    """One packet message as the kernel sends it, for the raw mode."""
    attributes = struct.pack("=HH", 11, 1) + struct.pack("!IHB", packet_id, 0x0800, 3) + b"\0"
    attributes += struct.pack("=HH", 4 + len(payload), 10) + payload + bytes(-len(payload) % 4)
    body = struct.pack("!BBH", 2, 0, queue) + attributes
    return struct.pack("=IHHII", 16 + len(body), (3 << 8) | 0, 0, 0, 0) + body


HEADER, PAYLOAD, TAKER, FLUSH, EXTRA = 0x04, 0x08, 0x10, 0x20, 0x80
UNKNOWN_QUEUE = 0x01
TCP4 = PACKETS["ipv4_tcp_syn"]
UDP6 = PACKETS["ipv6_udp_dns"]
# A mark attribute, as extra bytes.
MARK = struct.pack("=HH", 8, 3) + struct.pack("!I", 42)

MESSAGES = {
    "packet_dropped": message_input([(HEADER | PAYLOAD, 0x102, TCP4, b"")]),
    "packet_taken": message_input([(HEADER | PAYLOAD | TAKER, 0x102, TCP4, b"")]),
    "packet_through_run": message_input([(HEADER | PAYLOAD | TAKER, 7, UDP6, b"")], mode=1),
    "packet_unknown_key": message_input([(UNKNOWN_QUEUE | HEADER | PAYLOAD | TAKER, 9, TCP4, b"")]),
    "no_header": message_input([(PAYLOAD, 0, TCP4, b"")]),
    "empty_payload": message_input([(HEADER | PAYLOAD, 5, b"", b"")]),
    "no_payload": message_input([(HEADER, 6, b"", b"")]),
    "short_header": bytes([0, 0x40 | HEADER]) + struct.pack("!I", 3) + bytes([2]),
    "with_mark": message_input([(HEADER | PAYLOAD | EXTRA, 11, UDP6, MARK)]),
    "several": message_input([
        (HEADER | PAYLOAD | TAKER, 1, TCP4, b""),
        (HEADER | PAYLOAD, 2, UDP6, b""),
        (PAYLOAD | FLUSH, 0, TCP4, b""),
        (HEADER | PAYLOAD | TAKER, 3, PACKETS["ipv4_icmp_echo"], b""),
    ]),
    "raw_packet": bytes([2]) + raw_message(0, 0x102, PACKETS["ipv4_udp_dns"]),
    "raw_two_packets_taken": bytes([2 | 4]) + raw_message(0, 1, TCP4) + raw_message(1, 2, UDP6),
}


def attribute(kind, value):
    """One netlink attribute (host-order header, here little-endian), padded to four bytes."""
    return struct.pack("<HH", 4 + len(value), kind) + value + bytes(-len(value) % 4)


def packet_attributes(packet_id, payload, hook=1, extra=b""):
    """The attributes of one packet message as the kernel sends them: header, mark, interfaces, time, payload."""
    out = attribute(1, struct.pack("!IHB", packet_id, 0x0800, hook))
    out += attribute(3, struct.pack("!I", 7))  # mark
    out += attribute(4, struct.pack("!I", 1))  # in interface: lo
    out += attribute(8, struct.pack("<H", 0) + bytes(2) + bytes(8))  # hardware address, none
    out += attribute(9, struct.pack("!QQ", 1766331000, 250000))  # timestamp
    out += extra
    return out + attribute(10, payload)


# attributes_fuzz: a mode byte (bit 0: inside a netlink message, bit 1: its length cut to the next two bytes).
ATTRIBUTES = {
    "attrs_plain": bytes([0]) + packet_attributes(0x102, PACKETS["ipv4_udp_dns"]),
    "attrs_in_message": bytes([1]) + packet_attributes(9, PACKETS["ipv6_tcp_syn"], hook=3),
    # uid, gid, cap_len (copy range cut the packet), skb info (checksum not ready), security context
    "attrs_all": bytes([1]) + packet_attributes(
        5, PACKETS["ipv4_tcp_data"][:40],
        extra=attribute(17, struct.pack("!I", 65534)) + attribute(18, struct.pack("!I", 65534)) +
        attribute(13, struct.pack("!I", 1500)) + attribute(14, struct.pack("!I", 2)) +
        attribute(19, b"system_u:object_r:unlabeled_t\0") + attribute(15, bytes(16)) +
        attribute(16, struct.pack("!I", 2))),
    "attrs_cut_message": bytes([3]) + struct.pack("<H", 40) + packet_attributes(3, PACKETS["ipv4_icmp_echo"]),
    "attrs_short_header": bytes([0]) + attribute(1, struct.pack("!IH", 4, 0x0800)) + attribute(10, b"abcd"),
    "attrs_overlong": bytes([0]) + attribute(1, struct.pack("!IHB", 6, 0x86DD, 0)) + struct.pack("<HH", 400, 10),
    # A timestamp past what the clock holds: it once overflowed the conversion.
    "attrs_huge_timestamp": bytes([0]) + attribute(1, struct.pack("!IHB", 8, 0x0800, 1)) +
    attribute(9, struct.pack("!QQ", 0x080F_FFFF_FFFF_FFFF, 999999)),
    # A bridge queue's: the VLAN tag (nested protocol and TCI), the layer-2 header, the priority.
    "attrs_bridge": bytes([1]) + packet_attributes(
        11, PACKETS["ipv4_udp_dns"],
        extra=attribute(19 | 0x8000, attribute(1, struct.pack("!H", 0x8100)) + attribute(2, struct.pack("!H", 0xA064))) +
        attribute(20, bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + struct.pack("!H", 0x0800)) +
        attribute(21, struct.pack("!I", 6))),
    # The nested TCI's length runs past the VLAN attribute that holds it.
    "attrs_vlan_overlong": bytes([0]) + attribute(1, struct.pack("!IHB", 12, 0x0806, 0)) +
    attribute(19, attribute(1, struct.pack("!H", 0x88A8)) + struct.pack("<HH", 40, 2) + b"\0\1"),
    "attrs_two_headers": bytes([0]) + attribute(1, struct.pack("!IHB", 1, 0x0800, 0)) +
    attribute(10, b"first") + attribute(1, struct.pack("!IHB", 2, 0x86DD, 4)),
}


def nested(kind, value):
    return attribute(kind | 0x8000, value)


def tuple_attributes(kind, source, destination, protocol, ports=None):
    """CTA_TUPLE_ORIG or _REPLY: addresses (IPv4 or IPv6 by length), protocol, ports."""
    v6 = len(source) == 16
    ip = attribute(3 if v6 else 1, source) + attribute(4 if v6 else 2, destination)
    proto = attribute(1, bytes([protocol]))
    if ports:
        proto += attribute(2, struct.pack("!H", ports[0])) + attribute(3, struct.pack("!H", ports[1]))
    return nested(kind, nested(1, ip) + nested(2, proto))


def conntrack_attributes(source, destination, protocol, ports=None, extra=b""):
    """NFQA_CT's value as the kernel nests it: both tuples, status, timeout, mark, id, zone, then `extra`."""
    reply_ports = (ports[1], ports[0]) if ports else None
    out = tuple_attributes(1, source, destination, protocol, ports)
    out += tuple_attributes(2, destination, source, protocol, reply_ports)
    out += attribute(3, struct.pack("!I", 0xE))  # status: seen reply, assured, confirmed
    out += attribute(7, struct.pack("!I", 300)) + attribute(8, struct.pack("!I", 7)) + attribute(12, struct.pack("!I", 42))
    out += attribute(18, struct.pack("!H", 0))
    return out + extra


V4_A, V4_B = bytes([192, 0, 2, 1]), bytes([198, 51, 100, 7])
V6_A, V6_B = bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [1]), bytes([0x20, 0x01, 0x0D, 0xB8] + [0] * 11 + [2])
CT_TCP4 = conntrack_attributes(V4_A, V4_B, 6, (40000, 443))

# conntrack_fuzz: the conntrack info byte (0xFF: none), a byte whose bit 0 says IPv6, NFQA_CT's value.
CONNTRACK = {
    "ct_tcp4_established": bytes([0, 0]) + CT_TCP4,
    "ct_udp6_new_labels": bytes([2, 1]) + conntrack_attributes(V6_A, V6_B, 17, (5353, 53),
                                                               extra=attribute(22, struct.pack("<IIII", 2, 64, 0, 0))),
    "ct_icmp4_related_reply": bytes([4, 0]) + conntrack_attributes(V4_A, V4_B, 1),
    "ct_no_info_cut": bytes([0xFF, 0]) + CT_TCP4[:37],
    # A known attribute of the wrong size (a mark of 8 bytes): libnetfilter_conntrack ends the process on
    # one, so the library leaves it out first.
    "ct_wrong_size": bytes([0, 0]) + CT_TCP4 + attribute(8, struct.pack("!Q", 7)),
}
# And through the packet attributes, as NFQA_CT (nested) and NFQA_CT_INFO.
ATTRIBUTES["attrs_conntrack"] = bytes([1]) + packet_attributes(
    11, PACKETS["ipv4_tcp_syn"], extra=nested(11, CT_TCP4) + attribute(12, struct.pack("!I", 2)))


def write(directory, files):
    path = os.path.join(HERE, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


write("ip_packet_fuzz", PACKETS)
write("message_fuzz", MESSAGES)
write("attributes_fuzz", ATTRIBUTES)
write("conntrack_fuzz", CONNTRACK)
