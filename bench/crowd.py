#!/usr/bin/env python3
"""Starts a crowd of echoprobe and ping processes on one host and checks that every one ends.

    sudo python3 bench/crowd.py [--probes N] [--stalled K] [--replies R] [--spread-seconds S]
                                [--echoprobe PATH] [--no-build] [--report-only]

Needs root, iputils-ping, strace, util-linux (unshare) and iproute2; it builds the release tree
of bench/run.py (build/bench). In a private network namespace of its own (loopback only;
nothing leaves the machine) it starts N echoprobe and N ping processes, interleaved and spread
evenly over S seconds as a fleet restarting would be, each with its own 127.x.y.z target and R
replies at the usual 1 s interval. Every echo reply on the host reaches every raw ICMP socket
until that socket's own filters drop it, so each new socket opens among the replies of all the
others. K more of each, spread over the same seconds, run under strace, which holds their
socket() call for STALL_MS before it returns, as when the scheduler takes a starting probe off
the CPU right after it opened its socket: their queues fill before they can attach a filter.
--echoprobe runs another build in place of this tree's (to see the same crowd before a change).

The whole run is bounded: a process still running R + 25 s after the last start is killed by
its PID and counted as not ended. Per fleet it reports how many ended, the receive-queue drops
of their sockets (/proc/net/raw), and for the N plain ones the CPU (user + system from wait4)
and the proportional memory (Pss from /proc/PID/smaps_rollup, sampled mid-run). The raw
figures stay in build/bench/crowd.json. Exit status 1 when any process did not end.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import common

MAX_PROBES = 2000
# A process that has not ended this long after its expected end is taken as never ending.
SLACK_S = 25
STALL_MS = 300
POLL_S = 0.02
RAW_SAMPLE_S = 1.0
# The binary under test (--echoprobe PATH for another build).
ECHOPROBE = os.path.join(common.BUILD, "echoprobe")
OUTPUT = os.path.join(common.BUILD, "crowd")
RAW_OUTPUT = os.path.join(common.BUILD, "crowd.json")
# Fleet name: (program, socket() held, the second byte of its 127.x.y.z targets).
FLEETS = {
    "echoprobe": ("echoprobe", False, 1),
    "ping": ("ping", False, 2),
    "echoprobe, socket() held": ("echoprobe", True, 3),
    "ping, socket() held": ("ping", True, 4),
}


def target(fleet, index):
    """The process's own loopback target; 250 a block, so that no host part is 0 or 255."""
    return f"127.{FLEETS[fleet][2]}.{index // 250}.{index % 250 + 1}"


def command(fleet, address, replies):
    program, held, _ = FLEETS[fleet]
    if program == "echoprobe":
        argv = [ECHOPROBE, "-d", address, "-c", str(replies)]
    else:
        argv = [shutil.which("ping"), "-n", "-c", str(replies), "-i", "1", address]
    if not held:
        return argv
    # Only socket() stops under the tracer (seccomp-bpf); everything else runs untraced.
    return [shutil.which("strace"), "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null",
            "-e", "trace=socket", "-e", f"inject=socket:delay_exit={STALL_MS}ms", *argv]


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def raw_socket_drops():
    """inode -> receive-queue drops of every raw IPv4 socket in this namespace."""
    drops = {}
    with open("/proc/net/raw") as table:
        next(table)
        for line in table:
            fields = line.split()
            drops[int(fields[9])] = int(fields[12])
    return drops


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as file:
            return [int(child) for child in file.read().split()]
    except OSError:
        return []


