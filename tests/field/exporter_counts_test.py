#!/usr/bin/env python3
"""Checks tests/field/exporter_counts.py on captures and scrapes built here, so that a fault in
the checker shows as itself and not as a puzzling field test:

    python3 tests/field/exporter_counts_test.py

Two targets, their requests and replies at chosen times, and a table of scrapes: the one that
matches the capture passes, and each counter off in the way a faulty exporter would have it
fails."""

import contextlib
import io
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exporter_counts  # noqa: E402
from classify_test import (FAR_MAC, IPV4_PROBE, PROBE_MAC, flipped,  # noqa: E402
                           ipv4_frame)

A, B = bytes([198, 18, 0, 2]), bytes([198, 18, 0, 3])


def request(target, number):
    return ipv4_frame(8, IPV4_PROBE, target, data=bytes([number]) * 24, to=FAR_MAC)


def reply(target, number):
    return ipv4_frame(0, target, IPV4_PROBE, data=bytes([number]) * 24)


# (time in seconds, frame), in the order of the capture.
SENT = [(1.0, request(A, 0)), (1.05, request(B, 10)), (1.1, request(A, 1)),
        (1.15, request(B, 11)), (1.2, request(A, 2))]
RECEIVED = [
    (1.03, reply(A, 0)),
    (1.04, reply(A, 0)),  # a duplicate
    (1.1495, reply(B, 10)),  # 0.5 ms before B's next request: late or not, either will do
    (1.22, flipped(reply(A, 2), 34 * 8 + 100)),  # damaged, onto the raw socket, not counted
    (1.25, reply(A, 1)),  # late: A's next request left at 1.2
]
# What the capture shows: A 3 requests, 2 replies, 1 duplicate, 1 late; B 2, 1, 0, 0.
RIGHT = {"198.18.0.2": (3, 2, 1, 1), "198.18.0.3": (2, 1, 0, 0)}
AFTER = (1.3, 1.4)  # a scrape after every request
DURING = (1.19, 1.21)  # a scrape while A's third request leaves

CASES = [
    ("the capture's counts", RIGHT, AFTER, 0),
    ("the reply too close to call counted late", {**RIGHT, "198.18.0.3": (2, 1, 0, 1)}, AFTER,
     0),
    ("the request leaving during the scrape not yet counted",
     {**RIGHT, "198.18.0.2": (2, 2, 1, 1)}, DURING, 0),
    ("the request leaving during the scrape counted", RIGHT, DURING, 0),
    ("a request missed", {**RIGHT, "198.18.0.2": (2, 2, 1, 1)}, AFTER, 1),
    ("a damaged reply counted", {**RIGHT, "198.18.0.2": (3, 3, 1, 1)}, AFTER, 1),
    ("a duplicate counted as a reply", {**RIGHT, "198.18.0.2": (3, 3, 0, 1)}, AFTER, 1),
    ("a duplicate missed", {**RIGHT, "198.18.0.2": (3, 2, 0, 1)}, AFTER, 1),
    ("a late reply missed", {**RIGHT, "198.18.0.2": (3, 2, 1, 0)}, AFTER, 1),
    ("a reply in time counted late", {**RIGHT, "198.18.0.2": (3, 2, 1, 2)}, AFTER, 1),
    ("a target's series missing", {"198.18.0.2": RIGHT["198.18.0.2"]}, AFTER, 1),
]


def write_pcap(path, records):
    """A pcap file of nanosecond time stamps holding `records`, (time, frame) pairs."""
    with open(path, "wb") as capture:
        capture.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, 1))
        for time, frame in records:
            nanoseconds = round(time * 1e9)
            capture.write(struct.pack("<IIII", nanoseconds // 10**9, nanoseconds % 10**9,
                                      len(frame), len(frame)) + frame)


def metrics(values):
    lines = ["# TYPE echoprobe_requests_total counter"]
    names = ("requests", "replies", "duplicates", "late_replies")
    for ip, counts in values.items():
        for name, count in zip(names, counts):
            lines.append(f'echoprobe_{name}_total{{ip="{ip}",target="{ip}"}} {count}')
    lines.append('echoprobe_requests_total{ip="198.18.0.9",target="x"}')  # no value: skipped
    return "\n".join(lines) + "\n"


class ExporterCounts(unittest.TestCase):
    def status(self, values, window, received=RECEIVED):
        with tempfile.TemporaryDirectory() as directory:
            out_path, in_path, scrape = (os.path.join(directory, name)
                                         for name in ("out", "in", "metrics"))
            write_pcap(out_path, SENT)
            write_pcap(in_path, received)
            with open(scrape, "w", encoding="utf-8") as text:
                text.write(metrics(values))
            arguments = [PROBE_MAC.hex(), out_path, in_path, scrape, *map(str, window)]
            with contextlib.redirect_stdout(io.StringIO()) as printed:
                try:
                    exporter_counts.main(arguments)
                except SystemExit as end:
                    return end.code, printed.getvalue()
            return 0, printed.getvalue()

    def test_each_scrape_is_judged(self):
        for name, values, window, expected in CASES:
            with self.subTest(name):
                status, printed = self.status(values, window)
                self.assertEqual(status, expected, printed)

    def test_a_reply_damaged_past_every_check_widens_the_bounds_by_one(self):
        # B's second request answered from another address: every check passes.
        received = RECEIVED + [(1.17, ipv4_frame(0, bytes([198, 18, 0, 9]), IPV4_PROBE,
                                                 data=bytes([11]) * 24))]
        for name, values, expected in [
            ("the capture's counts", RIGHT, 0),
            ("taken as a reply", {**RIGHT, "198.18.0.3": (2, 2, 0, 0)}, 0),
            ("taken as a duplicate and late", {**RIGHT, "198.18.0.2": (3, 2, 2, 2)}, 0),
            ("moving a late reply out", {**RIGHT, "198.18.0.2": (3, 2, 1, 0)}, 0),
            ("two replies more", {**RIGHT, "198.18.0.2": (3, 4, 1, 1)}, 1),
            ("a reply fewer", {**RIGHT, "198.18.0.3": (2, 0, 0, 0)}, 1),
        ]:
            with self.subTest(name):
                status, printed = self.status(values, AFTER, received)
                self.assertEqual(status, expected, printed)

    def test_says_what_the_capture_holds(self):
        _, printed = self.status(RIGHT, AFTER)
        self.assertIn("198.18.0.2: captured 3 requests (3 before the scrape), 2 replies,"
                      " 1 duplicates, 1 late (0 too close to call)", printed)
        self.assertIn("198.18.0.3: captured 2 requests (2 before the scrape), 1 replies,"
                      " 0 duplicates, 0 late (1 too close to call)", printed)


if __name__ == "__main__":
    unittest.main()
