#!/usr/bin/python3
"""Wall time and peak memory of echoprobe-plot over a long run fed through a pipe.

    python3 bench/plot_scale.py [--rows 10000000] [--form csv|json] [--sizes]

Writes the probe's rows, one a second from 2026-01-01, to echoprobe-plot's standard input as
they are made (nothing is held in a file or in memory), with what a long run holds: a
congested hour a day, late replies, lost replies and an outage of minutes a day. Reports the
plot's wall time, its CPU time (the rows are made in this process, beside it) and the peak
resident memory of the plot's process. With --sizes it runs 10^5, 10^6 and then --rows, so
that time per row and memory can be compared across sizes: time grows with the rows, memory
with the span only.

Needs /usr/bin/python3 with python3-matplotlib. Not part of the test suite.
"""

import argparse
import datetime
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLOT = os.path.join(ROOT, "contrib/plot/echoprobe-plot")
START = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
BLOCK = 3600  # rows made at a time


def round_trip(second):
    """A round trip in ms, or None for a lost reply: mostly 12-14 ms, a congested hour a day."""
    of_day = second % 86400
    if 3600 <= of_day < 3900:  # five minutes without replies
        return None
    if second % 397 == 0:
        return None
    if second % 1009 == 0:
        return 1000 + second % 500  # a late reply
    if 7200 <= of_day < 10800:
        return 80 + (second * 7) % 71
    return 12 + second % 3


def csv_line(stamp, count, trip):
    return f"{stamp},{count},1%,{trip}ms,1500ms,13ms,4ms\n"


def json_line(stamp, count, trip):
    return (f'{{"avg":13,"bad_pct":0.5,"last":{trip},"max":1500,"n":{count},"stddev":4,'
            f'"ts":"{stamp}"}}\n')


def rows(total, form):
    """The run's lines in blocks of text."""
    line = csv_line if form == "csv" else json_line
    yield "ts,n,ok_pct,last,max,avg,stddev\n" if form == "csv" else ""
    count = 0
    second = 0
    base = int(START.timestamp())
    while count < total:
        block = []
        for offset in range(second, second + BLOCK):
            trip = round_trip(offset)
            if trip is None:
                continue
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base + offset))
            count += 1
            block.append(line(stamp, count, trip))
            if count == total:
                break
        second += BLOCK
        yield "".join(block)


def measure(total, form):
    """(wall seconds, CPU seconds, peak RSS in MiB, status) of one plot over `total` rows."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryDirectory() as directory:
        output = os.path.join(directory, "plot.png")
        began = time.monotonic()
        plot = subprocess.Popen(["/usr/bin/python3", PLOT, "-", "-o", output],
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for block in rows(total, form):
                plot.stdin.write(block.encode())
            plot.stdin.close()
        except BrokenPipeError:
            pass
        errors = plot.stderr.read().decode(errors="replace").strip()
        status = plot.wait()
        wall = time.monotonic() - began
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    if errors:
        print(f"  plot said: {errors}", file=sys.stderr)
    cpu = usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime
    # ru_maxrss is the largest of the children waited for so far: sizes run smallest first.
    return wall, cpu, usage.ru_maxrss / 1024, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--form", choices=("csv", "json"), default="csv")
    parser.add_argument("--sizes", action="store_true", help="also 10^5 and 10^6 rows first")
    options = parser.parse_args()
    sizes = [size for size in (100_000, 1_000_000) if options.sizes and size < options.rows]
    failed = False
    for size in sizes + [options.rows]:
        wall, cpu, peak, status = measure(size, options.form)
        days = size / 86400
        print(f"{size:>10} {options.form} rows (~{days:.1f} days): {wall:6.1f} s wall, "
              f"{cpu:6.1f} s CPU ({cpu / size * 1e6:.2f} us per row), peak RSS {peak:.0f} MiB, "
              f"status {status}")
        failed |= status != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