def socket_inodes(pid):
    inodes = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                inodes.append(int(link[8:-1]))
    except OSError:
        pass
    return inodes


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Process:
    """One started process of a fleet (for a held fleet: the tracer, with the probe below)."""

    def __init__(self, fleet, index, replies):
        self.fleet = fleet
        self.index = index
        self.program, self.held, _ = FLEETS[fleet]
        self.address = target(fleet, index)
        self.argv = command(fleet, self.address, replies)
        name = f"{self.program}{'-held' if self.held else ''}-{index}"
        self.out = os.path.join(OUTPUT, f"{name}.out")
        self.err = os.path.join(OUTPUT, f"{name}.err")
        self.pid = None
        self.started = None
        self.ended = None
        self.status = None
        self.killed = False
        self.user_ms = 0.0
        self.system_ms = 0.0
        self.inodes = set()
        self.pss_kib = None

    def start(self):
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, self.out, flags, 0o644),
                   (os.POSIX_SPAWN_OPEN, 2, self.err, flags, 0o644)]
        self.pid = os.posix_spawn(self.argv[0], self.argv, os.environ, file_actions=actions)
        self.started = time.monotonic()

    def probe_pids(self):
        return children(self.pid) if self.held else [self.pid]

    def sample(self, with_memory):
        for pid in self.probe_pids():
            self.inodes.update(socket_inodes(pid))
            if with_memory and not self.held:
                self.pss_kib = pss_kib(pid)

    def end(self):
        """Kills what is left of it, each by its PID: under a tracer the probe first, so that
        it is not left running on its own, then the tracer, which would end with it."""
        self.killed = True
        if self.held:
            for pid in self.probe_pids():
                os.kill(pid, signal.SIGKILL)
        os.kill(self.pid, signal.SIGKILL)

    def reaped(self, status, usage):
        self.ended = time.monotonic()
        self.status = os.waitstatus_to_exitcode(status)
        self.user_ms = usage.ru_utime * 1000
        self.system_ms = usage.ru_stime * 1000

    def duplicates(self):
        """Whether ping reported duplicates: on loopback, replies to another process that drew
        the same identifier."""
        with open(self.out) as out:
            return self.program == "ping" and re.search(r"\+\d+ duplicates", out.read())

    def counted(self):
        """The replies the probe reported: echoprobe's last row, ping's summary."""
        with open(self.out) as out:
            text = out.read()
        if self.program == "echoprobe":
            rows = [line.split(",") for line in text.splitlines()[1:]]
            return int(rows[-1][1]) if rows and len(rows[-1]) == 7 else 0
        found = re.search(r"(\d+) received", text)
        if found:
            return int(found.group(1))
        return len(re.findall(r"icmp_seq=\d+ ttl=", text))


def start_all(processes, spread_s):
    """Starts them in turn on an even schedule over `spread_s` (as fast as it goes if late)."""
    gap = spread_s / max(len(processes) - 1, 1)
    began = time.monotonic()
    for number, process in enumerate(processes):
        delay = began + number * gap - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        process.start()
    return began


def follow(processes, by_pid, sample_at, deadline, log):
    """Reaps the processes as they end until the deadline; samples the sockets' drops every
    second and, once, their memory and socket inodes; returns the drops seen per inode."""
    drops = {}
    sampled = False
    next_sample = time.monotonic()
    running = len(processes)
    while running and time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_sample:
            for process in processes:
                if process.ended is None and (process.held or not sampled):
                    process.sample(with_memory=now >= sample_at and not sampled)
            if now >= sample_at and not sampled:
                sampled = True
                log(f"sampled memory and sockets at {now - processes[0].started:.1f} s")
            for inode, count in raw_socket_drops().items():
                drops[inode] = max(drops.get(inode, 0), count)
            next_sample = now + RAW_SAMPLE_S
        pid, status, usage = os.wait4(-1, os.WNOHANG)
        if pid == 0:
            time.sleep(POLL_S)
            continue
        by_pid[pid].reaped(status, usage)
        running -= 1
    for inode, count in raw_socket_drops().items():
        drops[inode] = max(drops.get(inode, 0), count)
    return drops


def run_crowd(arguments, log):
    os.makedirs(OUTPUT, exist_ok=True)
    for name in os.listdir(OUTPUT):
        os.unlink(os.path.join(OUTPUT, name))
    counts = {"echoprobe": arguments.probes, "ping": arguments.probes,
              "echoprobe, socket() held": arguments.stalled,
              "ping, socket() held": arguments.stalled}
    # Interleaved, so that each fleet starts evenly over the whole spread.
    processes = sorted((Process(fleet, index, arguments.replies)
                        for fleet, count in counts.items() for index in range(count)),
                       key=lambda p: (p.index + 0.5) / counts[p.fleet])
    # The control: a raw socket without filters that is never read, to show that the crowd
    # fills an unfiltered queue and that its drops are seen.
    control = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    began = start_all(processes, arguments.spread_seconds)
    last_start = time.monotonic()
    log(f"started {len(processes)} processes in {last_start - began:.2f} s")
    by_pid = {process.pid: process for process in processes}
    drops = follow(processes, by_pid, sample_at=last_start + (arguments.replies - 1) / 2,
                   deadline=last_start + arguments.replies + SLACK_S, log=log)
    control_drops = drops.get(os.fstat(control.fileno()).st_ino, 0)
    control.close()
    left = [process for process in processes if process.ended is None]
    for process in left:
        process.end()
    for process in left:
        _, status, usage = os.wait4(process.pid, 0)
        process.reaped(status, usage)
    log(f"done in {time.monotonic() - began:.1f} s, {len(left)} killed")
    return processes, drops, control_drops, last_start - began, time.monotonic() - began


