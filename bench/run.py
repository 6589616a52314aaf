#!/usr/bin/env python3
"""Measures echoprobe side by side with ping, fping and oping, and writes bench/RESULTS.md.

    sudo python3 bench/run.py [--rounds N] [--skip-core] [--no-write] [--report-only]
                              [--calls-only] [--steady-only [--repetitions N] [--baseline PATH]]
                              [--start-up-only [--baseline PATH]]

Needs root (raw sockets, network namespaces), the peers (iputils-ping, fping, oping), strace,
CMake, Ninja and Google Benchmark: `sudo tools/install-deps --bench` installs them. It builds a release tree with the
helpers in build/bench, then re-runs itself in a private network namespace (loopback only)
in which every single measurement takes a namespace of its own again (bench_measure, or
unshare for the traced runs that count system calls), so that the configurations of one round
run side by side without seeing each other's packets. Nothing leaves the machine. Every
helper stops by itself; the busy loops are also ended by PID.
"""

import argparse
import collections
import concurrent.futures
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "bench")
# The same sources with the C++ runtime loaded from libstdc++.so (ECHOPROBE_STATIC_RUNTIME=OFF):
# not what ships, only to show what loading the runtime at every start costs.
VARIANT_BUILD = os.path.join(REPO, "build", "bench-dynamic")
VARIANT_OPTION = "-DECHOPROBE_STATIC_RUNTIME=OFF"
HELPERS = os.path.join(BUILD, "bench")
RESULTS = os.path.join(REPO, "bench", "RESULTS.md")
RAW_OUTPUT = os.path.join(BUILD, "results.json")
COMMAND = "sudo python3 bench/run.py"

ADDRESSES = ["127.0.0.1", "::1"]
PROBES = ["echoprobe", "ping", "fping", "oping"]
PEERS = PROBES[1:]
VARIANT = "echoprobe-dynamic"
# Another build of echoprobe (--baseline PATH), run beside it in the start-up rounds only, so
# that a change is judged against its predecessor under the same load.
BASELINE = "echoprobe-baseline"
BASELINE_PATH = None
# A minimal timerfd-paced sender (bench/pacer.cc), run beside the probes in the spacing rounds
# to show how late the machine wakes any 1 s loop at that moment.
PACER = "pacer"
# Cells of one round start this far apart, so that their starts and ticks do not coincide.
STAGGER_S = 0.125
FLOOD_RATE = 30000
FLOOD_SECONDS = 10
FLOOD_LAUNCH_AFTER_MS = 500
RESPONDER_DELAY_MS = 20
CORE_REPETITIONS = 3
# System calls per request cycle: a run of CALLS_REPLIES[1] replies minus one of
# CALLS_REPLIES[0], under strace, divided by the difference.
CALLS_PROBES = ["echoprobe", "ping"]
CALLS_ADDRESS = "127.0.0.1"
CALLS_REPLIES = (1, 21)
CALLS_REPETITIONS = 3
# The traced runs start this far apart, so that no two wait for the same moment.
CALLS_STAGGER_S = 0.137
CALLS_TARGET = 4
# Steady state: CPU of a run of STEADY_REPLIES[1] replies minus one of STEADY_REPLIES[0],
# untraced, each probe and address STEADY_REPETITIONS times, every run side by side. On a
# virtual machine one run's figure moves by half from run to run, with the CPU a probe lands
# on and what else that CPU's host core runs: the median of a few would be a draw, of fifteen
# it is the probe's.
STEADY_PROBES = ["echoprobe", "ping"]
STEADY_REPLIES = (1, 61)
STEADY_REPETITIONS = 15
STEADY_STAGGER_S = 0.041
SECOND_NS = 1_000_000_000
MILLISECOND_NS = 1_000_000

BEGIN_MARK = "<!-- figures: written by bench/run.py -->"
END_MARK = "<!-- end of figures -->"


def probe_command(probe, address, replies):
    """The command line for `replies` replies at a 1 s interval, from each tool's --help."""
    if probe == "echoprobe":
        return [os.path.join(BUILD, "echoprobe"), "-d", address, "-c", str(replies)]
    if probe == PACER:
        return [os.path.join(HELPERS, "bench_pacer"), address, str(replies)]
    if probe == VARIANT:
        return [os.path.join(VARIANT_BUILD, "echoprobe"), "-d", address, "-c", str(replies)]
    if probe == BASELINE:
        return [BASELINE_PATH, "-d", address, "-c", str(replies)]
    if probe == "ping":
        # -n: no name lookups for the replies' sources; -i 1 is the default, stated anyway.
        return [shutil.which("ping"), "-n", "-c", str(replies), "-i", "1", address]
    if probe == "fping":
        return [shutil.which("fping"), "-c", str(replies), "-p", "1000", address]
    if probe == "oping":
        return [shutil.which("oping"), "-c", str(replies), "-i", "1", address]
    raise ValueError(probe)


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


def echoprobe_rows(out):
    """(n, ok_pct, last) of every CSV row echoprobe wrote."""
    rows = []
    for line in out.splitlines()[1:]:
        fields = line.split(",")
        if len(fields) == 7:
            rows.append((int(fields[1]), fields[2], int(fields[3].removesuffix("ms"))))
    return rows


