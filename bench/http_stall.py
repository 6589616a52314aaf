#!/usr/bin/env python3
"""Scrapes of echoprobe-exporter while other local clients try to hold its HTTP side up.

    sudo python3 bench/http_stall.py [--exporter PATH] [--idle 1000] [--attempts 10000]
                                     [--seconds 20] [--check]

Needs root, for the exporter's raw sockets. Everything stays on the loopback: the exporter
listens on 127.0.0.1 and probes 127.0.0.1. Three clients run at once,
each in a process of its own, all from 127.0.0.1 as a local attacker and a local Prometheus
would be:

- the holder keeps --idle connections open that send nothing, opening a new one whenever the
  exporter drops one;
- the churner makes --attempts connections, each sending half a request head and closing,
  at most 200 at a time;
- the scraper asks GET /metrics ten times a second, each on a new connection, and times it.

A quiet phase first gives the scraper's figures with nobody else. The run ends after
--seconds (or when the churner is done and --seconds have passed); every client and the
exporter are stopped by PID. It prints the scraper's latency percentiles under load and
quiet, the failures, and whether the probe's reply count went on rising. --check exits 1
unless the p99 under load stays under 100 ms, no scrape fails and probing went on (CI uses
it with small counts).
"""

import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPORTER = os.path.join(ROOT, "build/release/src/exporter/echoprobe-exporter")
HOST = "127.0.0.1"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def scrape(port, timeout=5.0):
    """The body of GET /metrics and the seconds it took, or (None, seconds) on failure."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as connection:
            connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            chunks = []
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        response = b"".join(chunks)
        ok = response.startswith(b"HTTP/1.1 200")
        return (response.split(b"\r\n\r\n", 1)[1].decode() if ok else None), time.monotonic() - start
    except OSError:
        return None, time.monotonic() - start


MAX_OPENS = 2_000_000


def hold(port, count, stop_at, opened):
    """Keeps `count` idle connections open until `stop_at` (or MAX_OPENS in all); counts every
    connection opened."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()

    def open_one():
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex((HOST, port))
        selector.register(connection, selectors.EVENT_READ)
        with opened.get_lock():
            opened.value += 1

    for _ in range(count):
        open_one()
    while time.monotonic() < stop_at:
        for key, _ in selector.select(timeout=0.1):
            connection = key.fileobj
            try:
                data = connection.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(connection)
                connection.close()
                if time.monotonic() < stop_at and opened.value < MAX_OPENS:
                    open_one()
    for key in list(selector.get_map().values()):
        key.fileobj.close()


def churn(port, attempts, stop_at, done):
    """Makes `attempts` connections, each with half a request head, at most 200 open at once."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    made = 0
    while (made < attempts or selector.get_map()) and time.monotonic() < stop_at:
        while made < attempts and len(selector.get_map()) < 200:
            connection = socket.socket()
            connection.setblocking(False)
            connection.connect_ex((HOST, port))
            selector.register(connection, selectors.EVENT_WRITE)
            made += 1
        for key, _ in selector.select(timeout=0.1):
            connection = key.fileobj
            try:
                connection.send(b"GET /metrics HTTP/1.1\r\nHost: x")
            except OSError:
                pass
            selector.unregister(connection)
            connection.close()
    done.value = made


def scrape_loop(port, stop_at, results):
    while time.monotonic() < stop_at:
        body, seconds = scrape(port)
        results.append((body is not None, seconds))
        time.sleep(max(0.0, 0.1 - seconds))


def replies(body):
    for line in (body or "").splitlines():
        if line.startswith("echoprobe_replies_total{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def figures(name, results):
    times = [seconds * 1000 for ok, seconds in results if ok]
    failed = sum(1 for ok, _ in results if not ok)
    print(f"{name:>6}: {len(results)} scrapes, {failed} failed, p50 {percentile(times, 0.5):.1f} ms, "
          f"p99 {percentile(times, 0.99):.1f} ms, max {max(times, default=float('nan')):.1f} ms")
    return percentile(times, 0.99), failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exporter", default=EXPORTER)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--attempts", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--quiet-seconds", type=float, default=3)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--exporter-argument", action="append", default=[],
                        help="one more argument for the exporter (an older build's --probe PATH)")
    arguments = parser.parse_args()
    raise_descriptor_limit()

    port = free_port()
    exporter = subprocess.Popen(
        [arguments.exporter, *arguments.exporter_argument, "--listen", f"{HOST}:{port}", HOST],
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while scrape(port, timeout=1)[0] is None:
            if time.monotonic() > deadline or exporter.poll() is not None:
                sys.exit("http_stall: the exporter did not answer")
            time.sleep(0.1)
        manager = multiprocessing.Manager()
        quiet = manager.list()
        scrape_loop(port, time.monotonic() + arguments.quiet_seconds, quiet)
        before = replies(scrape(port)[0])

        stop_at = time.monotonic() + arguments.seconds
        opened = multiprocessing.Value("l", 0)
        made = multiprocessing.Value("l", 0)
        loaded = manager.list()
        workers = [
            multiprocessing.Process(target=hold, args=(port, arguments.idle, stop_at, opened)),
            multiprocessing.Process(target=churn, args=(port, arguments.attempts, stop_at, made)),
        ]
        for worker in workers:
            worker.start()
        time.sleep(min(1.0, arguments.seconds / 4))  # the holder's connections in place
        scrape_loop(port, stop_at, loaded)
        for worker in workers:
            worker.join(timeout=10)
            if worker.is_alive():
                os.kill(worker.pid, 9)
        after = replies(scrape(port)[0])
    finally:
        exporter.terminate()
        exporter.wait(timeout=10)

    print(f"holder opened {opened.value} idle connections ({arguments.idle} at a time), "
          f"churner made {made.value} connection attempts, in {arguments.seconds:g} s")
    figures("quiet", quiet)
    p99, failed = figures("loaded", loaded)
    probing = before is not None and after is not None and after > before
    print(f"probe replies: {before} before the load, {after} after: "
          f"{'probing went on' if probing else 'PROBING STOPPED'}")
    if arguments.check and not (p99 < 100 and failed == 0 and probing):
        sys.exit(1)


if __name__ == "__main__":
    main()