def fleet_figures(processes, drops, replies):
    def drops_of(process):
        return sum(drops.get(inode, 0) for inode in process.inodes)

    figures = {}
    for fleet in FLEETS:
        members = [p for p in processes if p.fleet == fleet]
        if not members:
            continue
        stuck = [p for p in members if p.killed]
        ended = [p for p in members if not p.killed]
        pss = [p.pss_kib for p in members if p.pss_kib is not None]
        figures[fleet] = {
            "processes": len(members),
            "held": members[0].held,
            "ended": len(ended),
            "not_ended": len(stuck),
            "not_ended_targets": [p.address for p in stuck],
            "not_ended_counted": [p.counted() for p in stuck],
            "not_ended_drops": [drops_of(p) for p in stuck],
            "exit_statuses": {str(s): sum(p.status == s for p in ended)
                              for s in sorted({p.status for p in ended})},
            "all_replies_counted": sum(p.counted() == replies for p in members),
            "reported_duplicates": sum(bool(p.duplicates()) for p in members),
            "sockets_seen": sum(bool(p.inodes) for p in members),
            "sockets_with_drops": sum(drops_of(p) > 0 for p in members),
            "drops": sum(drops_of(p) for p in members),
            "cpu_ms": sum(p.user_ms + p.system_ms for p in members),
            "user_ms": sum(p.user_ms for p in members),
            "system_ms": sum(p.system_ms for p in members),
            "pss_kib": sum(pss),
            "pss_sampled": len(pss),
            "pss_median_kib": statistics.median(pss) if pss else None,
            "run_s": [min((p.ended - p.started for p in ended), default=0),
                      max((p.ended - p.started for p in ended), default=0)],
        }
    return figures


def span(values, form="d"):
    low, high = min(values), max(values)
    return f"{low:{form}}" if low == high else f"{low:{form}}–{high:{form}}"


def summary(raw):
    lines = [f"{raw['probes']} echoprobe (`{raw.get('echoprobe', ECHOPROBE)}`) and "
             f"{raw['probes']} ping processes, and "
             f"{raw['stalled']} of each with socket() held {raw['stall_ms']} ms, {raw['replies']} "
             f"replies each, started over {raw['started_over_s']:.2f} s; the run took "
             f"{raw['took_s']:.1f} s; open-file limit {raw['file_limit']}; an unfiltered raw "
             f"socket never read beside them dropped {raw['control_drops']:,} messages.", "",
             "| fleet | ended / started | all replies counted | not ended | "
             "sockets with drops | queue drops | "
             "CPU, ms (sum) | Pss, KiB: sum (median) | run time, s |",
             "|---|---|---|---|---|---|---|---|---|"]
    for fleet, f in raw["fleets"].items():
        stuck = ""
        if f["not_ended"]:
            stuck = (f" (replies counted: {span(f['not_ended_counted'])}; queue drops: "
                     f"{span(f['not_ended_drops'])})")
        memory = (f"{f['pss_kib']:,} ({f['pss_median_kib']:.0f})" if f["pss_sampled"] else
                  "n/a")
        cost = ("— | —" if f["held"] else
                f"{f['cpu_ms']:,.0f} | {memory}")
        lines.append(
            f"| {fleet} | {f['ended']} / {f['processes']} | {f['all_replies_counted']} | "
            f"{f['not_ended']}{stuck} | "
            f"{f['sockets_with_drops']} of {f['sockets_seen']} | {f['drops']:,} | {cost} | "
            f"{span(f['run_s'], '.1f') if f['ended'] else '—'} |")
    e, p = raw["fleets"]["echoprobe"], raw["fleets"]["ping"]
    pss = f"{e['pss_kib'] / p['pss_kib']:.2f}×" if p["pss_kib"] else "n/a"
    lines += ["", f"echoprobe ÷ ping: CPU {e['cpu_ms'] / p['cpu_ms']:.2f}×, Pss {pss} (Pss of "
              f"{e['pss_sampled']} and {p['pss_sampled']} processes). Exit statuses: " +
              "; ".join(f"{fleet} {f['exit_statuses']}" for fleet, f in raw["fleets"].items()) +
              ". ping processes that reported duplicates (another process's replies, "
              "matched by identifier): " +
              ", ".join(f"{f.get('reported_duplicates', 0)} ({fleet})"
                        for fleet, f in raw["fleets"].items() if not fleet.startswith("echo")) +
              f". Load average (1 min) at the end: {raw['load']:.1f}."]
    return lines


