#!/usr/bin/python3
"""echoprobe-plot: the per-minute figures against a plain recount, hostile input as one-line
refusals, the picture, and the Prometheus side against a stand-in server."""

import datetime
import http.server
import importlib.machinery
import importlib.util
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "echoprobe-plot")
loader = importlib.machinery.SourceFileLoader("echoprobe_plot", SCRIPT)
spec = importlib.util.spec_from_loader("echoprobe_plot", loader)
plot = importlib.util.module_from_spec(spec)
loader.exec_module(plot)

START = datetime.datetime(2026, 12, 21, 8, 0, tzinfo=datetime.timezone.utc)
OUTAGE = (START + datetime.timedelta(minutes=6, seconds=10), START + datetime.timedelta(minutes=6, seconds=50))
MINUTE = datetime.timedelta(minutes=1)
# Seconds whose reply came 1 s late, and whose reply was lost.
LATE = {130, 131, 480}
LOST = {75, 500, 510, 520, 530}


def stamp(when):
    return f"{when:%Y-%m-%dT%H:%M:%SZ}"


def row(when, n, trip):
    return f"{stamp(when)},{n},0%,{trip}ms,150ms,20ms,5ms"


def fixture_csv():
    """The probe's CSV: 12 ms, 80-150 ms in minutes 3 and 4, three replies 1 s late, one reply
    lost in minute 1 and four in minute 8, and no reply from 08:06:10 for 40 s."""
    lines = ["ts,n,ok_pct,last,max,avg,stddev"]
    n = 0
    for second in range(10 * 60):
        when = START + datetime.timedelta(seconds=second)
        if OUTAGE[0] <= when < OUTAGE[1] or second in LOST:
            continue
        n += 1
        trip = 80 + (second * 7) % 71 if 3 <= second // 60 < 5 else 12 + second % 3
        lines.append(row(when, n, 1000 if second in LATE else trip))
    return lines


def run_plot(arguments, stdin=b""):
    return subprocess.run([sys.executable, SCRIPT, *arguments], input=stdin,
                          capture_output=True, timeout=60)


def recount(rows):
    """What the figures of (time, round trip) rows are, counted the plain way: sorted, every
    minute's round trips listed, outages between neighbours."""
    rows = sorted(rows)
    minutes = {}
    for when, trip in rows:
        minutes.setdefault(when.replace(second=0), []).append(trip)
    figures = {}
    for minute, trips in minutes.items():
        trips.sort()
        figures[minute] = {"answered": len(trips), "low": trips[0], "high": trips[-1],
                           "median": statistics.median(trips),
                           "p10": plain_percentile(trips, 0.1), "p90": plain_percentile(trips, 0.9)}
    outages = [(before[0].timestamp(), after[0].timestamp()) for before, after in zip(rows, rows[1:])
               if (after[0] - before[0]).total_seconds() >= plot.OUTAGE_SECONDS]
    return figures, outages


def plain_percentile(ordered, share):
    position = share * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


