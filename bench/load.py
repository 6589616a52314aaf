"""The round trips a probe reports while every CPU is busy and the peer answers after a fixed
delay, against the wire's (section 7 of the report)."""

import os
import re
import subprocess
import time

from common import (ADDRESSES, HELPERS, MILLISECOND_NS, PROBES, Scenario, probe_packets,
                    run_scenario, send_stamp_figures, stamp_summary, wire_round_trips_ms)

RESPONDER_DELAY_MS = 20


# Round-trip times as each probe reports them, in milliseconds.
REPORTED_ROUND_TRIP = {
    "ping": re.compile(r"time=([0-9.]+) ms"),
    "fping": re.compile(r", ([0-9.]+) ms \("),
    "oping": re.compile(r"time=([0-9.]+) ms"),
}


def reported_round_trips(probe, out):
    if probe == "echoprobe":
        rows = [line.split(",") for line in out.splitlines()[1:] if line]
        return [float(row[3].removesuffix("ms")) for row in rows if len(row) == 7]
    return [float(value) for value in REPORTED_ROUND_TRIP[probe].findall(out)]


def load_figures(probe, address, run):
    requests, replies = probe_packets(run, address)
    reported = reported_round_trips(probe, run["stdout"])
    wire = wire_round_trips_ms(requests, replies)
    answered = run["answered"]
    return (send_stamp_figures(requests) if probe == "echoprobe" else {}) | {
        "reported_ms": reported,
        "wire_ms": wire,
        "reported_min_ms": min(reported, default=-1),
        "reported_max_ms": max(reported, default=-1),
        "wire_min_ms": min(wire, default=-1),
        "wire_max_ms": max(wire, default=-1),
        "responder_late_max_ms": max(((sent - request) / MILLISECOND_NS - RESPONDER_DELAY_MS
                                      for request, sent, _ in answered), default=-1),
        "responder_realtime": run["responder_realtime"],
    }


LOAD = Scenario("load", 5, ["--trace", "0", "--responder-delay-ms", str(RESPONDER_DELAY_MS)],
                load_figures)


def start_busy_loops(seconds):
    spin = os.path.join(HELPERS, "bench_spin")
    return [subprocess.Popen([spin, str(seconds)]) for _ in range(os.cpu_count())]


def stop_busy_loops(loops):
    for loop in loops:
        if loop.poll() is None:
            os.kill(loop.pid, 9)
        loop.wait()


def run_load(rounds, log):
    """The load rounds, with a busy loop on every CPU for their whole length."""
    loops = start_busy_loops(seconds=int(rounds * 8 + 20))
    try:
        time.sleep(0.5)
        return run_scenario(LOAD, rounds, log)
    finally:
        stop_busy_loops(loops)


def section(load):
    """Section 7 and its verdict."""
    lines, verdicts = [], []
    lines += [f"#### 7. Round trip under full CPU load, peer answering after {RESPONDER_DELAY_MS} ms",
              "", f"{os.cpu_count()} busy loops (one per CPU) for the whole scenario.", "",
              "| address | probe | reported round trips, ms (min–max over all replies) | "
              "wire round trips, ms | responder late by at most, ms |",
              "|---|---|---|---|---|"]
    for address in ADDRESSES:
        for probe in PROBES:
            cell = load[(probe, address)]
            if not cell:
                lines.append(f"| {address} | {probe} | n/a | n/a | n/a |")
                continue
            lines.append(
                f"| {address} | {probe} | {min(f['reported_min_ms'] for f in cell):.3f}–"
                f"{max(f['reported_max_ms'] for f in cell):.3f} | "
                f"{min(f['wire_min_ms'] for f in cell):.3f}–"
                f"{max(f['wire_max_ms'] for f in cell):.3f} | "
                f"{max(f['responder_late_max_ms'] for f in cell):.3f} |")
    echo_reported = [ms for a in ADDRESSES for f in load[("echoprobe", a)] for ms in f["reported_ms"]]
    lines += ["", "echoprobe under load: " +
              stamp_summary([f for a in ADDRESSES for f in load[("echoprobe", a)]])]
    realtime = all(f["responder_realtime"] for cell in load.values() for f in cell)
    lines += ["", f"echoprobe reported {len(echo_reported)} round trips, distinct values "
              f"{sorted(set(echo_reported))} ms (it writes whole milliseconds). Responder on a "
              f"real-time thread: {'yes' if realtime else 'no'}.", ""]
    # Each reported round trip against the wire's, reply by reply (one a second, in order).
    pairs = [(ms, wire) for a in ADDRESSES for f in load[("echoprobe", a)]
             for ms, wire in zip(f["reported_ms"], f["wire_ms"])]
    on_time = [(ms, wire) for ms, wire in pairs if wire < RESPONDER_DELAY_MS + 1]
    late = [(ms, round(wire, 3)) for ms, wire in pairs if wire >= RESPONDER_DELAY_MS + 1]
    lines += [f"Replies the responder sent on time (wire round trip under "
              f"{RESPONDER_DELAY_MS + 1} ms): {len(on_time)}, reported as {RESPONDER_DELAY_MS} ms: "
              f"{sum(ms == RESPONDER_DELAY_MS for ms, _ in on_time)}. Replies the responder "
              f"itself sent late (reported, wire ms): {late}; each reported as its wire round "
              f"trip cut to whole ms: {all(ms == int(wire) for ms, wire in late)}.", ""]
    met = bool(on_time) and all(ms == RESPONDER_DELAY_MS for ms, _ in on_time) and \
        all(ms == int(wire) for ms, wire in late)
    verdicts.append((f"7. Reported as {RESPONDER_DELAY_MS} ms under full load (as the wire's "
                     "round trip where the responder was late)", met))
    return lines, verdicts
