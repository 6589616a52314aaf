"""What a probe's CPU and counting come to under a flood of foreign echo replies (section 6 of
the report)."""

from common import (ADDRESSES, MILLISECOND_NS, PROBES, SECOND_NS, Scenario, metric_table,
                    probe_packets, wire_round_trips_ms)

FLOOD_RATE = 30000
FLOOD_SECONDS = 10
FLOOD_LAUNCH_AFTER_MS = 500


def echoprobe_rows(out):
    """(n, ok_pct, last) of every CSV row echoprobe wrote."""
    rows = []
    for line in out.splitlines()[1:]:
        fields = line.split(",")
        if len(fields) == 7:
            rows.append((int(fields[1]), fields[2], int(fields[3].removesuffix("ms"))))
    return rows


def flood_figures(probe, address, run):
    requests, replies = probe_packets(run, address)
    figures = {
        "cpu_ms": (run["user_ns"] + run["system_ns"]) / MILLISECOND_NS,
        "flood_sent": run["flood_sent"],
        "flood_rate": run["flood_sent"] / (run["flood_ns"] / SECOND_NS),
        "flood_collisions": run["flood_collisions"],
        "wire_round_trip_max_ms": max(wire_round_trips_ms(requests, replies), default=-1),
    }
    if probe == "echoprobe":
        rows = echoprobe_rows(run["stdout"])
        wire = wire_round_trips_ms(requests, replies)
        # Plausible: replies 1 to 5 counted once each, nothing lost, and every reported round
        # trip the wire round trip cut to whole milliseconds (loopback: 0 ms).
        figures["plausible"] = (
            [row[0] for row in rows] == list(range(1, 6)) and
            all(row[1] == "0%" for row in rows) and
            len(wire) == len(rows) and
            all(row[2] == int(trip) for row, trip in zip(rows, wire)))
        figures["reported_ms"] = [row[2] for row in rows]
    return figures


FLOOD = Scenario("flood", 5, ["--trace", "0", "--flood-rate", str(FLOOD_RATE), "--flood-seconds",
                              str(FLOOD_SECONDS), "--launch-after-ms", str(FLOOD_LAUNCH_AFTER_MS)],
                 flood_figures)


def section(flood, cpu):
    """Section 6 and its verdict; `cpu` is the plain runs' CPU, as cost_sections gives it."""
    lines, verdicts = [], []
    table, flood_cpu = metric_table(
        flood, "cpu_ms", "ms of CPU", 2,
        f"6. CPU of a 5-reply run under {FLOOD_RATE:,} foreign echo replies a second")
    lines += table
    rates = [f["flood_rate"] for cell in flood.values() for f in cell]
    collisions = sum(f["flood_collisions"] for cell in flood.values() for f in cell)
    plausible = [f["plausible"] for a in ADDRESSES for f in flood[("echoprobe", a)]]
    reported = sorted({ms for a in ADDRESSES for f in flood[("echoprobe", a)]
                       for ms in f["reported_ms"]})
    lines += [f"Flood: {FLOOD_SECONDS} s per run, achieved {min(rates):,.0f}–{max(rates):,.0f} "
              f"messages a second; flood messages that carried a probe's identifier: "
              f"{collisions}. echoprobe's counted replies plausible (n = 1..5, 0% loss, each "
              f"round trip the wire's cut to whole ms) in {sum(plausible)} of {len(plausible)} "
              f"runs; round trips it reported: {reported} ms.", ""]
    lines += ["What the flood added to each probe's median CPU (flood run − plain run, ms): " +
              "; ".join(f"{address}: " + ", ".join(
                  f"{probe} {flood_cpu[address][probe][0] - cpu[address][probe][0]:+.2f}"
                  for probe in PROBES) for address in ADDRESSES) + ".", ""]
    met = all(flood_cpu[a]["echoprobe"][0] <= flood_cpu[a]["ping"][0] for a in ADDRESSES) and \
        all(plausible) and plausible
    verdicts.append(("6. Flood CPU ≤ ping's, counted round trips correct", met))
    return lines, verdicts
