"""What a short run costs from start to exit: CPU, peak memory, exec to the first request and
the last reply to exit, beside what any exec costs (/bin/true) and the same sources with the
C++ runtime loaded from libstdc++.so (sections 1, 2, 4 and 5 of the report)."""

import datetime
import json
import os
import shutil
import subprocess

import common
from common import (ADDRESSES, BASELINE, HELPERS, MILLISECOND_NS, PEERS, PROBES, VARIANT,
                    VARIANT_OPTION, Scenario, median_range, metric_table, probe_packets, ratio,
                    run_scenario, show)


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


# Untraced: CPU, start-up and exit. Traced (held at exit): peak memory, since a tracer can add to
# a probe's CPU time.
PLAIN = Scenario("plain", 5, ["--trace", "0"], plain_figures)
MEMORY = Scenario("memory", 5, [], plain_figures)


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


def cost_sections(plain, memory):
    """Sections 1 and 2 with their verdicts, and the CPU summaries that flood.section takes."""
    lines, verdicts = [], []
    table, cpu = metric_table(plain, "cpu_ms", "ms of CPU (user + system, from wait4)", 2,
                              "1. CPU of a 5-reply run")
    lines += table
    met = all(cpu[a]["echoprobe"][0] <= 0.9 * cpu[a]["ping"][0] and
              cpu[a]["echoprobe"][0] <= min(cpu[a][p][0] for p in PEERS) for a in ADDRESSES)
    verdicts.append(("1. CPU ≤ 0.9× ping and ≤ the best peer", met))

    table, hwm = metric_table(memory, "vm_hwm_kib", "KiB (VmHWM at exit)", 0,
                              "2. Peak resident memory of that run")
    lines += table
    met = all(hwm[a]["echoprobe"][0] <= min(hwm[a][p][0] for p in PEERS) for a in ADDRESSES)
    verdicts.append(("2. Peak RSS ≤ the best peer", met))
    return lines, verdicts, cpu


def exit_and_start_sections(plain, memory, floor):
    """Sections 4 and 5 with their verdicts, and where the start-up cost goes."""
    lines, verdicts = [], []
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
    return lines, verdicts


def start_up_report(rounds, log):
    """Only the rounds behind the start-up figures (1, 2, 5 and the start-up table)."""
    results = {}
    probes = PROBES + [VARIANT] + ([BASELINE] if common.BASELINE_PATH else [])
    for scenario in (PLAIN, MEMORY):
        log(f"{scenario.name}:")
        results[scenario.name], problems = run_scenario(scenario, rounds, log, probes)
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
    if common.BASELINE_PATH:
        lines += [f"#### echoprobe against `{common.BASELINE_PATH}` in the same rounds", "",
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
