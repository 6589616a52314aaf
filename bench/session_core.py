"""The session core alone, without a socket, under Google Benchmark: time per message and heap
growth from 10^4 to 10^7 requests (section 8 of the report)."""

import json
import os
import re
import subprocess

from common import BUILD, HELPERS

CORE_REPETITIONS = 3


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


def section(core, core_context):
    """Section 8 and its verdicts."""
    lines, verdicts = [], []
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
    return lines, verdicts
