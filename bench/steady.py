"""CPU in steady state, start-up and exit left out: a long run less a short one (section 10 of
the report)."""

import json
import os
import subprocess
import time

from common import ADDRESSES, HELPERS, MILLISECOND_NS, median_range, probe_command, ratio, show

# Steady state: CPU of a run of STEADY_REPLIES[1] replies minus one of STEADY_REPLIES[0],
# untraced, each probe and address STEADY_REPETITIONS times, every run side by side. On a
# virtual machine one run's figure moves by half from run to run, with the CPU a probe lands
# on and what else that CPU's host core runs: the median of a few would be a draw, of fifteen
# it is the probe's.
STEADY_PROBES = ["echoprobe", "ping"]
STEADY_REPLIES = (1, 61)
STEADY_REPETITIONS = 15
STEADY_STAGGER_S = 0.041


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