def build():
    # Warnings are the test suite's business; a benchmark run should not stop at one.
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DECHOPROBE_TESTS=OFF", "-DECHOPROBE_BENCH=ON", "-DECHOPROBE_WERROR=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "-S", REPO, "-B", VARIANT_BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DECHOPROBE_TESTS=OFF", "-DECHOPROBE_WERROR=OFF",
                    VARIANT_OPTION],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", VARIANT_BUILD, "--target", "echoprobe"], check=True,
                   stdout=subprocess.DEVNULL)


def run_cells(cells, extra, replies, timeout_s):
    """Runs every (probe, address) cell once, side by side, each in its own namespace."""
    started = []
    for probe, address in cells:
        argv = [os.path.join(HELPERS, "bench_measure"), "--address", address, *extra,
                "--timeout-seconds", str(timeout_s), "--", *probe_command(probe, address, replies)]
        started.append((probe, address, subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)))
        time.sleep(STAGGER_S)
    results = []
    for probe, address, process in started:
        out, _ = process.communicate(timeout=timeout_s + 30)
        if process.returncode != 0:
            raise RuntimeError(f"bench_measure failed for {probe} {address}")
        results.append((probe, address, json.loads(out)))
    return results


def probe_packets(run, address):
    """The probe's requests and the replies to them, as the listener saw them."""
    request_type, reply_type = (8, 0) if ":" not in address else (128, 129)
    requests = [seen for seen in run["seen"] if seen[1] == request_type]
    identifiers = {seen[2] for seen in requests}
    replies = [seen for seen in run["seen"] if seen[1] == reply_type and seen[2] in identifiers]
    return requests, replies


def wire_round_trips_ms(requests, replies):
    sent = {}
    for time_ns, _, identifier, sequence, _ in requests:
        sent.setdefault((identifier, sequence), time_ns)
    trips = []
    for time_ns, _, identifier, sequence, _ in replies:
        if (identifier, sequence) in sent:
            trips.append((time_ns - sent.pop((identifier, sequence))) / MILLISECOND_NS)
    return trips


def send_stamp_figures(requests):
    """For senders that carry their send time in the first data bytes (echoprobe, the pacer):
    how late each request's send time was read against the 1 s schedule (the loop woke late),
    and how long after that the request reached the wire."""
    # The schedule is not on the wire: take the least late request of the run as on time.
    offsets = [seen[4] - k * SECOND_NS for k, seen in enumerate(requests)]
    return {
        "stamp_late_ms": [(offset - min(offsets)) / MILLISECOND_NS for offset in offsets],
        "stamp_to_wire_ms": [(seen[0] - seen[4]) / MILLISECOND_NS for seen in requests],
    }


def check_run(probe, address, run, replies):
    problems = []
    if run["timed_out"] or run["exit_status"] != 0:
        problems.append(f"{probe} {address}: exit status {run['exit_status']}, "
                        f"signal {run['signal']}, stderr {run['stderr'][:200]!r}")
    requests, answers = probe_packets(run, address)
    if len(answers) < replies:
        problems.append(f"{probe} {address}: {len(answers)} replies on the wire, {replies} wanted")
    return problems


def plain_figures(probe, address, run):
    requests, replies = probe_packets(run, address)
    return {
        "cpu_ms": (run["user_ns"] + run["system_ns"]) / MILLISECOND_NS,
        "vm_hwm_kib": run["vm_hwm_kib"],
        "max_rss_kib": run["max_rss_kib"],
        "exec_to_first_request_ms": (requests[0][0] - run["exec_time"]) / MILLISECOND_NS,
        "last_reply_to_exit_ms": (run["exit_time"] - replies[-1][0]) / MILLISECOND_NS,
        "sleeps": run["voluntary_switches"],
    }


def spacing_figures(probe, address, run):
    requests, _ = probe_packets(run, address)
    times = [seen[0] for seen in requests]
    intervals = [later - earlier for earlier, later in zip(times, times[1:])]
    return {
        "requests": len(times),
        "worst_interval_deviation_ms":
            max(abs(interval - SECOND_NS) for interval in intervals) / MILLISECOND_NS,
        "drift_ms": (times[-1] - times[0] - (len(times) - 1) * SECOND_NS) / MILLISECOND_NS,
        "deviations_ms": [(interval - SECOND_NS) / MILLISECOND_NS for interval in intervals],
    } | (send_stamp_figures(requests) if probe in ("echoprobe", PACER) else {})


def flood_figures(probe, address, run):
    requests, replies = probe_packets(run, address)
    figures = {
        "cpu_ms": (run["user_ns"] + run["system_ns"]) / MILLISECOND_NS,
        "flood_sent": run["flood_sent"],
        "flood_rate": run["flood_sent"] / (run["flood_ns"] / SECOND_NS),
        "flood_collisions": run["flood_collisions"],
        "wire_round_trip_max_ms": max(wire_round_trips_ms(requests, replies), default=-1),
    }
    if probe == "echoprobe":
        rows = echoprobe_rows(run["stdout"])
        wire = wire_round_trips_ms(requests, replies)
        # Plausible: replies 1 to 5 counted once each, nothing lost, and every reported round
        # trip the wire round trip cut to whole milliseconds (loopback: 0 ms).
        figures["plausible"] = (
            [row[0] for row in rows] == list(range(1, 6)) and
            all(row[1] == "0%" for row in rows) and
            len(wire) == len(rows) and
            all(row[2] == int(trip) for row, trip in zip(rows, wire)))
        figures["reported_ms"] = [row[2] for row in rows]
    return figures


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


