#!/usr/bin/env python3
"""Cost of echoprobe-exporter at 100 targets, side by side with Debian's smokeping_prober.

    sudo python3 bench/exporter.py [--targets 100] [--seconds 60] [--rounds 2]

Needs root (raw sockets, a network namespace), a release build (cmake --workflow --preset
release) and prometheus-smokeping-prober. It re-runs itself in a private network namespace
whose loopback holds the targets, 127.0.0.1 to 127.0.0.N, so nothing leaves the machine. Each
round runs the two programs one after the other on the same targets, each scraped once a
second as Prometheus would, and measures over the window after a warm-up: the main process's
CPU time and resident memory (now and peak), and the same, with the proportional set size
that counts shared pages once, summed over it and every process below it (the exporter's probes and keeper; smokeping_prober has none). Every process it
starts it stops by PID.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPORTER = os.path.join(ROOT, "build/release/src/exporter/echoprobe-exporter")
PROBE = os.path.join(ROOT, "build/release/echoprobe")
SMOKEPING = "/usr/bin/prometheus-smokeping-prober"
WARM_UP_SECONDS = 10
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kib(pid, key, source="status"):
    with open(f"/proc/{pid}/{source}") as file:
        for line in file:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    """`pid` and every process below it."""
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        try:
            with open(f"/proc/{current}/task/{current}/children") as file:
                queue.extend(int(child) for child in file.read().split())
        except FileNotFoundError:
            pass
    return found


def sample(pid):
    everyone = descendants(pid)
    total_cpu = total_rss = total_peak = total_pss = 0.0
    for each in everyone:
        try:
            total_cpu += cpu_seconds(each)
            total_rss += memory_kib(each, "VmRSS")
            total_peak += memory_kib(each, "VmHWM")
            total_pss += memory_kib(each, "Pss", "smaps_rollup")
        except (FileNotFoundError, ProcessLookupError):
            pass
    return {"cpu": cpu_seconds(pid), "rss": memory_kib(pid, "VmRSS"), "peak": memory_kib(pid, "VmHWM"),
            "total_cpu": total_cpu, "total_rss": total_rss, "total_peak": total_peak, "total_pss": total_pss,
            "processes": len(everyone)}


def measure(command, port, seconds):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/metrics"
    try:
        end = time.monotonic() + WARM_UP_SECONDS
        while time.monotonic() < end:
            scrape(url)
            time.sleep(1)
        before = sample(process.pid)
        end = time.monotonic() + seconds
        scraped = 0
        while time.monotonic() < end:
            scraped += scrape(url)
            time.sleep(1)
        after = sample(process.pid)
        after["cpu"] -= before["cpu"]
        after["total_cpu"] -= before["total_cpu"]
        after["scraped"] = scraped
        return after
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def scrape(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as response:
            return len(response.read())
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--targets", type=int, default=100)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if not options.inside:
        if os.geteuid() != 0:
            sys.exit("bench/exporter.py: needs root: raw sockets and a network namespace")
        for path in (EXPORTER, PROBE, SMOKEPING):
            if not os.access(path, os.X_OK):
                sys.exit(f"bench/exporter.py: {path} is missing (cmake --workflow --preset release; "
                         "apt-get install prometheus-smokeping-prober)")
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable, *sys.argv, "--inside"])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    targets = [f"127.0.0.{i}" for i in range(1, options.targets + 1)]
    commands = {
        "echoprobe-exporter": ([EXPORTER, "--listen", "127.0.0.1:19525", "--probe", PROBE, *targets], 19525),
        "smokeping_prober": ([SMOKEPING, "--privileged", "--web.listen-address=127.0.0.1:19374",
                              "--log.level=warn", *targets], 19374),
    }
    results = {name: [] for name in commands}
    for round_number in range(options.rounds):
        for name, (command, port) in commands.items():
            result = measure(command, port, options.seconds)
            results[name].append(result)
            print(f"round {round_number + 1} {name}: {result}", file=sys.stderr)
    minute = 60 / options.seconds
    print(f"{options.targets} targets, {options.seconds} s per round after {WARM_UP_SECONDS} s, "
          f"scraped once a second, {options.rounds} rounds, median [min–max]\n")
    print("| figure | echoprobe-exporter | smokeping_prober | ratio |")
    print("|---|---|---|---|")
    rows = [("own CPU, s a minute", "cpu", minute), ("own resident memory, MiB", "rss", 1 / 1024),
            ("own peak resident memory, MiB", "peak", 1 / 1024),
            ("CPU with its probes, s a minute", "total_cpu", minute),
            ("resident memory with its probes, MiB", "total_rss", 1 / 1024),
            ("proportional memory (PSS) with its probes, MiB", "total_pss", 1 / 1024),
            ("processes", "processes", 1)]
    for label, key, scale in rows:
        cells = []
        medians = []
        for name in commands:
            values = [result[key] * scale for result in results[name]]
            medians.append(statistics.median(values))
            cells.append(f"{medians[-1]:.2f} [{min(values):.2f}–{max(values):.2f}]")
        ratio = f"{medians[0] / medians[1]:.2f}×" if medians[1] else "–"
        print(f"| {label} | {cells[0]} | {cells[1]} | {ratio} |")


if __name__ == "__main__":
    main()
