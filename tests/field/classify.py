#!/usr/bin/env python3
"""Classifies the frames of the field test's two captures on the probe's side of the wire.

    tests/field/classify.py PROBE_MAC OUT_PCAP IN_PCAP

OUT_PCAP holds what the probe's host sent, IN_PCAP what came back to it (classic pcap files,
as tcpdump -w writes them). Prints one line per family:

    FAMILY REQUESTS INTACT DAMAGED REACHED UNDETECTABLE

REQUESTS echo requests sent; INTACT replies that echo one of them unchanged; DAMAGED replies
the wire changed in a way the kernel's checks or the ICMP checksum show; REACHED those of them
that passed the Ethernet and IP checks (over IPv4 they reach the raw socket, over IPv6 the
kernel drops them for their checksum); UNDETECTABLE replies changed in a way that passes every
check, so that a probe may count them (a changed source address is one).

Only the standard library: the frames are fixed-size ICMP echoes, which a few byte offsets
describe completely.
"""

import struct
import sys
from collections import Counter

IPV4_PROBE = bytes([198, 18, 0, 1])
IPV6_PROBE = bytes.fromhex("fd000000000000000000000000000001")
ETHERTYPE_IPV4 = b"\x08\x00"
ETHERTYPE_IPV6 = b"\x86\xdd"
PROTOCOL_ICMP = 1
PROTOCOL_ICMPV6 = 58
# The probe's requests and their replies, Ethernet header included: the wire flips bits but
# keeps lengths, so every reply, damaged or not, keeps its frame's length.
IPV4_FRAME_LENGTH = 66
IPV6_FRAME_LENGTH = 86
IPV4_ECHO_REQUEST, IPV4_ECHO_REPLY = 8, 0
IPV6_ECHO_REQUEST, IPV6_ECHO_REPLY = 128, 129

# The classic pcap file header: magic, version, zone, accuracy, snapshot length, link type;
# then per record: seconds, fraction, captured length, original length. The magic number says
# the byte order (and whether the fraction is micro- or nanoseconds, which is not used here).
FILE_HEADER_LENGTH = 24
RECORD_HEADER = struct.Struct("IIII")
MAGICS = (0xA1B2C3D4, 0xA1B23C4D)


def timed_frames(path):
    """Yields (time stamp in seconds, frame) for each frame of the pcap file at `path`."""
    with open(path, "rb") as capture:
        data = capture.read()
    order = byte_order(data[:4], path)
    magic = struct.unpack(order + "I", data[:4])[0]
    per_second = 1e9 if magic == 0xA1B23C4D else 1e6
    record = struct.Struct(order + RECORD_HEADER.format)
    at = FILE_HEADER_LENGTH
    while at + record.size <= len(data):
        seconds, fraction, captured, _ = record.unpack_from(data, at)
        at += record.size
        yield seconds + fraction / per_second, data[at:at + captured]
        at += captured


def frames(path):
    """Yields the frames of the pcap file at `path`, as captured."""
    for _, frame in timed_frames(path):
        yield frame


def byte_order(magic, path):
    """The struct byte order of a pcap file whose first four bytes are `magic`."""
    for order in "<>":
        if len(magic) == 4 and struct.unpack(order + "I", magic)[0] in MAGICS:
            return order
    sys.exit(f"classify: {path} is not a pcap file")