SCENARIOS = {
    # name: (replies, bench_measure options, figures from one run)
    # Untraced: CPU, start-up and exit. Traced (held at exit): peak memory, since a tracer can
    # add to a probe's CPU time.
    "plain": (5, ["--trace", "0"], plain_figures),
    "memory": (5, [], plain_figures),
    "spacing": (10, ["--trace", "0"], spacing_figures),
    "flood": (5, ["--trace", "0", "--flood-rate", str(FLOOD_RATE), "--flood-seconds",
                  str(FLOOD_SECONDS), "--launch-after-ms", str(FLOOD_LAUNCH_AFTER_MS)],
              flood_figures),
    "load": (5, ["--trace", "0", "--responder-delay-ms", str(RESPONDER_DELAY_MS)], load_figures),
}


def run_scenario(name, rounds, log, probes=PROBES):
    replies, extra, figures_of = SCENARIOS[name]
    cells = [(probe, address) for address in ADDRESSES for probe in probes]
    collected = {cell: [] for cell in cells}
    problems = []
    for round_index in range(rounds):
        # Rotate the starting order, so that no probe always starts first or last.
        shift = round_index % len(cells)
        order = cells[shift:] + cells[:shift]
        started = time.monotonic()
        for probe, address, run in run_cells(order, extra, replies, timeout_s=40):
            found = check_run(probe, address, run, replies)
            problems += found
            if not found:
                collected[(probe, address)].append(figures_of(probe, address, run))
        log(f"  {name} round {round_index + 1}/{rounds}: {time.monotonic() - started:.1f} s")
    return collected, problems


def run_floor(rounds):
    """What starting /bin/true costs, measured the same way (untraced, then traced for VmHWM)."""
    def once(trace):
        out = subprocess.run([os.path.join(HELPERS, "bench_measure"), "--address", "127.0.0.1",
                              "--trace", trace, "--", shutil.which("true")],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)
    figures = []
    for _ in range(rounds):
        untraced, traced = once("0"), once("1")
        figures.append({
            "cpu_ms": (untraced["user_ns"] + untraced["system_ns"]) / MILLISECOND_NS,
            "vm_hwm_kib": traced["vm_hwm_kib"],
            "exec_to_exit_ms": (untraced["exit_time"] - untraced["exec_time"]) / MILLISECOND_NS})
    return figures


# A line of `strace -f` output that starts a call: "PID name(" (a call another thread cut
# into is continued on a "<... name resumed>" line, which is not counted again).
STRACE_CALL = re.compile(r"^(?:\d+ +)?([a-z_][a-z0-9_]*)\(")


def traced_calls(probe, replies, repetition):
    """The system calls of one run under strace (every thread), by name, in a network namespace
    of its own so that no other probe's replies reach it."""
    trace = os.path.join(BUILD, f"calls-{probe}-{replies}-{repetition}.txt")
    command = ["strace", "-f", "-qq", "-o", trace, *probe_command(probe, CALLS_ADDRESS, replies)]
    subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                    *command], check=True, stdout=subprocess.DEVNULL, timeout=replies + 30)
    calls = collections.Counter()
    with open(trace) as file:
        for line in file:
            found = STRACE_CALL.match(line)
            if found:
                calls[found.group(1)] += 1
    return calls


def run_call_counts():
    """Calls per request cycle of each probe, CALLS_REPETITIONS times: every run at once, side
    by side, started a little apart. Each probe's figures are those of its median
    repetition, with the range of all of them."""
    runs = [(probe, replies, repetition) for repetition in range(CALLS_REPETITIONS)
            for probe in CALLS_PROBES for replies in CALLS_REPLIES]

    def staggered(index_run):
        index, run = index_run
        time.sleep(index * CALLS_STAGGER_S)
        return traced_calls(*run)

    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        counted = dict(zip(runs, pool.map(staggered, enumerate(runs))))
    cycles = CALLS_REPLIES[1] - CALLS_REPLIES[0]
    figures = {}
    for probe in CALLS_PROBES:
        repetitions = []
        for repetition in range(CALLS_REPETITIONS):
            short = counted[(probe, CALLS_REPLIES[0], repetition)]
            long = counted[(probe, CALLS_REPLIES[1], repetition)]
            per_name = {name: (long[name] - short[name]) / cycles for name in long | short
                        if long[name] != short[name]}
            repetitions.append({
                "short": sum(short.values()), "long": sum(long.values()),
                "per_cycle": (sum(long.values()) - sum(short.values())) / cycles,
                "per_name": dict(sorted(per_name.items(), key=lambda kv: -kv[1]))})
        per_cycle = sorted(r["per_cycle"] for r in repetitions)
        median = next(r for r in repetitions if r["per_cycle"] == statistics.median_low(per_cycle))
        figures[probe] = median | {"per_cycle_all": per_cycle}
    return figures


