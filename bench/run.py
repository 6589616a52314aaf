#!/usr/bin/env python3
"""Measures echoprobe side by side with ping, fping and oping, and writes bench/RESULTS.md.

    sudo python3 bench/run.py [--rounds N] [--skip-core] [--no-write] [--report-only]
                              [--calls-only] [--steady-only [--repetitions N] [--baseline PATH]]
                              [--start-up-only [--baseline PATH]]

Needs root (raw sockets, network namespaces), the peers (iputils-ping, fping, oping), strace,
CMake, Ninja and Google Benchmark: `sudo tools/install-deps --bench` installs them. It builds a
release tree with the helpers in build/bench, then re-runs itself in a private network
namespace (loopback only) in which every single measurement takes a namespace of its own again
(bench_measure, or unshare for the traced runs that count system calls), so that the
configurations of one round run side by side without seeing each other's packets. Nothing
leaves the machine. Every helper stops by itself; the busy loops are also ended by PID.

Each benchmark is a module of its own beside this file, named for what it measures: startup
(a short run's CPU, memory, start and exit), spacing, flood, load, session_core, calls and
steady; common holds what they share. This file runs them and writes the report.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import time

import calls
import common
import flood
import load
import session_core
import spacing
import startup
import steady
from common import (BUILD, PACER, PROBES, VARIANT, build, machine,
                    probe_command, run_scenario, verdict)

RESULTS = os.path.join(common.REPO, "bench", "RESULTS.md")
RAW_OUTPUT = os.path.join(BUILD, "results.json")
COMMAND = "sudo python3 bench/run.py"
BEGIN_MARK = "<!-- figures: written by bench/run.py -->"
END_MARK = "<!-- end of figures -->"


def report(results, floor, rounds, core, core_context, call_counts, problems, took_s,
           load_average, info, date, steady_state=None):
    head = [BEGIN_MARK, "",
             f"Run of {date} UTC, "
             f"{rounds} rounds, {took_s / 60:.1f} minutes, with `{COMMAND}`.", "",
             f"- Machine: {info['nproc']} CPUs ({info['cpu']}), Linux {info['kernel']}; load "
             f"average (1 min) {load_average[0]:.1f} at the start, {load_average[1]:.1f} at the "
             "end.",
             f"- Peers: {info['peers']}.",
             "- Commands (5 replies; 10 for the spacing): " +
             "; ".join(f"`{' '.join(os.path.basename(part) if i == 0 else part for i, part in enumerate(probe_command(p, 'ADDRESS', 5)))}`"
                       for p in PROBES) + ".", ""]
    lines = []
    section, verdicts, cpu = startup.cost_sections(results["plain"], results["memory"])
    lines += section
    for section, found in (
            spacing.section(results["spacing"]),
            startup.exit_and_start_sections(results["plain"], results["memory"], floor),
            flood.section(results["flood"], cpu),
            load.section(results["load"]),
            session_core.section(core, core_context) if core else ([], [])):
        lines += section
        verdicts += found

    if call_counts:
        section, target = calls.calls_section(call_counts)
        lines += section
        verdicts.append(target)

    if steady_state:
        section, target = steady.steady_section(steady_state)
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


def measure_all(arguments, log):
    """Every scenario, in order; returns everything the report needs."""
    started = time.monotonic()
    load_at_start = os.getloadavg()[0]
    results, problems = {}, []
    for scenario in (startup.PLAIN, startup.MEMORY):
        log(f"{scenario.name}:")
        results[scenario.name], found = run_scenario(scenario, arguments.rounds, log,
                                                     PROBES + [VARIANT])
        problems += found
    floor = startup.run_floor(arguments.rounds)
    log("spacing:")
    results["spacing"], found = run_scenario(spacing.SPACING, arguments.rounds, log,
                                             PROBES + [PACER])
    problems += found
    log("flood:")
    results["flood"], found = run_scenario(flood.FLOOD, arguments.rounds, log)
    problems += found
    log("load:")
    results["load"], found = load.run_load(arguments.rounds, log)
    problems += found
    # On their own: a CPU kept busy beside them wakes a poll early now and then (within its
    # timer slack), which then waits again, one call more.
    log("calls per cycle:")
    call_counts = calls.run_call_counts()
    log("steady state:")
    steady_state = steady.run_steady()
    core, context = [], {}
    if not arguments.skip_core:
        log("session core:")
        core, context = session_core.run_session_core()
    return {"results": {name: {f"{p} {a}": figures for (p, a), figures in collected.items()}
                        for name, collected in results.items()},
            "floor": floor, "rounds": arguments.rounds, "core": core, "core_context": context,
            "calls": call_counts, "steady": steady_state,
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
        print("\n".join(calls.calls_section(calls.run_call_counts())[0]))
        return 0
    if arguments.steady_only:
        probes = steady.STEADY_PROBES + ([common.BASELINE] if common.BASELINE_PATH else [])
        figures = steady.run_steady(probes, arguments.repetitions)
        print("\n".join(steady.steady_section(figures, probes)[0]))
        return 0
    if arguments.start_up_only:
        print("\n".join(startup.start_up_report(arguments.rounds, log)))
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
    parser.add_argument("--repetitions", type=int, default=steady.STEADY_REPETITIONS,
                        help="with --steady-only: how many times each run is made "
                        f"(default {steady.STEADY_REPETITIONS})")
    parser.add_argument("--start-up-only", action="store_true",
                        help="only the rounds of the start-up figures (1, 2, 5); write nothing")
    parser.add_argument("--baseline", metavar="PATH",
                        help="with --start-up-only or --steady-only: another echoprobe binary "
                        "to run beside it")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    common.BASELINE_PATH = os.path.abspath(arguments.baseline) if arguments.baseline else None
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
