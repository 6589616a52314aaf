"""How closely a probe keeps its 1 s schedule over 10 requests: the worst interval and the
drift, beside a minimal timerfd loop (section 3 of the report)."""

from common import (ADDRESSES, MILLISECOND_NS, PACER, SECOND_NS, Scenario, median_range,
                    metric_table, probe_packets, send_stamp_figures, show, stamp_summary)


def spacing_figures(probe, address, run):
    requests, _ = probe_packets(run, address)
    times = [seen[0] for seen in requests]
    intervals = [later - earlier for earlier, later in zip(times, times[1:])]
    return {
        "requests": len(times),
        "worst_interval_deviation_ms":
            max(abs(interval - SECOND_NS) for interval in intervals) / MILLISECOND_NS,
        "drift_ms": (times[-1] - times[0] - (len(times) - 1) * SECOND_NS) / MILLISECOND_NS,
        "deviations_ms": [(interval - SECOND_NS) / MILLISECOND_NS for interval in intervals],
    } | (send_stamp_figures(requests) if probe in ("echoprobe", PACER) else {})


SPACING = Scenario("spacing", 10, ["--trace", "0"], spacing_figures)


def section(spacing):
    """Section 3 and its verdict."""
    lines, verdicts = [], []
    table, worst = metric_table(spacing, "worst_interval_deviation_ms", "ms", 3,
                                "3a. Worst single interval's deviation from 1 s (10 requests)")
    lines += table
    table, drift = metric_table(spacing, "drift_ms", "ms (last − first − 9 s)", 3,
                                "3b. Cumulative drift over 10 requests")
    lines += table
    met = all(worst[a]["echoprobe"][2] <= 0.2 and
              max(abs(drift[a]["echoprobe"][1]), abs(drift[a]["echoprobe"][2])) <= 0.3
              for a in ADDRESSES)
    for address in ADDRESSES:
        runs = spacing[("echoprobe", address)]
        deviations = [d for f in runs for d in f["deviations_ms"]]
        lines.append(
            f"echoprobe, {address}: rounds whose worst interval is within 0.2 ms: "
            f"{sum(f['worst_interval_deviation_ms'] <= 0.2 for f in runs)} of {len(runs)}; "
            f"intervals within 0.2 ms: {sum(abs(d) <= 0.2 for d in deviations)} of "
            f"{len(deviations)}; the others (ms): "
            f"{[round(d, 3) for d in deviations if abs(d) > 0.2]}. " + stamp_summary(runs))
        lines.append("")
        pacer = spacing.get((PACER, address), [])
        if pacer:
            worst_pacer = median_range([f["worst_interval_deviation_ms"] for f in pacer])
            lines.append(
                f"Reference, {address}: a minimal timerfd loop (`bench_pacer`) in the same rounds "
                f"had a worst interval of {show(worst_pacer, 3)} ms, within 0.2 ms in "
                f"{sum(f['worst_interval_deviation_ms'] <= 0.2 for f in pacer)} of {len(pacer)} "
                "rounds. " + stamp_summary(pacer))
            lines.append("")
    verdicts.append(("3. Worst interval within 0.2 ms, drift ≤ 0.3 ms (every round)", met))
    return lines, verdicts