def calls_section(calls):
    """The table of calls per cycle, and whether echoprobe meets its target."""
    short, long = CALLS_REPLIES
    lines = ["#### 9. System calls per request cycle", "",
             f"`strace -f -qq -o FILE` of a {long}-reply and a {short}-reply run against "
             f"{CALLS_ADDRESS}, each in a network namespace of its own; calls per cycle are "
             f"the difference ÷ {long - short}. The median of {CALLS_REPETITIONS} repetitions, "
             "run side by side, with the range of all.", "",
             f"| probe | calls, {short}-reply run | calls, {long}-reply run | per cycle | "
             "per cycle, every repetition |", "|---|---|---|---|---|"]
    for probe in CALLS_PROBES:
        figures = calls[probe]
        every = figures.get("per_cycle_all", [figures["per_cycle"]])
        lines.append(f"| {probe} | {figures['short']} | {figures['long']} | "
                     f"{figures['per_cycle']:.2f} | "
                     f"{', '.join(f'{value:.2f}' for value in every)} |")
    lines.append("")
    for probe in CALLS_PROBES:
        lines.append(f"{probe}, per cycle: " + ", ".join(
            f"{name} {count:g}" for name, count in calls[probe]["per_name"].items()) + ".")
        lines.append("")
    met = calls["echoprobe"]["per_cycle"] <= CALLS_TARGET
    return lines, (f"9. Calls per cycle ≤ {CALLS_TARGET}", met)


def run_steady(probes=STEADY_PROBES, repetitions=STEADY_REPETITIONS):
    """CPU per STEADY_REPLIES[1] - STEADY_REPLIES[0] replies in steady state, start-up and
    exit left out: for each probe and address the difference of a long and a short run's
    CPU (user + system, from wait4), in every repetition; all runs go side by side, each in
    a network namespace of its own."""
    runs = [(probe, address, replies, repetition) for repetition in range(repetitions)
            for address in ADDRESSES for probe in probes for replies in STEADY_REPLIES]
    timeout_s = STEADY_REPLIES[1] + 30
    started = []
    for probe, address, replies, repetition in runs:
        argv = [os.path.join(HELPERS, "bench_measure"), "--address", address,
                "--timeout-seconds", str(timeout_s), "--",
                *probe_command(probe, address, replies)]
        started.append(((probe, address, replies, repetition),
                        subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)))
        time.sleep(STEADY_STAGGER_S)
    cpu = {}
    for key, process in started:
        out, _ = process.communicate(timeout=timeout_s + 30)
        if process.returncode != 0:
            raise RuntimeError(f"bench_measure failed for {key}")
        run = json.loads(out)
        cpu[key] = (run["user_ns"] + run["system_ns"]) / MILLISECOND_NS
    short, long = STEADY_REPLIES
    return {f"{probe} {address}": [cpu[(probe, address, long, r)] - cpu[(probe, address, short, r)]
                                   for r in range(repetitions)]
            for probe in probes for address in ADDRESSES}


def steady_section(steady, probes=STEADY_PROBES):
    """The table of steady-state CPU, and whether echoprobe meets its target."""
    short, long = STEADY_REPLIES
    others = probes[1:]
    lines = [f"#### 10. CPU per {long - short} replies in steady state", "",
             f"CPU (user + system, from wait4) of a {long}-reply run less that of a "
             f"{short}-reply run, untraced, {len(next(iter(steady.values())))} repetitions; every run side by "
             "side, each in a network namespace of its own.", "",
             "| address | " + " | ".join(probes) + " | " +
             " | ".join(f"echoprobe ÷ {other}" for other in others) + " |",
             "|---" * (1 + len(probes) + len(others)) + "|"]
    met = True
    for address in ADDRESSES:
        row = {probe: median_range(steady[f"{probe} {address}"]) for probe in probes}
        met = met and row["echoprobe"][0] <= row["ping"][0]
        lines.append(f"| {address} | " + " | ".join(show(row[p], 2) for p in probes) + " | " +
                     " | ".join(ratio(row["echoprobe"], row[other]) for other in others) + " |")
    lines += ["", "Median [min–max] over the repetitions, in ms of CPU.", ""]
    return lines, (f"10. Steady-state CPU per {long - short} replies ≤ 1.0× ping", met)


def start_busy_loops(seconds):
    spin = os.path.join(HELPERS, "bench_spin")
    return [subprocess.Popen([spin, str(seconds)]) for _ in range(os.cpu_count())]


def stop_busy_loops(loops):
    for loop in loops:
        if loop.poll() is None:
            os.kill(loop.pid, 9)
        loop.wait()


