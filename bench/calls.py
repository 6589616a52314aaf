"""System calls per request cycle, counted under strace (section 9 of the report)."""

import collections
import concurrent.futures
import os
import re
import statistics
import subprocess
import time

from common import BUILD, probe_command

# System calls per request cycle: a run of CALLS_REPLIES[1] replies minus one of
# CALLS_REPLIES[0], under strace, divided by the difference.
CALLS_PROBES = ["echoprobe", "ping"]
CALLS_ADDRESS = "127.0.0.1"
CALLS_REPLIES = (1, 21)
CALLS_REPETITIONS = 3
# The traced runs start this far apart, so that no two wait for the same moment.
CALLS_STAGGER_S = 0.137
CALLS_TARGET = 4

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
