#!/usr/bin/env python3
"""Checks tests/field/classify.py on captures built here, frame by frame, so that a fault in
the classifier shows as itself and not as a puzzling field test:

    python3 tests/field/classify_test.py

Each case is one reply beside the requests it may echo; its checksums are computed here, apart
from the classifier's own sum, and the capture is written in both byte orders."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import classify  # noqa: E402

PROBE_MAC = bytes.fromhex("020000000001")
FAR_MAC = bytes.fromhex("020000000002")
OTHER_MAC = bytes.fromhex("020000000003")
IPV4_PROBE, IPV4_FAR = bytes([198, 18, 0, 1]), bytes([198, 18, 0, 2])
IPV6_PROBE = bytes.fromhex("fd000000000000000000000000000001")
IPV6_FAR = bytes.fromhex("fd000000000000000000000000000002")
DATA = bytes(range(24))


def checksum(data):
    """The Internet checksum of `data`, bit by bit as RFC 1071 describes it."""
    total = 0
    for index in range(0, len(data), 2):
        total += data[index] << 8 | data[index + 1]
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_frame(icmp_type, source, destination, data=DATA, to=PROBE_MAC):
    icmp = bytearray(struct.pack(">BBHHH", icmp_type, 0, 0, 0x1234, 1) + data)
    struct.pack_into(">H", icmp, 2, checksum(icmp))
    header = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0x4000, 64, 1,
                                   0, source, destination))
    struct.pack_into(">H", header, 10, checksum(header))
    return to + FAR_MAC + b"\x08\x00" + bytes(header) + bytes(icmp)


def ipv6_frame(icmp_type, source, destination, data=DATA, to=PROBE_MAC):
    icmp = bytearray(struct.pack(">BBHHH", icmp_type, 0, 0, 0x1234, 1) + data)
    pseudo = source + destination + struct.pack(">IxxxB", len(icmp), 58)
    struct.pack_into(">H", icmp, 2, checksum(pseudo + icmp))
    header = struct.pack(">IHBB16s16s", 6 << 28, len(icmp), 58, 64, source, destination)
    return to + FAR_MAC + b"\x86\xdd" + header + bytes(icmp)


def flipped(frame, *bits):
    """`frame` with the bits at the given offsets (in bits from its start) inverted."""
    changed = bytearray(frame)
    for bit in bits:
        changed[bit // 8] ^= 0x80 >> bit % 8
    return bytes(changed)


def write_pcap(path, frames, order):
    with open(path, "wb") as capture:
        capture.write(struct.pack(order + "IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for frame in frames:
            capture.write(struct.pack(order + "IIII", 0, 0, len(frame), len(frame)) + frame)


REQUEST4 = ipv4_frame(8, IPV4_PROBE, IPV4_FAR, to=FAR_MAC)
REPLY4 = ipv4_frame(0, IPV4_FAR, IPV4_PROBE)
REQUEST6 = ipv6_frame(128, IPV6_PROBE, IPV6_FAR, to=FAR_MAC)
REPLY6 = ipv6_frame(129, IPV6_FAR, IPV6_PROBE)
ICMP4, ICMP6 = 34 * 8, 54 * 8  # where the ICMP message starts, in bits

# A reply and what it counts as: (family, kind), kind one of intact, damaged, reached
# (damaged, and past the Ethernet and IP checks), undetectable, or None (counted nowhere).
CASES = [
    ("intact IPv4 reply", REPLY4, (4, "intact")),
    ("intact IPv6 reply", REPLY6, (6, "intact")),
    ("IPv4 payload bit", flipped(REPLY4, ICMP4 + 100), (4, "reached")),
    ("IPv6 payload bit", flipped(REPLY6, ICMP6 + 100), (6, "reached")),
    ("IPv4 header checksum bit", flipped(REPLY4, 24 * 8 + 3), (4, "damaged")),
    ("IPv4 reply to another host", ipv4_frame(0, IPV4_FAR, bytes([198, 18, 0, 3])),
     (4, "damaged")),
    ("IPv6 destination bit", flipped(REPLY6, 53 * 8 + 7), (6, "damaged")),
    ("IPv6 version bit", flipped(REPLY6, 14 * 8), (6, "damaged")),
    ("IPv4 Ethernet destination", OTHER_MAC + REPLY4[6:], (4, "damaged")),
    ("IPv4 EtherType", flipped(REPLY4, 12 * 8 + 7), (4, "damaged")),
    # The same bit of two 16-bit data words, one set and one clear: the checksum stays right.
    ("IPv4 cancelling pair", flipped(REPLY4, ICMP4 + 8 * 8 + 6, ICMP4 + 10 * 8 + 6),
     (4, "undetectable")),
    ("IPv6 cancelling pair", flipped(REPLY6, ICMP6 + 8 * 8 + 6, ICMP6 + 10 * 8 + 6),
     (6, "undetectable")),
    ("IPv4 reply from another source", ipv4_frame(0, bytes([198, 18, 0, 9]), IPV4_PROBE),
     (4, "undetectable")),
    ("IPv6 reply from another source", ipv6_frame(129, IPV6_PROBE, IPV6_PROBE),
     (6, "undetectable")),
    ("IPv4 request of the same length", ipv4_frame(8, IPV4_FAR, IPV4_PROBE), None),
    ("IPv6 message of another type", ipv6_frame(135, IPV6_FAR, IPV6_PROBE), None),
    ("frame of another length", REPLY4 + b"\x00", None),
]


class Classify(unittest.TestCase):
    def counts(self, replies, order):
        with tempfile.TemporaryDirectory() as directory:
            out_path, in_path = (os.path.join(directory, name) for name in ("out", "in"))
            write_pcap(out_path, [REQUEST4, REQUEST6, REPLY4], order)
            write_pcap(in_path, replies, order)
            return classify.classify(PROBE_MAC, out_path, in_path)

    def test_each_reply_counts_as_its_kind(self):
        # The intact cases pass the three checks (Ethernet, IP and ICMP checksum) as written.
        self.assertEqual(checksum(REPLY4[14:34]), 0)
        self.assertEqual(checksum(REPLY4[34:]), 0)
        for order in "<>":
            for name, reply, expected in CASES:
                with self.subTest(name, order=order):
                    counts = self.counts([reply], order)
                    want = {4: {"requests": 1}, 6: {"requests": 1}}
                    if expected:
                        family, kind = expected
                        if kind == "reached":
                            want[family] |= {"damaged": 1, "reached": 1}
                        else:
                            want[family][kind] = 1
                    self.assertEqual({family: dict(counts[family]) for family in (4, 6)}, want)

    def test_replies_to_requests_never_sent_are_not_intact(self):
        other = ipv4_frame(0, IPV4_FAR, IPV4_PROBE, data=bytes(24))
        self.assertEqual(dict(self.counts([other], "<")[4]), {"requests": 1, "undetectable": 1})

    def test_refuses_what_is_not_a_pcap_file(self):
        with tempfile.NamedTemporaryFile() as file:
            file.write(b"not a capture")
            file.flush()
            with self.assertRaises(SystemExit):
                list(classify.frames(file.name))


if __name__ == "__main__":
    unittest.main()