def run_session_core():
    """The session core benchmark, 3 repetitions of each size; the median of each is kept."""
    out = os.path.join(BUILD, "session_core.json")
    subprocess.run([os.path.join(HELPERS, "bench_session_core"), "--benchmark_format=console",
                    f"--benchmark_out={out}", "--benchmark_out_format=json",
                    f"--benchmark_repetitions={CORE_REPETITIONS}",
                    "--benchmark_report_aggregates_only=true"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as file:
        report = json.load(file)
    rows = []
    for benchmark in report["benchmarks"]:
        if benchmark.get("aggregate_name") != "median":
            continue
        name = benchmark["run_name"]
        rows.append({
            "requests": int(re.search(r"requests:(\d+)", name).group(1)),
            "ip": int(re.search(r"ip:(\d+)", name).group(1)),
            "ns_per_message": benchmark["ns_per_message"] * 1e9,
            "heap_per_65536": benchmark["heap_per_65536"],
            "tracked_uuids": benchmark["tracked_uuids"],
            "messages": benchmark["messages"],
        })
    return rows, report.get("context", {})


# ---- summaries -------------------------------------------------------------------------------


def median_range(values):
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def show(summary, digits):
    if summary is None:
        return "n/a"
    median, low, high = summary
    return f"{median:.{digits}f} [{low:.{digits}f}–{high:.{digits}f}]"


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator[0] == 0:
        return "n/a"
    return f"{numerator[0] / denominator[0]:.2f}×"


def metric_table(collected, metric, unit, digits, title):
    lines = [f"#### {title}", "",
             "| address | " + " | ".join(PROBES) + " | " +
             " | ".join(f"echoprobe ÷ {peer}" for peer in PEERS) + " |",
             "|---" * (1 + len(PROBES) + len(PEERS)) + "|"]
    summaries = {}
    for address in ADDRESSES:
        row = {probe: median_range([f[metric] for f in collected[(probe, address)]])
               for probe in PROBES}
        summaries[address] = row
        cells = [show(row[probe], digits) for probe in PROBES]
        ratios = [ratio(row["echoprobe"], row[peer]) for peer in PEERS]
        lines.append(f"| {address} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    lines += ["", f"Median [min–max] over the rounds, in {unit}.", ""]
    return lines, summaries


def verdict(met):
    return "**met**" if met else "**missed**"


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    versions = []
    for tool, flag in (("ping", "-V"), ("fping", "-v")):
        try:
            text = subprocess.run([tool, flag], capture_output=True, text=True).stdout
            versions.append(text.splitlines()[0].strip())
        except (OSError, IndexError):
            pass
    oping = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "oping"],
                           capture_output=True, text=True).stdout
    versions.append(f"oping {oping}")
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "peers": "; ".join(versions)}


def stamp_summary(runs):
    """How late a sender read the send times it carries, and how long its requests then took to
    reach the wire."""
    late = [value for f in runs for value in f["stamp_late_ms"]]
    to_wire = [value for f in runs for value in f["stamp_to_wire_ms"]]
    if not late:
        return ""
    return (f"The send time it carries was read at most {max(late):.3f} ms later against its "
            f"1 s schedule than for the least late request of its run (median "
            f"{statistics.median(late):.3f} ms), and the request reached the "
            f"wire at most {max(to_wire):.3f} ms after that (median "
            f"{statistics.median(to_wire):.3f} ms).")


def start_up_table(plain, memory, floor):
    """echoprobe beside the same sources with a shared C++ runtime, and /bin/true."""
    lines = ["#### Where echoprobe's start-up cost goes", "",
             f"`{VARIANT}` is the same sources built with `{VARIANT_OPTION}`, which loads "
             "the C++ runtime from libstdc++.so (not the shipped build, only for comparison); "
             "`/bin/true` is what any exec costs under this harness (its last column is exec "
             "to exit).", "",
             f"| address | figure | echoprobe | {VARIANT} | best peer | /bin/true |",
             "|---|---|---|---|---|---|"]
    figures = [("cpu_ms", "CPU, ms", 2, "cpu_ms", plain),
               ("vm_hwm_kib", "VmHWM, KiB", 0, "vm_hwm_kib", memory),
               ("exec_to_first_request_ms", "exec to first request, ms", 3, "exec_to_exit_ms",
                plain)]
    for address in ADDRESSES:
        for metric, label, digits, floor_metric, source in figures:
            row = {probe: median_range([f[metric] for f in source[(probe, address)]])
                   for probe in PROBES + [VARIANT]}
            known = [peer for peer in PEERS if row[peer] is not None]
            best = min(known, key=lambda peer: row[peer][0]) if known else None
            best_text = f"{show(row[best], digits)} ({best})" if best else "n/a"
            lines.append(f"| {address} | {label} | {show(row['echoprobe'], digits)} | "
                         f"{show(row[VARIANT], digits)} | {best_text} | "
                         f"{show(median_range([f[floor_metric] for f in floor]), digits)} |")
    return lines + [""]


