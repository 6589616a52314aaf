#!/usr/bin/python3
"""echoprobe-plot over a fixture run: ten minutes with a congested stretch and a 40 s outage."""

import datetime
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("echoprobe_plot", os.path.join(HERE, "echoprobe-plot"))
spec = importlib.util.spec_from_loader("echoprobe_plot", loader)
plot = importlib.util.module_from_spec(spec)
loader.exec_module(plot)

START = datetime.datetime(2026, 12, 21, 8, 0, tzinfo=datetime.timezone.utc)
OUTAGE = (START + datetime.timedelta(minutes=6, seconds=10), START + datetime.timedelta(minutes=6, seconds=50))


def fixture_csv():
    """The probe's CSV: 12 ms, 80-150 ms in minutes 3 and 4, and no reply from 08:06:10 for 40 s."""
    lines = ["ts,n,ok_pct,last,max,avg,stddev"]
    n = 0
    for second in range(10 * 60):
        when = START + datetime.timedelta(seconds=second)
        if OUTAGE[0] <= when < OUTAGE[1]:
            continue
        n += 1
        trip = 80 + (second * 7) % 71 if 3 <= second // 60 < 5 else 12 + second % 3
        lines.append(f"{when:%Y-%m-%dT%H:%M:%SZ},{n},{round(100 * (1 - n / (second + 1)))}%,"
                     f"{trip}ms,150ms,20ms,5ms")
    return lines


class Summary(unittest.TestCase):
    def test_minutes_carry_loss_from_rows_and_the_outage_is_shaded(self):
        minutes, outages = plot.summarise(plot.read_rows(fixture_csv()))
        self.assertEqual(len(minutes), 10)
        by_minute = {m["minute"].minute: m for m in minutes}
        self.assertEqual(by_minute[6]["rows"], 20)
        self.assertAlmostEqual(by_minute[6]["loss_pct"], 100 * 40 / 60)
        self.assertEqual(by_minute[2]["loss_pct"], 0)
        self.assertGreaterEqual(by_minute[3]["median"], 80)
        self.assertLessEqual(by_minute[5]["max"], 14)
        self.assertEqual(outages, [(OUTAGE[0] - datetime.timedelta(seconds=1), OUTAGE[1])])

    def test_reads_json_and_csv_alike_and_skips_other_lines(self):
        lines = ['{"avg":12,"bad_pct":0,"last":12,"max":12,"n":1,"stddev":0,"ts":"2026-12-21T08:00:00Z"}',
                 "2026/12/21 08:00:01 FATAL: sending packet: network is unreachable",
                 "ts,n,ok_pct,last,max,avg,stddev",
                 "2026-12-21T08:00:02Z,2,33%,-1ms,12ms,5ms,6ms"]
        self.assertEqual(plot.read_rows(lines), [(START, 12.0), (START + datetime.timedelta(seconds=2), -1.0)])


class Picture(unittest.TestCase):
    def test_the_outage_minute_shows_a_loss_bar_and_the_outage_is_shaded(self):
        import matplotlib.image

        minutes, outages = plot.summarise(plot.read_rows(fixture_csv()))
        figure, trips_axes, loss_axes = plot.render(minutes, outages, "fixture")
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "plot.png")
            figure.savefig(path)
            pixels = matplotlib.image.imread(path)
        height = pixels.shape[0]

        def colour(axes, when, y):
            x, y = axes.transData.transform((matplotlib.dates.date2num(when), y))
            red, green, blue = (round(channel * 255) for channel in pixels[height - round(y), round(x)][:3])
            return f"#{red:02x}{green:02x}{blue:02x}"

        import matplotlib.dates
        minute = datetime.timedelta(minutes=1)
        self.assertEqual(colour(loss_axes, START + 6 * minute + minute / 2, 50), plot.LOSS)
        self.assertNotEqual(colour(loss_axes, START + 6 * minute + minute / 2, 80), plot.LOSS)
        self.assertNotEqual(colour(loss_axes, START + 2 * minute + minute / 2, 5), plot.LOSS)
        self.assertEqual(colour(trips_axes, OUTAGE[0] + datetime.timedelta(seconds=20), 140), plot.OUTAGE)


if __name__ == "__main__":
    unittest.main()
