#!/usr/bin/env python3
"""Cost of echoprobe-exporter by number of targets, beside smokeping_prober and the blackbox
exporter's icmp module.

    sudo python3 bench/exporter.py [--seconds 60] [--sizes 10,100,1000,2000] [--large 10000]
                                   [--only NAME] [--json FILE]

Needs root (raw sockets, network namespaces, cgroups), a release build (cmake --workflow
--preset release) and Debian's prometheus-smokeping-prober and prometheus-blackbox-exporter
(it installs them with apt-get when they are missing). Each run is alone in a network namespace
of its own whose loopback holds the N target addresses 198.18.0.1 onwards (198.18.0.0/15, the
benchmarking range), so nothing leaves the machine, and in a cgroup of its own, from which the
CPU of the whole process tree is read (the exporter's keeper and prober included); memory is
the proportional set size (PSS) summed over the cgroup's processes, with the kernel memory the
cgroup was charged (socket buffers, page tables, slabs) beside it.

A run warms up for 10 s, then measures a window of --seconds, scraping as Prometheus would: the
two exporters' /metrics once a second, and the blackbox exporter's /probe once a second for
every target (it probes when it is scraped). The exporter also runs alone at --large targets
and, for the scaling figure, at 1000 and 2000, scraped every 15 s. Per run it reports CPU in
seconds a minute, PSS and kernel memory, the fewest and most replies of one target over a
minute, and the most requests of one target left unanswered in the window (a request in flight
at either end counts on one side only, so one is no loss). Every process it starts it stops by PID, and
every cgroup and namespace it makes goes with the run.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPORTER = os.path.join(ROOT, "build/release/src/exporter/echoprobe-exporter")
SMOKEPING = "/usr/bin/prometheus-smokeping-prober"
BLACKBOX = "/usr/bin/prometheus-blackbox-exporter"
PORT = 19525
WARM_UP_SECONDS = 10
CGROUP_V1 = "/sys/fs/cgroup"
SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)\{([^}]*)\} (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def address(index):
    """The index-th target (from 0): 198.18.0.1 onwards, no host part 0 or 255."""
    number = (198 << 24) | (18 << 16) | (index // 254 << 8) | (index % 254 + 1)
    return ".".join(str(number >> shift & 0xff) for shift in (24, 16, 8, 0))


def series(text, name, key):
    """{label `key`'s value: value} of the series `name` in an exposition."""
    found = {}
    for line in text.splitlines():
        match = SERIES.match(line)
        if not match or match.group(1) != name:
            continue
        labels = dict(LABEL.findall(match.group(2)))
        if key in labels:
            found[labels[key]] = float(match.group(3))
    return found


class Cgroup:
    """A cgroup of its own in the CPU-accounting and memory hierarchies (v1), or in the unified
    one (v2)."""

    def __init__(self, name):
        self.v1 = os.path.isdir(os.path.join(CGROUP_V1, "cpuacct"))
        if self.v1:
            memory_base = os.path.join(CGROUP_V1, "memory")
            with open("/proc/self/cgroup") as file:
                for line in file:
                    parts = line.strip().split(":", 2)
                    if parts[1] == "memory":
                        memory_base += parts[2]
            self.cpu = os.path.join(CGROUP_V1, "cpuacct", name)
            self.memory = os.path.join(memory_base, name)
            self.paths = [self.cpu, self.memory]
        else:
            self.cpu = self.memory = os.path.join(CGROUP_V1, name)
            self.paths = [self.cpu]
        for path in self.paths:
            os.makedirs(path, exist_ok=True)

    def enter(self):
        """Moves the calling process in (between fork and exec)."""
        for path in self.paths:
            with open(os.path.join(path, "cgroup.procs"), "w") as file:
                file.write(str(os.getpid()))

    def cpu_seconds(self):
        if self.v1:
            with open(os.path.join(self.cpu, "cpuacct.usage")) as file:
                return int(file.read()) / 1e9
        with open(os.path.join(self.cpu, "cpu.stat")) as file:
            for line in file:
                if line.startswith("usage_usec"):
                    return int(line.split()[1]) / 1e6
        return 0.0

    def kernel_bytes(self):
        if self.v1:
            with open(os.path.join(self.memory, "memory.kmem.usage_in_bytes")) as file:
                return int(file.read())
        with open(os.path.join(self.memory, "memory.stat")) as file:
            for line in file:
                if line.startswith("kernel "):
                    return int(line.split()[1])
        return 0

    def pids(self):
        with open(os.path.join(self.cpu, "cgroup.procs")) as file:
            return [int(pid) for pid in file.read().split()]

    def pss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as file:
                    for line in file:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def remove(self):
        for path in self.paths:
            for _ in range(50):
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    time.sleep(0.1)


def get(connection_pool, path):
    """The body of GET `path` on the program's port, or "" when it fails."""
    connection = connection_pool.get()
    # A kept-alive connection the server has closed fails once; the second try opens anew.
    for _ in range(2):
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.read().decode(errors="replace")
        except (OSError, http.client.HTTPException):
            connection.close()
    return ""


class Pool:
    """Keep-alive connections to the program, one a thread."""

    def __init__(self):
        self.local = threading.local()

    def get(self):
        if not hasattr(self.local, "connection"):
            self.local.connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        return self.local.connection


class Exporter:
    name = "echoprobe-exporter"

    def command(self, targets, directory):
        path = os.path.join(directory, "targets")
        with open(path, "w") as file:
            file.write("\n".join(targets) + "\n")
        return [EXPORTER, "--web.listen-address", f"127.0.0.1:{PORT}", "--log.level", "warn",
                "--targets-file", path]

    def counts(self, pool, targets):
        text = get(pool, "/metrics")
        return (series(text, "echoprobe_replies_total", "target"),
                series(text, "echoprobe_requests_total", "target"))


class Smokeping:
    name = "smokeping_prober"

    def command(self, targets, directory):
        return [SMOKEPING, "--privileged", f"--web.listen-address=127.0.0.1:{PORT}",
                "--log.level=warn", *targets]

    def counts(self, pool, targets):
        text = get(pool, "/metrics")
        return (series(text, "smokeping_response_duration_seconds_count", "host"),
                series(text, "smokeping_requests_total", "host"))


class Blackbox:
    name = "blackbox icmp"

    def __init__(self):
        self.replies = {}
        self.requests = {}
        self.lock = threading.Lock()
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=64)

    def command(self, targets, directory):
        path = os.path.join(directory, "blackbox.yml")
        with open(path, "w") as file:
            file.write("modules:\n  icmp:\n    prober: icmp\n    timeout: 1s\n"
                       "    icmp:\n      preferred_ip_protocol: ip4\n")
        return [BLACKBOX, f"--config.file={path}", f"--web.listen-address=127.0.0.1:{PORT}",
                "--log.level=warn"]

    def probe(self, pool, target):
        text = get(pool, f"/probe?module=icmp&target={target}")
        success = "\nprobe_success 1" in "\n" + text
        with self.lock:
            self.requests[target] = self.requests.get(target, 0) + 1
            self.replies[target] = self.replies.get(target, 0) + (1 if success else 0)

    def scrape(self, pool, targets):
        """One scrape of every target, as Prometheus makes them: all of them within the second."""
        list(self.executor.map(lambda target: self.probe(pool, target), targets))

    def counts(self, pool, targets):
        with self.lock:
            return dict(self.replies), dict(self.requests)