def report(results, floor, rounds, core, core_context, call_counts, problems, took_s, load,
           info, date, steady=None):
    head = [BEGIN_MARK, "",
             f"Run of {date} UTC, "
             f"{rounds} rounds, {took_s / 60:.1f} minutes, with `{COMMAND}`.", "",
             f"- Machine: {info['nproc']} CPUs ({info['cpu']}), Linux {info['kernel']}; load "
             f"average (1 min) {load[0]:.1f} at the start, {load[1]:.1f} at the end.",
             f"- Peers: {info['peers']}.",
             "- Commands (5 replies; 10 for the spacing): " +
             "; ".join(f"`{' '.join(os.path.basename(part) if i == 0 else part for i, part in enumerate(probe_command(p, 'ADDRESS', 5)))}`"
                       for p in PROBES) + ".", ""]
    lines, verdicts = [], []

    plain = results["plain"]
    table, cpu = metric_table(plain, "cpu_ms", "ms of CPU (user + system, from wait4)", 2,
                              "1. CPU of a 5-reply run")
    lines += table
    met = all(cpu[a]["echoprobe"][0] <= 0.9 * cpu[a]["ping"][0] and
              cpu[a]["echoprobe"][0] <= min(cpu[a][p][0] for p in PEERS) for a in ADDRESSES)
    verdicts.append(("1. CPU ≤ 0.9× ping and ≤ the best peer", met))

    memory = results["memory"]
    table, hwm = metric_table(memory, "vm_hwm_kib", "KiB (VmHWM at exit)", 0,
                              "2. Peak resident memory of that run")
    lines += table
    met = all(hwm[a]["echoprobe"][0] <= min(hwm[a][p][0] for p in PEERS) for a in ADDRESSES)
    verdicts.append(("2. Peak RSS ≤ the best peer", met))

    spacing = results["spacing"]
    table, worst = metric_table(spacing, "worst_interval_deviation_ms", "ms", 3,
                                "3a. Worst single interval's deviation from 1 s (10 requests)")
    lines += table
    table, drift = metric_table(spacing, "drift_ms", "ms (last − first − 9 s)", 3,
                                "3b. Cumulative drift over 10 requests")
    lines += table
    met = all(worst[a]["echoprobe"][2] <= 0.2 and
              max(abs(drift[a]["echoprobe"][1]), abs(drift[a]["echoprobe"][2])) <= 0.3
              for a in ADDRESSES)
    for address in ADDRESSES:
        runs = spacing[("echoprobe", address)]
        deviations = [d for f in runs for d in f["deviations_ms"]]
        lines.append(
            f"echoprobe, {address}: rounds whose worst interval is within 0.2 ms: "
            f"{sum(f['worst_interval_deviation_ms'] <= 0.2 for f in runs)} of {len(runs)}; "
            f"intervals within 0.2 ms: {sum(abs(d) <= 0.2 for d in deviations)} of "
            f"{len(deviations)}; the others (ms): "
            f"{[round(d, 3) for d in deviations if abs(d) > 0.2]}. " + stamp_summary(runs))
        lines.append("")
        pacer = spacing.get((PACER, address), [])
        if pacer:
            worst_pacer = median_range([f["worst_interval_deviation_ms"] for f in pacer])
            lines.append(
                f"Reference, {address}: a minimal timerfd loop (`bench_pacer`) in the same rounds "
                f"had a worst interval of {show(worst_pacer, 3)} ms, within 0.2 ms in "
                f"{sum(f['worst_interval_deviation_ms'] <= 0.2 for f in pacer)} of {len(pacer)} "
                "rounds. " + stamp_summary(pacer))
            lines.append("")
    verdicts.append(("3. Worst interval within 0.2 ms, drift ≤ 0.3 ms (every round)", met))

    table, exits = metric_table(plain, "last_reply_to_exit_ms", "ms", 3,
                                "4a. Last reply on the wire to process exit (reaped by its parent)")
    lines += table
    met = all(exits[a]["echoprobe"][0] <= 0.5 for a in ADDRESSES)
    verdicts.append(("4a. Last reply to exit (reaped) ≤ 0.5 ms (median)", met))
    table, calls = metric_table(memory, "last_reply_to_exit_ms", "ms", 3,
                                "4b. Last reply on the wire to the probe's exit call "
                                "(traced runs, held at PTRACE_EVENT_EXIT)")
    lines += table
    lines += ["Between the exit call and the parent's wait returning, the kernel tears the "
              "process down and wakes the parent: the same for every probe.", ""]
    met = all(calls[a]["echoprobe"][0] <= 0.5 for a in ADDRESSES)
    verdicts.append(("4b. Last reply to exit call ≤ 0.5 ms (median)", met))

    table, starts = metric_table(plain, "exec_to_first_request_ms", "ms", 3,
                                 "5. Exec to first request on the wire")
    lines += table
    met = all(starts[a]["echoprobe"][0] <= 1.5 for a in ADDRESSES)
    verdicts.append(("5. Exec to first request ≤ 1.5 ms (median)", met))
    lines += start_up_table(plain, memory, floor)

    flood = results["flood"]
    table, flood_cpu = metric_table(
        flood, "cpu_ms", "ms of CPU", 2,
        f"6. CPU of a 5-reply run under {FLOOD_RATE:,} foreign echo replies a second")
    lines += table
    rates = [f["flood_rate"] for cell in flood.values() for f in cell]
    collisions = sum(f["flood_collisions"] for cell in flood.values() for f in cell)
    plausible = [f["plausible"] for a in ADDRESSES for f in flood[("echoprobe", a)]]
    reported = sorted({ms for a in ADDRESSES for f in flood[("echoprobe", a)]
                       for ms in f["reported_ms"]})
    lines += [f"Flood: {FLOOD_SECONDS} s per run, achieved {min(rates):,.0f}–{max(rates):,.0f} "
              f"messages a second; flood messages that carried a probe's identifier: "
              f"{collisions}. echoprobe's counted replies plausible (n = 1..5, 0% loss, each "
              f"round trip the wire's cut to whole ms) in {sum(plausible)} of {len(plausible)} "
              f"runs; round trips it reported: {reported} ms.", ""]
    lines += ["What the flood added to each probe's median CPU (flood run − plain run, ms): " +
              "; ".join(f"{address}: " + ", ".join(
                  f"{probe} {flood_cpu[address][probe][0] - cpu[address][probe][0]:+.2f}"
                  for probe in PROBES) for address in ADDRESSES) + ".", ""]
    met = all(flood_cpu[a]["echoprobe"][0] <= flood_cpu[a]["ping"][0] for a in ADDRESSES) and \
        all(plausible) and plausible
    verdicts.append(("6. Flood CPU ≤ ping's, counted round trips correct", met))

    load = results["load"]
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

    if core:
        lines += ["#### 8. The session core without a socket (Google Benchmark)", "",
                  "1% of replies lost, 1% duplicated, 20% more messages foreign; the median "
                  f"of {CORE_REPETITIONS} repetitions of each size.", "",
                  "| requests | IP | ns per message | heap growth per 65,536 requests, bytes | "
                  "tracked UUIDs at the end |", "|---|---|---|---|---|"]
        for row in core:
            lines.append(f"| {row['requests']:,} | v{row['ip']} | {row['ns_per_message']:.1f} | "
                         f"{row['heap_per_65536']:,.0f} | {row['tracked_uuids']:.0f} |")
        flat = []
        for ip in (4, 6):
            by_size = {row["requests"]: row for row in core if row["ip"] == ip}
            flat.append(by_size[10_000_000]["ns_per_message"] / by_size[10_000]["ns_per_message"])
        heap = max(row["heap_per_65536"] for row in core if row["requests"] == 10_000_000)
        lines += ["", f"ns per message at 10^7 ÷ at 10^4: {flat[0]:.2f} (IPv4), {flat[1]:.2f} "
                  f"(IPv6). Library: Google Benchmark "
                  f"{core_context.get('library_build_type', '')} build, "
                  f"{core_context.get('num_cpus', '')} CPUs.", ""]
        verdicts.append(("8a. ns per message flat from 10^4 to 10^7 (within 1.25×)",
                         max(flat) <= 1.25))
        verdicts.append(("8b. Heap growth ≤ 8 KiB per 65,536 requests", heap <= 8192))

    if call_counts:
        section, target = calls_section(call_counts)
        lines += section
        verdicts.append(target)

    if steady:
        section, target = steady_section(steady)
        lines += section
        verdicts.append(target)

    summary = ["#### Targets", "", "| target | this run |", "|---|---|"]
    summary += [f"| {name} | {verdict(met)} |" for name, met in verdicts]
    summary.append("")
    if problems:
        summary += ["Runs left out of the figures:", ""] + [f"- {p}" for p in problems] + [""]
    return head + summary + lines + [END_MARK], verdicts