def ones_complement_sum(data, extra=0):
    """The 16-bit ones-complement sum of the big-endian words of `data`, plus `extra`."""
    total = extra + sum(struct.unpack(f">{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total >> 16) + (total & 0xFFFF)
    return total


def request(frame):
    """The family of the echo request in `frame`, the echoed part (its identifier, sequence and
    data) and its destination address, or None for any other frame."""
    if (len(frame) == IPV4_FRAME_LENGTH and frame[12:14] == ETHERTYPE_IPV4
            and frame[23] == PROTOCOL_ICMP and frame[34] == IPV4_ECHO_REQUEST):
        return 4, frame[38:], frame[30:34]
    if (len(frame) == IPV6_FRAME_LENGTH and frame[12:14] == ETHERTYPE_IPV6
            and frame[20] == PROTOCOL_ICMPV6 and frame[54] == IPV6_ECHO_REQUEST):
        return 6, frame[58:], frame[38:54]
    return None


def ipv4_reply(frame, probe_mac, sent):
    """What the checks say of a frame of an IPv4 reply's length. `ip` holds when the kernel
    takes the packet in and hands it to the ICMP layer and raw sockets (any source address
    will do), `valid` when its ICMP checksum holds too, `exact` when it is an unchanged reply
    to a request sent (from the address that request went to: `sent` maps each family's echoed
parts to their requests' destinations), `echo` when it is an echo reply at all."""
    word = lambda at: struct.unpack_from(">H", frame, at)[0]
    return {
        "l2": frame[0:6] == probe_mac and frame[12:14] == ETHERTYPE_IPV4,
        "ip": (frame[14] == 0x45 and ones_complement_sum(frame[14:34]) == 0xFFFF
               and word(16) == 52 and word(20) % 16384 == 0
               and frame[23] == PROTOCOL_ICMP and frame[30:34] == IPV4_PROBE),
        "valid": ones_complement_sum(frame[34:66]) == 0xFFFF,
        "exact": (frame[34:36] == b"\x00\x00" and sent[4].get(frame[38:66]) == frame[26:30]),
        "echo": frame[34] == IPV4_ECHO_REPLY,
    }


def ipv6_reply(frame, probe_mac, sent):
    """As ipv4_reply, for a frame of an IPv6 reply's length. The ICMPv6 checksum covers the
    pseudo-header: both addresses (in the sum from offset 22), the payload length (32) and the
    next header (58)."""
    word = lambda at: struct.unpack_from(">H", frame, at)[0]
    return {
        "l2": frame[0:6] == probe_mac and frame[12:14] == ETHERTYPE_IPV6,
        "ip": (frame[14] >> 4 == 6 and word(18) == 32 and frame[20] == PROTOCOL_ICMPV6
               and frame[38:54] == IPV6_PROBE),
        "valid": ones_complement_sum(frame[22:86], 32 + PROTOCOL_ICMPV6) == 0xFFFF,
        "exact": (frame[54:56] == b"\x81\x00" and sent[6].get(frame[58:86]) == frame[22:38]),
        "echo": frame[54] == IPV6_ECHO_REPLY,
    }


REPLY_CHECKS = {IPV4_FRAME_LENGTH: (4, ipv4_reply), IPV6_FRAME_LENGTH: (6, ipv6_reply)}


def requests(out_path):
    """Yields (time, family, echoed part, destination) for each echo request in `out_path`."""
    for time, frame in timed_frames(out_path):
        seen = request(frame)
        if seen:
            yield (time, *seen)


def replies(probe_mac, sent, in_path):
    """Yields (time, family, kind, echoed part) for each frame of a reply's length in
    `in_path`, kind one of "intact", "damaged", "reached" (damaged, past the Ethernet and IP
    checks), "undetectable" or None (passes every check as some other kind of message, which
    no probe counts). `sent` is as for ipv4_reply."""
    for time, frame in timed_frames(in_path):
        if len(frame) not in REPLY_CHECKS:
            continue
        family, checks = REPLY_CHECKS[len(frame)]
        check = checks(frame, probe_mac, sent)
        if not (check["l2"] and check["ip"] and check["valid"]):
            kind = "reached" if check["l2"] and check["ip"] else "damaged"
        elif check["exact"]:
            kind = "intact"
        elif check["echo"]:
            kind = "undetectable"
        else:
            kind = None
        yield time, family, kind, frame[38 if family == 4 else 58:]


def sent_requests(out_path):
    """The echoed parts of the requests in `out_path`, per family, each mapped to its
    request's destination."""
    sent = {4: {}, 6: {}}
    for _, family, echoed, destination in requests(out_path):
        sent[family][echoed] = destination
    return sent


def classify(probe_mac, out_path, in_path):
    """Counts, per family, the requests in `out_path` and the kinds of reply in `in_path`."""
    counts = {4: Counter(), 6: Counter()}
    for _, family, _, _ in requests(out_path):
        counts[family]["requests"] += 1
    for _, family, kind, _ in replies(probe_mac, sent_requests(out_path), in_path):
        if kind == "reached":
            counts[family]["damaged"] += 1
        if kind:
            counts[family][kind] += 1
    return counts


def main(arguments):
    if len(arguments) != 3:
        sys.exit("usage: classify.py PROBE_MAC OUT_PCAP IN_PCAP")
    probe_mac = bytes.fromhex(arguments[0].replace(":", ""))
    counts = classify(probe_mac, arguments[1], arguments[2])
    for family in (4, 6):
        kinds = ("requests", "intact", "damaged", "reached", "undetectable")
        print(family, *(counts[family][kind] for kind in kinds))


if __name__ == "__main__":
    main(sys.argv[1:])