class Summary(unittest.TestCase):
    def test_minutes_carry_loss_from_rows_and_the_outage_is_found(self):
        summary = plot.summarise_text(fixture_csv())
        minutes = summary.figures()
        self.assertEqual(len(minutes), 10)
        by_minute = {m["start"].minute: m for m in minutes}
        self.assertEqual(by_minute[6]["answered"], 20)
        self.assertAlmostEqual(by_minute[6]["loss_pct"], 100 * 40 / 60)
        self.assertEqual(by_minute[2]["loss_pct"], 0)
        self.assertGreaterEqual(by_minute[3]["median"], 80)
        self.assertLessEqual(by_minute[5]["high"], 14)
        self.assertEqual(by_minute[8]["high"], 1000)
        self.assertEqual(summary.outages, [(OUTAGE[0].timestamp() - 1, OUTAGE[1].timestamp())])

    def test_agrees_with_a_plain_recount_of_a_shuffled_run_with_gaps(self):
        generator = random.Random(7)
        rows, second = [], 0
        while second < 4 * 3600:
            second += generator.choice((1, 1, 1, 1, 2, 5, 7, 61, 300))
            rows.append((START + datetime.timedelta(seconds=second), generator.randint(-1, 400)))
        # Out of order by up to a few minutes, as journals put together are.
        shuffled = sorted(rows, key=lambda item: item[0].timestamp() + generator.uniform(0, 240))
        summary = plot.summarise_text(row(when, n, trip) for n, (when, trip) in enumerate(shuffled))
        figures, outages = recount(rows)
        drawn = {m["start"]: m for m in summary.figures() if m["answered"]}
        self.assertEqual(set(drawn), set(figures))
        for minute, expected in figures.items():
            with self.subTest(minute=minute):
                got = {key: drawn[minute][key] for key in expected}
                self.assertEqual(got, expected)
        self.assertEqual(summary.outages, outages)
        self.assertEqual(summary.left_out, 0)
        self.assertEqual(len(summary), (rows[-1][0] - rows[0][0].replace(second=0)) // MINUTE + 1)
        self.assertTrue(all(m["loss_pct"] == 100 for m in summary.figures() if not m["answered"]))

    def test_first_and_last_minute_expect_only_the_seconds_covered(self):
        lines = [row(START + datetime.timedelta(seconds=second), 1, 12) for second in range(30, 150)]
        minutes = plot.summarise_text(lines).figures()
        self.assertEqual([m["expected"] for m in minutes], [30, 60, 30])
        self.assertEqual([m["loss_pct"] for m in minutes], [0, 0, 0])

    def test_reads_json_and_csv_alike_and_skips_other_lines(self):
        lines = ['{"avg":12,"bad_pct":0,"last":12,"max":12,"n":1,"stddev":0,"ts":"2026-12-21T08:00:00Z"}',
                 "2026/12/21 08:00:01 FATAL: sending packet: network is unreachable",
                 "sending packet: network is unreachable",
                 "ts,n,ok_pct,last,max,avg,stddev",
                 "",
                 '{ "ts": "2026-12-21T08:00:01Z", "last": 14 }',
                 "2026-12-21T08:00:02Z,2,33%,-1ms,12ms,5ms,6ms\r"]
        minute = plot.summarise_text(lines).figures()[0]
        self.assertEqual((minute["answered"], minute["low"], minute["median"], minute["high"]),
                         (3, -1, 12, 14))

    def test_rows_far_out_of_order_are_left_out_and_counted(self):
        lines = [row(START + datetime.timedelta(minutes=minute), 1, 12) for minute in (0, 30, 31)]
        lines.insert(2, row(START + datetime.timedelta(minutes=5), 1, 12))
        summary = plot.summarise_text(lines)
        self.assertEqual((summary.left_out, summary.first_left_out), (1, 3))
        self.assertEqual(summary.warnings,
                         ["1 row more than 10 minutes out of time order left out, the first on line 3"])
        self.assertEqual(sum(m["answered"] for m in summary.figures()), 3)

    def test_a_span_up_to_the_limit_is_counted(self):
        last = START + datetime.timedelta(days=plot.MAX_SPAN_DAYS)
        summary = plot.summarise_text([row(START, 1, 12), row(last, 2, 12)])
        self.assertEqual(len(summary), plot.MAX_SPAN_DAYS * 1440 + 1)
        self.assertEqual((summary.answered[0], summary.answered[-1], sum(summary.answered)), (1, 1, 2))
        with self.assertRaises(plot.Refusal):
            plot.summarise_text([row(START, 1, 12), row(last + MINUTE, 2, 12)])

    def test_counting_grows_with_the_rows_not_faster(self):
        def seconds_for(count):
            lines = [row(START + datetime.timedelta(seconds=second), second, 12 + second % 5)
                     for second in range(count)]
            best = math.inf
            for _ in range(3):
                began = time.perf_counter()
                plot.summarise_text(lines)
                best = min(best, time.perf_counter() - began)
            return best

        small, large = seconds_for(50_000), seconds_for(200_000)
        # Four times the rows; a count per minute that rescanned the rows would take sixteen.
        self.assertLess(large / small, 8, f"{small:.3f} s for 5e4 rows, {large:.3f} s for 2e5")


def hostile_inputs():
    """(name, input, what the one line must say)."""
    first = '{"avg":12,"bad_pct":0,"last":12,"max":12,"n":1,"stddev":0,"ts":"2026-12-21T08:00:00Z"}'
    good = row(START, 1, 12)
    return [
        ("a century between two JSON lines",
         first + "\n" + first.replace("2026-12-21", "2126-12-21"), "line 2: 2126-12-21T08:00Z is 36524 days after"),
        ("a year-9999 time stamp", "9999-12-31T23:59:59Z,1,0%,12ms,12ms,12ms,0ms", "line 1: time stamp 9999-12-31T23:59 out of range"),
        ("a year before 1970", good + "\n" + row(START, 1, 12).replace("2026", "1969"), "line 2: time stamp 1969-"),
        ("a month 13", good.replace("-12-", "-13-"), "line 1: no such time: 2026-13-21T08:00"),
        ("a second 61", '{"ts":"2026-12-21T08:00:61Z","last":12}', "line 1: no such time: second 61"),
        ("deep nesting in a JSON line", '{"a":' * 12000 + "1" + "}" * 1000, "line 1: JSON nested too deeply"),
        ("deep nesting beyond the line limit", "[" * 100_000, "line 1: longer than 65536 bytes"),
        ("a non-UTF-8 byte in a row", good + "\n" + good.replace("12ms", "12\xffms", 1), "line 2: not UTF-8 text (byte 29)"),
        ("a non-UTF-8 byte in other text", "ts,n,ok_pct,last,max,avg,stddev\nhello \xfe\n" + good, "line 2: not UTF-8 text"),
        ("a line without end", good + "\n" + "x" * 300_000, "line 2: longer than 65536 bytes"),
        ("a row of the wrong form", good.replace("12ms", "12.5ms", 1), "line 1: not a row of the form"),
        ("a round trip of 5000 digits", '{"ts":"2026-12-21T08:00:00Z","last":' + "9" * 5000 + "}", "line 1: not JSON the probe writes"),
        ("a round trip beyond a day", good.replace(",12ms", ",99999999999ms", 1), "line 1: round trip 99999999999 ms out of range"),
        ("an infinite round trip", '{"ts":"2026-12-21T08:00:00Z","last":1e999}', "line 1: round trip inf ms out of range"),
        ("a NaN round trip", '{"ts":"2026-12-21T08:00:00Z","last":NaN}', "line 1: round trip nan ms out of range"),
        ("a round trip as text", '{"ts":"2026-12-21T08:00:00Z","last":"12"}', 'line 1: no "last" round trip'),
        ("a time stamp as a number", '{"ts":20261221,"last":12}', 'line 1: no "ts" time stamp'),
        ("a cut JSON line", '{"ts":"2026-12-21T08:00:00Z","last":1', "line 1: not JSON: Expecting"),
        ("two JSON values on a line", "{}[]", "line 1: not JSON: Extra data"),
        ("ten probes in one minute", "\n".join([good] * 601), "line 601: more than 600 rows in the minute from 2026-12-21T08:00Z"),
    ]


class Journal(unittest.TestCase):
    """--unit reads journalctl's output as it comes; a stand-in journalctl on PATH."""

    def run_with_journal(self, script):
        with tempfile.TemporaryDirectory() as directory:
            journalctl = os.path.join(directory, "journalctl")
            with open(journalctl, "w") as file:
                file.write("#!/bin/sh\n" + script)
            os.chmod(journalctl, 0o755)
            environment = dict(os.environ, PATH=directory + os.pathsep + os.environ["PATH"])
            output = os.path.join(directory, "unit.png")
            result = subprocess.run([sys.executable, SCRIPT, "--unit", "echoprobe@t.service",
                                     "--since", "today", "-o", output],
                                    capture_output=True, timeout=60, env=environment)
            return result, os.path.exists(output)

    def test_draws_the_units_lines(self):
        lines = "\n".join(fixture_csv()[1:])
        result, drawn = self.run_with_journal(
            f'test "$*" = "-u echoprobe@t.service -t echoprobe -o cat --no-pager --since today" '
            f"|| exit 9\ncat <<'EOF'\n{lines}\nEOF\n")
        self.assertEqual((result.returncode, result.stderr, drawn), (0, b"", True))

    def test_failures_end_in_one_line_and_status_2(self):
        cases = [
            ("echo 'No journal files were found.' >&2; exit 1", "journalctl: No journal files were found."),
            ("exit 3", "journalctl: status 3"),
            ("echo 9999-01-01T00:00:00Z,1,0%,1ms,1ms,1ms,0ms; sleep 30", "line 1: time stamp 9999-01-01T00:00 out of range"),
        ]
        for script, message in cases:
            with self.subTest(script):
                began = time.monotonic()
                result, _ = self.run_with_journal(script)
                HostileInput.assert_refused(self, result, message)
                # A refusal ends the stand-in too rather than waiting for it.
                self.assertLess(time.monotonic() - began, 20)


class HostileInput(unittest.TestCase):
    def test_each_ends_in_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as directory:
            output = os.path.join(directory, "plot.png")
            for name, text, message in hostile_inputs():
                with self.subTest(name):
                    result = run_plot(["-", "-o", output], text.encode("latin-1"))
                    self.assert_refused(result, message)
            self.assertFalse(os.path.exists(output))

    def test_bad_arguments_and_places_end_in_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as directory:
            good = os.path.join(directory, "probe.csv")
            with open(good, "w") as file:
                file.write(row(START, 1, 12) + "\n")
            cases = [
                (["/nonexistent/probe.csv", "-o", "x.png"], "/nonexistent/probe.csv: No such file or directory"),
                ([directory, "-o", "x.png"], f"{directory}: Is a directory"),
                ([good, "-o", "x.gif"], "the output must end in .png or .svg"),
                ([good, "-o", "/nonexistent/x.png"], "/nonexistent/x.png: No such file or directory"),
                ([good], "the following arguments are required: -o/--output"),
                (["--prometheus", "127.0.0.1:1", "-o", "x.png"], "--prometheus needs --target"),
                ([good, "--target", "a", "-o", "x.png"], "--target needs --prometheus"),
                ([good, "--step", "5m", "-o", "x.png"], "--step needs --prometheus"),
                ([good, "--since", "today", "-o", "x.png"], "--since needs --unit"),
                ([good, "--prometheus", "h", "--target", "a", "-o", "x.png"], "--prometheus reads no file"),
                (["--prometheus", "ftp://host", "--target", "a", "-o", "x.png"], "--prometheus: not an http:// or https:// address"),
                (["--prometheus", "h", "--target", "a", "--step", "0s", "-o", "x.png"], "argument --step: not a duration"),
                (["--prometheus", "h", "--target", "a", "--last", "30d", "--step", "1s", "-o", "x.png"], "2592000 points asked for, at most 11000"),
                (["--prometheus", "h", "--target", "a", "--end", "yesterday", "-o", "x.png"], "argument --end: not a time"),
                (["--prometheus", "h", "--target", "a", "--last", "30s", "-o", "x.png"], "--last must be at least one --step"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments):
                    self.assert_refused(run_plot(arguments), message)

    def test_an_input_without_probe_lines_is_status_1(self):
        result = run_plot(["-", "-o", "x.png"], b"ts,n,ok_pct,last,max,avg,stddev\n")
        self.assertEqual((result.returncode, result.stderr), (1, b"echoprobe-plot: no probe lines in the input\n"))

    def assert_refused(self, result, message):
        error = result.stderr.decode()
        self.assertEqual(result.returncode, 2, error)
        self.assertNotIn("Traceback", error)
        self.assertEqual(error.count("\n"), 1, error)
        self.assertTrue(error.startswith("echoprobe-plot: "), error)
        self.assertIn(message, error)


class Columns(unittest.TestCase):
    def test_a_long_span_is_drawn_in_columns_that_keep_loss_extremes_and_outages(self):
        import numpy

        count = plot.MAX_COLUMNS * 3
        summary = plot.Summary(int(START.timestamp()), 60, plot.LINES)
        for index in range(count):
            trip = 12 + index % 3
            late = 1000 if index == 4 else trip + 2
            summary.append(60 if index % 3 else 30, 60, (trip - 1, trip, trip, trip + 1, late))
        summary.add_outage(summary.origin + 30, summary.origin + 40)
        columns = plot.Columns(summary, numpy)
        self.assertEqual((columns.per, len(columns.loss)), (3, plot.MAX_COLUMNS))
        self.assertAlmostEqual(columns.loss[0], 100 * 30 / 180)
        self.assertEqual((columns.low[1], columns.median[1], columns.high[1]), (11, 13, 1000))
        _, trips_axes, _ = plot.render(summary, "long")
        self.assertLess(trips_axes.get_ylim()[1], 20)
        shaded = trips_axes.collections[0].get_paths()[0].get_extents()
        self.assertGreaterEqual(shaded.width, 3 / 1440 * 0.999)


class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import matplotlib.image

        summary = plot.summarise_text(fixture_csv())
        cls.figure, cls.trips_axes, cls.loss_axes = plot.render(summary, "fixture")
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "plot.png")
            cls.figure.savefig(path)
            cls.pixels = matplotlib.image.imread(path)

    def colour(self, axes, when, y):
        import matplotlib.dates

        x, y = axes.transData.transform((matplotlib.dates.date2num(when), y))
        height = self.pixels.shape[0]
        red, green, blue = (round(channel * 255) for channel in self.pixels[height - round(y), round(x)][:3])
        return f"#{red:02x}{green:02x}{blue:02x}"

    def test_the_outage_minute_shows_its_loss_and_the_outage_is_shaded(self):
        self.assertEqual(self.colour(self.loss_axes, START + 6.5 * MINUTE, 50), plot.LOSS)
        self.assertNotEqual(self.colour(self.loss_axes, START + 6.5 * MINUTE, 80), plot.LOSS)
        self.assertNotEqual(self.colour(self.loss_axes, START + 2.5 * MINUTE, 5), plot.LOSS)
        self.assertEqual(self.colour(self.trips_axes, OUTAGE[0] + datetime.timedelta(seconds=20), 140), plot.OUTAGE)

    def test_the_median_takes_the_colour_of_its_minutes_loss(self):
        more_than_half = plot.LOSS_COLOURS[-1][1]
        expected = {2: plot.LOSS_COLOURS[0][1], 1: plot.LOSS_COLOURS[1][1],
                    8: plot.LOSS_COLOURS[2][1], 6: more_than_half}
        for minute, colour in expected.items():
            with self.subTest(minute=minute):
                self.assertEqual(self.colour(self.trips_axes, START + (minute + 0.5) * MINUTE, 13), colour)

    def test_late_replies_are_marked_without_taking_the_axis(self):
        bottom, top = self.trips_axes.get_ylim()
        self.assertEqual(bottom, 0)
        # The congested minutes' p90 is about 145 ms; the late replies are 1000 ms.
        self.assertTrue(140 < top < 200, top)
        marked = [line for line in self.trips_axes.get_lines() if line.get_marker() == "^"]
        self.assertEqual(len(marked), 1)
        minutes = sorted(math.floor(x % 1 * 1440) % 60 for x in marked[0].get_xdata())
        self.assertEqual(minutes, [2, 8])
        self.assertIn("up to 1000 ms", marked[0].get_label())


# A stand-in for Prometheus's /api/v1/query_range over ten one-minute steps of one target:
# round trips of 0.1-0.5 ms; at step 6 half the replies are lost; at step 8 all of them.
BOUNDS = ["0.0001", "0.0002", "0.0005", "0.001", "0.005", "+Inf"]
CUMULATIVE = [0, 20, 60, 60, 60, 60]
PROMETHEUS_END = int(START.timestamp()) + 600
ERROR_TARGET = "broken"


def replies_at(index):
    return {6: 30, 8: 0}.get(index, 60)


def query_answer(query, start, step):
    """The answer of the stand-in for one query, or None for an unknown one."""
    count = round((PROMETHEUS_END - start) / step) + 1

    def matrix(result):
        return {"status": "success", "data": {"resultType": "matrix", "result": result}}

    def values(value_at):
        return [[start + index * step, str(value_at(index))] for index in range(count)]

    if "absent" in query:
        return matrix([])
    if query.startswith("sum by (le) (increase(echoprobe_rtt_seconds_bucket{"):
        return matrix([{"metric": {"le": bound},
                        "values": values(lambda index, cumulative=cumulative: cumulative * replies_at(index) / 60)}
                       for bound, cumulative in zip(BOUNDS, CUMULATIVE)])
    if query.startswith("sum(increase(echoprobe_replies_total{"):
        return matrix([{"metric": {}, "values": values(replies_at)}])
    if query.startswith("sum(increase(echoprobe_requests_total{"):
        return matrix([{"metric": {}, "values": values(lambda index: 60)}])
    return None


class StandIn(http.server.BaseHTTPRequestHandler):
    queries = []

    def do_GET(self):
        address = urllib.parse.urlsplit(self.path)
        parameters = dict(urllib.parse.parse_qsl(address.query))
        StandIn.queries.append(parameters.get("query", ""))
        if address.path != "/api/v1/query_range":
            return self.answer(404, b"404 page not found")
        if ERROR_TARGET in parameters["query"]:
            return self.answer(400, json.dumps({"status": "error", "errorType": "bad_data",
                                                "error": "parse error: unexpected\nsecond line"}).encode())
        if "garbage" in parameters["query"]:
            return self.answer(200, b"[" * 100_000)
        answer = query_answer(parameters["query"], float(parameters["start"]), float(parameters["step"]))
        self.answer(200, json.dumps(answer).encode())

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Prometheus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.address = f"127.0.0.1:{cls.server.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def summary(self, target="192.0.2.1"):
        return plot.summarise_prometheus(f"http://{self.address}", target, PROMETHEUS_END - 540,
                                         PROMETHEUS_END, 60)

    def test_quantiles_finer_than_a_millisecond_and_loss_per_step(self):
        steps = self.summary().figures()
        self.assertEqual(len(steps), 10)
        self.assertEqual(steps[0]["start"], START)
        # Median: rank 30 of 60, the bucket 0.2-0.5 ms holding 40 from the 20 below it.
        self.assertAlmostEqual(steps[0]["median"], 0.2 + 0.3 * 10 / 40)
        self.assertAlmostEqual(steps[0]["p10"], 0.1 + 0.1 * 6 / 20)
        self.assertAlmostEqual(steps[0]["p90"], 0.2 + 0.3 * 34 / 40)
        self.assertEqual([round(step["loss_pct"]) for step in steps], [0] * 6 + [50, 0, 100, 0])
        self.assertNotIn("median", steps[8])
        self.assertAlmostEqual(steps[6]["median"], steps[0]["median"])

    def test_steps_mostly_without_values_are_warned_of(self):
        self.assertEqual(self.summary().warnings, [])
        nan = math.nan
        self.assertEqual(plot.sparse_steps([nan, 60, nan, nan, 60, nan, nan, 60, nan], 15),
                         ["4 of 7 steps without a value: a step of 15 s may hold fewer than two "
                          "scrapes; take a longer --step"])
        self.assertEqual(plot.sparse_steps([nan, 60, nan, 60, nan], 15), [])

    def test_the_target_is_quoted_in_every_query(self):
        StandIn.queries.clear()
        self.summary('a"b\\c')
        self.assertEqual(len(StandIn.queries), 3)
        for query in StandIn.queries:
            self.assertIn('{target="a\\"b\\\\c"}[60s]', query)

    def test_draws_sub_millisecond_round_trips_and_the_silent_step(self):
        summary = self.summary()
        self.assertEqual(summary.outages, [(PROMETHEUS_END - 120, PROMETHEUS_END - 60)])
        _, trips_axes, _ = plot.render(summary, "prometheus")
        self.assertLess(trips_axes.get_ylim()[1], 1)
        with tempfile.TemporaryDirectory() as directory:
            output = os.path.join(directory, "prometheus.svg")
            end = datetime.datetime.fromtimestamp(PROMETHEUS_END, datetime.timezone.utc)
            result = run_plot(["--prometheus", self.address, "--target", "192.0.2.1",
                               "--end", stamp(end), "--last", "10m", "-o", output])
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertTrue(os.path.getsize(output) > 0)

    def test_a_target_without_samples_is_status_1(self):
        result = run_plot(["--prometheus", self.address, "--target", "absent", "-o", "x.png"])
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"echoprobe-plot: no samples of target absent in the range\n"))

    def test_failures_end_in_one_line_and_status_2(self):
        closed = http.server.HTTPServer(("127.0.0.1", 0), StandIn)
        closed_port = closed.server_address[1]
        closed.server_close()
        cases = [
            (self.address, ERROR_TARGET, f"http://{self.address}: HTTP 400: parse error: unexpected"),
            (self.address, "garbage", f"http://{self.address}: the answer is JSON nested too deeply"),
            (self.address + "/elsewhere", "192.0.2.1", "HTTP 404"),
            (f"127.0.0.1:{closed_port}", "192.0.2.1", "Connection refused"),
        ]
        for address, target, message in cases:
            with self.subTest(target=target, address=address):
                result = run_plot(["--prometheus", address, "--target", target, "-o", "x.png"])
                HostileInput.assert_refused(self, result, message)

    def test_answers_of_the_wrong_shape_are_refused(self):
        start, step = PROMETHEUS_END - 540, 60
        cases = [
            ({"status": "success", "data": {"resultType": "vector", "result": []}}, "holds no matrix"),
            ({"status": "success", "data": {"resultType": "matrix", "result": [{"metric": {"le": "x"}, "values": []}]}},
             "a bucket without a number in its le label"),
            ({"status": "success", "data": {"resultType": "matrix",
                                            "result": [{"metric": {"le": "+Inf"}, "values": [[start, 5]]}]}},
             "a sample that is not [time, \"value\"]"),
            ({"status": "success", "data": {"resultType": "matrix",
                                            "result": [{"metric": {"le": "+Inf"}, "values": [[start - 3600, "5"]]}]}},
             "outside the range asked for"),
        ]
        for answer, message in cases:
            with self.subTest(message):
                original = query_answer
                try:
                    globals()["query_answer"] = lambda *_: answer
                    with self.assertRaises(plot.Refusal) as refused:
                        plot.summarise_prometheus(f"http://{self.address}", "t", start, PROMETHEUS_END, step)
                finally:
                    globals()["query_answer"] = original
                self.assertIn(message, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