PROGRAMS = {"echoprobe-exporter": Exporter, "smokeping_prober": Smokeping, "blackbox": Blackbox}


def wait_for_port(pool, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if get(pool, "/metrics"):
            return True
        time.sleep(0.2)
    return False


def one_run(name, size, scrape_seconds, seconds):
    """Inside a fresh network namespace: one program at `size` targets; its figures as a dict."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    targets = [address(i) for i in range(size)]
    with tempfile.NamedTemporaryFile("w", delete=False) as batch:
        batch.write("".join(f"addr add {target}/32 dev lo\n" for target in targets))
    subprocess.run(["ip", "-batch", batch.name], check=True)
    os.unlink(batch.name)
    program = PROGRAMS[name]()
    directory = tempfile.mkdtemp(prefix="echoprobe-bench-")
    cgroup = Cgroup(f"echoprobe-bench-{os.getpid()}")
    process = subprocess.Popen(program.command(targets, directory), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=cgroup.enter)
    pool = Pool()
    try:
        if not wait_for_port(pool, 30):
            raise RuntimeError(f"{name} does not answer on port {PORT}")
        scrape = (lambda: program.scrape(pool, targets)) if name == "blackbox" else \
            (lambda: get(pool, "/metrics"))
        tick = time.monotonic()
        warm_end = tick + WARM_UP_SECONDS
        while time.monotonic() < warm_end:
            scrape()
            tick += scrape_seconds
            time.sleep(max(0.0, tick - time.monotonic()))
        replies_before, requests_before = program.counts(pool, targets)
        cpu_before = cgroup.cpu_seconds()
        start = time.monotonic()
        tick = start
        pss_samples = []
        while time.monotonic() < start + seconds:
            scrape()
            pss_samples.append(cgroup.pss_kib())
            tick += scrape_seconds
            time.sleep(max(0.0, min(tick, start + seconds) - time.monotonic()))
        cpu = cgroup.cpu_seconds() - cpu_before
        elapsed = time.monotonic() - start
        replies_after, requests_after = program.counts(pool, targets)
        kernel = cgroup.kernel_bytes()
        processes = len(cgroup.pids())
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        cgroup.remove()
        shutil.rmtree(directory, ignore_errors=True)
    minute = 60 / elapsed
    replies = [(replies_after.get(t, 0) - replies_before.get(t, 0)) * minute for t in targets]
    # A request in flight at either end of the window is counted on one side only: without
    # loss a target's requests and replies differ by at most one.
    unanswered = [(requests_after.get(t, 0) - requests_before.get(t, 0)) -
                  (replies_after.get(t, 0) - replies_before.get(t, 0)) for t in targets]
    return {"program": name, "targets": size, "scrape_seconds": scrape_seconds,
            "cpu_seconds_a_minute": cpu * minute, "pss_mib": max(pss_samples) / 1024,
            "kernel_mib": kernel / 2**20, "processes": processes,
            "fewest_replies_a_minute": min(replies), "most_replies_a_minute": max(replies),
            "most_unanswered": max(unanswered), "window_seconds": elapsed}


def ensure_peers():
    missing = [package for path, package in ((SMOKEPING, "prometheus-smokeping-prober"),
                                             (BLACKBOX, "prometheus-blackbox-exporter"))
               if not os.access(path, os.X_OK)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", *missing], check=True,
                       env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    # Debian starts the packages' own services; the benchmark runs its own copies.
    for service in ("prometheus-smokeping-prober", "prometheus-blackbox-exporter"):
        subprocess.run(["systemctl", "stop", service], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def table(results):
    lines = ["| program | targets | scrape every | CPU, s a minute | PSS, MiB | kernel, MiB | "
             "processes | replies a minute per target (fewest–most) | most unanswered by a target |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        lines.append(f"| {r['program']} | {r['targets']} | {r['scrape_seconds']} s | "
                     f"{r['cpu_seconds_a_minute']:.3f} | {r['pss_mib']:.1f} | {r['kernel_mib']:.1f} | "
                     f"{r['processes']} | {r['fewest_replies_a_minute']:.0f}–"
                     f"{r['most_replies_a_minute']:.0f} | {r['most_unanswered']:.0f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--sizes", default="10,100,1000,2000")
    parser.add_argument("--large", type=int, default=10000)
    parser.add_argument("--only", choices=sorted(PROGRAMS))
    parser.add_argument("--json", default=os.path.join(ROOT, "build/bench/exporter.json"))
    parser.add_argument("--one", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.one:
        name, size, scrape_seconds = options.one.split(",")
        print(json.dumps(one_run(name, int(size), float(scrape_seconds), options.seconds)))
        return
    if os.geteuid() != 0:
        sys.exit("bench/exporter.py: needs root: raw sockets, network namespaces and cgroups")
    if not os.access(EXPORTER, os.X_OK):
        sys.exit(f"bench/exporter.py: {EXPORTER} is missing (cmake --workflow --preset release)")
    ensure_peers()
    sizes = [int(size) for size in options.sizes.split(",")]
    runs = [(name, size, 1) for size in sizes for name in PROGRAMS]
    runs += [("echoprobe-exporter", size, 15) for size in (1000, 2000, options.large)]
    if options.only:
        runs = [run for run in runs if run[0] == options.only]
    results = []
    for name, size, scrape_seconds in runs:
        done = subprocess.run(["unshare", "-n", "--", sys.executable, os.path.abspath(__file__),
                               "--seconds", str(options.seconds), "--one",
                               f"{name},{size},{scrape_seconds}"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{name} at {size}: failed: {done.stderr.strip()[-500:]}", file=sys.stderr)
            continue
        result = json.loads(done.stdout)
        results.append(result)
        print(json.dumps(result), file=sys.stderr)
    os.makedirs(os.path.dirname(options.json), exist_ok=True)
    with open(options.json, "w") as file:
        json.dump(results, file, indent=1)
    print(table(results))


if __name__ == "__main__":
    main()