def write_results(lines):
    text = "\n".join(lines) + "\n"
    previous = open(RESULTS).read() if os.path.exists(RESULTS) else ""
    if BEGIN_MARK in previous and END_MARK in previous:
        head = previous[:previous.index(BEGIN_MARK)]
        tail = previous[previous.index(END_MARK) + len(END_MARK):].lstrip("\n")
        text = head + text + ("\n" + tail if tail else "")
    else:
        text = "# Benchmark results\n\n" + text
    with open(RESULTS, "w") as file:
        file.write(text)


def start_up_report(rounds, log):
    """Only the rounds behind the start-up figures (1, 2, 5 and the start-up table)."""
    results = {}
    probes = PROBES + [VARIANT] + ([BASELINE] if BASELINE_PATH else [])
    for name in ("plain", "memory"):
        log(f"{name}:")
        results[name], problems = run_scenario(name, rounds, log, probes)
        for problem in problems:
            log(f"  left out: {problem}")
    floor = run_floor(rounds)
    lines = [f"Start-up rounds of {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} "
             f"UTC, {rounds} rounds, load average (1 min) {os.getloadavg()[0]:.1f}.", ""]
    figures = (("plain", "cpu_ms", "ms of CPU", 2, "1. CPU of a 5-reply run"),
               ("memory", "vm_hwm_kib", "KiB (VmHWM at exit)", 0, "2. Peak resident memory"),
               ("plain", "exec_to_first_request_ms", "ms", 3,
                "5. Exec to first request on the wire"))
    for name, metric, unit, digits, title in figures:
        lines += metric_table(results[name], metric, unit, digits, title)[0]
    lines += start_up_table(results["plain"], results["memory"], floor)
    if BASELINE_PATH:
        lines += [f"#### echoprobe against `{BASELINE_PATH}` in the same rounds", "",
                  "| address | figure | echoprobe | baseline | echoprobe ÷ baseline |",
                  "|---|---|---|---|---|"]
        # How often the run slept (voluntary context switches): a wait that comes back early
        # and is asked again shows here as one more a cycle.
        sleeps = (("plain", "sleeps", "", 0, "-. Waits that slept (5-reply run)"),)
        for address in ADDRESSES:
            for name, metric, _, digits, title in figures + sleeps:
                ours, theirs = (median_range([f[metric] for f in results[name][(probe, address)]])
                                for probe in ("echoprobe", BASELINE))
                lines.append(f"| {address} | {title.split('. ', 1)[1]} | {show(ours, digits)} | "
                             f"{show(theirs, digits)} | {ratio(ours, theirs)} |")
        lines.append("")
    return lines


