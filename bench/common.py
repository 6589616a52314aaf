"""What every benchmark of bench/run.py shares: where the builds are, the probes and how each
is started, one round of runs side by side under bench_measure, what the listener saw of a
run, and the tables of the report."""

import collections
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
SECOND_NS = 1_000_000_000
MILLISECOND_NS = 1_000_000


def echo_types():
    """The ICMP and ICMPv6 echo types, from the one header that declares them for the probe."""
    with open(os.path.join(REPO, "src", "echo", "packet.h")) as file:
        header = file.read()
    types = dict(re.findall(r"constexpr std::uint8_t (kIcmp6?Echo\w+) = (\d+);", header))
    wanted = {"kIcmpEchoRequest", "kIcmpEchoReply", "kIcmp6EchoRequest", "kIcmp6EchoReply"}
    if not wanted <= types.keys():
        sys.exit(f"bench: src/echo/packet.h lacks {', '.join(sorted(wanted - types.keys()))}")
    return {name: int(value) for name, value in types.items()}


ECHO_TYPES = echo_types()
# Per address family: the echo request type, then the reply type.
IPV4_ECHO = (ECHO_TYPES["kIcmpEchoRequest"], ECHO_TYPES["kIcmpEchoReply"])
IPV6_ECHO = (ECHO_TYPES["kIcmp6EchoRequest"], ECHO_TYPES["kIcmp6EchoReply"])

# One kind of round: the replies each probe is asked for, bench_measure's options, and the
# function that takes the figures of one run.
Scenario = collections.namedtuple("Scenario", "name replies options figures")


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
    request_type, reply_type = IPV4_ECHO if ":" not in address else IPV6_ECHO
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


def run_scenario(scenario, rounds, log, probes=PROBES):
    name, replies, extra, figures_of = scenario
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
