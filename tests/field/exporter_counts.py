#!/usr/bin/env python3
"""Counts, per target, what the exporter's field test captured, and compares it with the
exporter's counters:

    tests/field/exporter_counts.py PROBE_MAC OUT_PCAP IN_PCAP METRICS SCRAPE_START SCRAPE_END

OUT_PCAP and IN_PCAP are the captures on the exporter's side of the wire (as for
classify.py, whose reading of the frames this takes), METRICS the text of a scrape taken
between the wall-clock times SCRAPE_START and SCRAPE_END (seconds since 1970), once the wire
had been quiet for longer than any reply can take. Per target, by the `ip` label:

  requests  echo requests seen leaving for that address;
  replies   intact replies (every check passes and they echo a request to that address
            unchanged, from that address), the first to each request;
  duplicates  further intact replies to a request already answered;
  late      counted replies captured at or after the time the target's next request left.

A damaged reply is one the Ethernet, IP or ICMP checks show (a flipped bit that the checksum
catches): the exporter counts none of them, whichever reached its raw socket. Prints one line
per target and exits 1 when a counter is off.

Two flipped bits can cancel in the checksum, and no prober can tell such a reply from an
intact one: it may count it as the reply to its request (or to another, if the flips hit the
sequence), making the intact reply a duplicate, or as a duplicate, or not at all. So each of
a family's replies damaged past every check may add one to a target's replies, one to its
duplicates, and move one of its replies in or out of the late ones; the bounds widen by their
number, for every target of the family (the capture cannot say which target took it).

The exporter's requests are counted when its prober reports them, so a request that left
during the scrape may or may not be in it: the requests of each target must lie between those
captured before SCRAPE_START - MARGIN and those captured by SCRAPE_END + MARGIN. A reply is
late by the kernel's time stamp of its arrival (the one the capture shows) against the
prober's clock reading just before it sent the next request, which the capture's time stamp of
that request follows by the time the send takes. So every reply the capture calls late is
late to the exporter too, and the exporter may call late, besides, a reply captured in the
MARGIN before the next request: its late count may exceed the capture's by at most the number
of those replies, and never fall short of it.
"""

import os
import re
import socket
import sys
from bisect import bisect_left, bisect_right
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import classify  # noqa: E402

MARGIN = 0.002  # seconds
COUNTERS = ("requests", "replies", "duplicates", "late")
METRIC_NAMES = {
    "echoprobe_requests_total": "requests",
    "echoprobe_replies_total": "replies",
    "echoprobe_duplicates_total": "duplicates",
    "echoprobe_late_replies_total": "late",
}
SERIES = re.compile(r'^(\w+)\{([^}]*)\} (\S+)$')
IP_LABEL = re.compile(r'(?:^|,)ip="([^"]*)"')


def address_text(family, address):
    return socket.inet_ntop(socket.AF_INET if family == 4 else socket.AF_INET6, address)


def capture_counts(probe_mac, out_path, in_path):
    """Per target address: the capture's counts, the times its requests left, and how many of
    its replies came in the MARGIN before the next request, too close to call late or not.
    Also the number of replies damaged past every check."""
    counts = defaultdict(Counter)
    ambiguous = Counter()
    sent_at = defaultdict(list)  # address -> times its requests left, in order
    which = {}  # (family, echoed part) -> (address, index among that address's requests)
    sent = {4: {}, 6: {}}
    for time, family, echoed, destination in classify.requests(out_path):
        address = address_text(family, destination)
        which[family, echoed] = address, len(sent_at[address])
        sent_at[address].append(time)
        sent[family][echoed] = destination
    answered = set()
    undetectable = Counter()  # family -> replies damaged past every check
    for time, family, kind, echoed in classify.replies(probe_mac, sent, in_path):
        if kind == "undetectable":
            undetectable[family] += 1
        if kind != "intact":
            continue
        address, index = which[family, echoed]
        if (family, echoed) in answered:
            counts[address]["duplicates"] += 1
            continue
        answered.add((family, echoed))
        counts[address]["replies"] += 1
        times = sent_at[address]
        if index + 1 < len(times):
            if time >= times[index + 1]:
                counts[address]["late"] += 1
            elif time >= times[index + 1] - MARGIN:
                ambiguous[address] += 1
    return counts, sent_at, ambiguous, undetectable


def scraped(path):
    """The four counters of each `ip` label in the scrape at `path`."""
    values = defaultdict(dict)
    with open(path, encoding="utf-8") as text:
        for line in text:
            match = SERIES.match(line.strip())
            if not match or match.group(1) not in METRIC_NAMES:
                continue
            ip = IP_LABEL.search(match.group(2))
            if ip:
                values[ip.group(1)][METRIC_NAMES[match.group(1)]] = float(match.group(3))
    return values


def main(arguments):
    if len(arguments) != 6:
        sys.exit("usage: exporter_counts.py PROBE_MAC OUT_PCAP IN_PCAP METRICS START END")
    probe_mac = bytes.fromhex(arguments[0].replace(":", ""))
    start, end = float(arguments[4]), float(arguments[5])
    counts, sent_at, ambiguous, undetectable = capture_counts(probe_mac, *arguments[1:3])
    exported = scraped(arguments[3])
    faults = []
    if not sent_at:
        faults.append("the capture holds no request")
    for address in sorted(set(sent_at) | set(exported)):
        mine, theirs = counts[address], exported.get(address, {})
        spare = undetectable[6 if ":" in address else 4]
        times = sent_at.get(address, [])
        low = bisect_left(times, start - MARGIN)
        high = bisect_right(times, end + MARGIN)
        print(f"{address}: captured {high} requests ({low} before the scrape),"
              f" {mine['replies']} replies, {mine['duplicates']} duplicates,"
              f" {mine['late']} late ({ambiguous[address]} too close to call); exported "
              + ", ".join(f"{theirs.get(name, '-')} {name}" for name in COUNTERS))
        missing = [name for name in COUNTERS if name not in theirs]
        if missing:
            faults.append(f"{address}: the scrape has no {', '.join(missing)}")
            continue
        if not low <= theirs["requests"] <= high:
            faults.append(f"{address}: {theirs['requests']:.0f} requests, not in [{low}, {high}]")
        for name in ("replies", "duplicates"):
            if not mine[name] <= theirs[name] <= mine[name] + spare:
                faults.append(f"{address}: {theirs[name]:.0f} {name}, captured {mine[name]}"
                              f" ({spare} damaged past every check)")
        if not (mine["late"] - spare <= theirs["late"]
                <= mine["late"] + ambiguous[address] + spare):
            faults.append(f"{address}: {theirs['late']:.0f} late, captured {mine['late']}"
                          f" ({ambiguous[address]} too close to call,"
                          f" {spare} damaged past every check)")
    for family in (4, 6):
        if undetectable[family]:
            print(f"IPv{family}: {undetectable[family]} replies damaged past every check")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