def measure_all(arguments, log):
    """Every scenario, in order; returns everything the report needs."""
    started = time.monotonic()
    load_at_start = os.getloadavg()[0]
    results, problems = {}, []
    for name in ("plain", "memory"):
        log(f"{name}:")
        results[name], found = run_scenario(name, arguments.rounds, log,
                                            PROBES + [VARIANT])
        problems += found
    floor = run_floor(arguments.rounds)
    log("spacing:")
    results["spacing"], found = run_scenario("spacing", arguments.rounds, log, PROBES + [PACER])
    problems += found
    log("flood:")
    results["flood"], found = run_scenario("flood", arguments.rounds, log)
    problems += found
    log("load:")
    loops = start_busy_loops(seconds=int(arguments.rounds * 8 + 20))
    try:
        time.sleep(0.5)
        results["load"], found = run_scenario("load", arguments.rounds, log)
        problems += found
    finally:
        stop_busy_loops(loops)
    # On their own: a CPU kept busy beside them wakes a poll early now and then (within its
    # timer slack), which then waits again, one call more.
    log("calls per cycle:")
    calls = run_call_counts()
    log("steady state:")
    steady = run_steady()
    core, context = [], {}
    if not arguments.skip_core:
        log("session core:")
        core, context = run_session_core()
    return {"results": {name: {f"{p} {a}": figures for (p, a), figures in collected.items()}
                        for name, collected in results.items()},
            "floor": floor, "rounds": arguments.rounds, "core": core, "core_context": context,
            "calls": calls, "steady": steady,
            "problems": problems, "took_s": time.monotonic() - started,
            "load": [load_at_start, os.getloadavg()[0]], "machine": machine(),
            "date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M}"}


def report_from(raw):
    results = {name: {tuple(key.split(" ", 1)): figures for key, figures in collected.items()}
               for name, collected in raw["results"].items()}
    return report(results, raw["floor"], raw["rounds"], raw["core"], raw["core_context"],
                  raw.get("calls"), raw["problems"], raw["took_s"], raw["load"],
                  raw["machine"], raw["date"], raw.get("steady"))


def inside_namespace(arguments):
    log = lambda text: print(text, flush=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if arguments.calls_only:
        print("\n".join(calls_section(run_call_counts())[0]))
        return 0
    if arguments.steady_only:
        probes = STEADY_PROBES + ([BASELINE] if BASELINE_PATH else [])
        print("\n".join(steady_section(run_steady(probes, arguments.repetitions), probes)[0]))
        return 0
    if arguments.start_up_only:
        print("\n".join(start_up_report(arguments.rounds, log)))
        return 0
    raw = measure_all(arguments, log)
    with open(RAW_OUTPUT, "w") as file:
        json.dump(raw, file, indent=1)
    publish(raw, arguments, log)
    return 0


def publish(raw, arguments, log):
    lines, _ = report_from(raw)
    print("\n".join(lines))
    if not arguments.no_write:
        write_results(lines)
        log(f"written: {RESULTS} (raw figures: {RAW_OUTPUT})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-core", action="store_true", help="leave out the session core")
    parser.add_argument("--no-write", action="store_true", help="do not write bench/RESULTS.md")
    parser.add_argument("--report-only", action="store_true",
                        help=f"write the report again from the figures kept in {RAW_OUTPUT}")
    parser.add_argument("--calls-only", action="store_true",
                        help="only count the system calls per request cycle; write nothing")
    parser.add_argument("--steady-only", action="store_true",
                        help="only the steady-state CPU per 60 replies; write nothing")
    parser.add_argument("--repetitions", type=int, default=STEADY_REPETITIONS,
                        help="with --steady-only: how many times each run is made "
                        f"(default {STEADY_REPETITIONS})")
    parser.add_argument("--start-up-only", action="store_true",
                        help="only the rounds of the start-up figures (1, 2, 5); write nothing")
    parser.add_argument("--baseline", metavar="PATH",
                        help="with --start-up-only or --steady-only: another echoprobe binary "
                        "to run beside it")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    global BASELINE_PATH
    BASELINE_PATH = os.path.abspath(arguments.baseline) if arguments.baseline else None
    if arguments.report_only:
        with open(RAW_OUTPUT) as file:
            publish(json.load(file), arguments, print)
        return 0
    if os.geteuid() != 0:
        sys.exit("bench/run.py: needs root (raw sockets and network namespaces)")
    if arguments.inside:
        return inside_namespace(arguments)
    missing = [tool for tool in ("ping", "fping", "oping", "strace", "unshare", "ip", "cmake",
                                 "ninja") if shutil.which(tool) is None]
    if missing:
        sys.exit(f"bench/run.py: missing {' '.join(missing)} (sudo tools/install-deps --bench "
                 "installs them)")
    build()
    # The whole run in a private network namespace of its own: nothing can leave the machine.
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                           "--inside", *sys.argv[1:]]).returncode


if __name__ == "__main__":
    sys.exit(main())