def inside_namespace(arguments):
    log = lambda text: print(text, file=sys.stderr, flush=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    file_limit = raise_file_limit()
    processes, drops, control_drops, started_over, took = run_crowd(arguments, log)
    raw = {"echoprobe": ECHOPROBE, "probes": arguments.probes, "stalled": arguments.stalled,
           "stall_ms": STALL_MS,
           "replies": arguments.replies, "spread_seconds": arguments.spread_seconds,
           "started_over_s": started_over, "took_s": took, "file_limit": file_limit,
           "control_drops": control_drops,
           "fleets": fleet_figures(processes, drops, arguments.replies),
           "load": os.getloadavg()[0], "machine": common.machine()}
    with open(RAW_OUTPUT, "w") as file:
        json.dump(raw, file, indent=1)
    print("\n".join(summary(raw)))
    return 1 if any(f["not_ended"] for f in raw["fleets"].values()) else 0


def main():
    global ECHOPROBE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probes", type=int, default=500,
                        help=f"processes of each kind, 1 to {MAX_PROBES} (default 500)")
    parser.add_argument("--stalled", type=int, default=None,
                        help="more of each kind with socket() held (default probes / 20)")
    parser.add_argument("--replies", type=int, default=30, help="replies each (default 30)")
    parser.add_argument("--spread-seconds", type=float, default=1.5,
                        help="start the processes evenly over this long (default 1.5)")
    parser.add_argument("--no-build", action="store_true", help="use build/bench as it is")
    parser.add_argument("--echoprobe", metavar="PATH",
                        help=f"run this echoprobe binary in place of {ECHOPROBE}")
    parser.add_argument("--report-only", action="store_true",
                        help=f"print the summary again from {RAW_OUTPUT}")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.report_only:
        with open(RAW_OUTPUT) as file:
            print("\n".join(summary(json.load(file))))
        return 0
    if arguments.echoprobe:
        ECHOPROBE = os.path.abspath(arguments.echoprobe)
    if arguments.stalled is None:
        arguments.stalled = max(1, arguments.probes // 20)
    if not 1 <= arguments.probes <= MAX_PROBES or not 0 <= arguments.stalled <= arguments.probes:
        sys.exit(f"bench/crowd.py: --probes must be 1 to {MAX_PROBES}, --stalled 0 to --probes")
    if not 1 <= arguments.replies <= 60 or not 0 <= arguments.spread_seconds <= 10:
        sys.exit("bench/crowd.py: --replies must be 1 to 60, --spread-seconds 0 to 10")
    if os.geteuid() != 0:
        sys.exit("bench/crowd.py: needs root (raw sockets and network namespaces)")
    if arguments.inside:
        return inside_namespace(arguments)
    missing = [tool for tool in ("ping", "strace", "unshare", "ip", "cmake", "ninja")
               if shutil.which(tool) is None]
    if missing:
        sys.exit(f"bench/crowd.py: missing {' '.join(missing)} (apt-get install -y "
                 "iputils-ping strace util-linux iproute2 cmake ninja-build)")
    if not arguments.no_build:
        common.build()
    # A private network namespace: the crowd's replies reach no socket outside it.
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                           "--inside", *sys.argv[1:]]).returncode


if __name__ == "__main__":
    sys.exit(main())
