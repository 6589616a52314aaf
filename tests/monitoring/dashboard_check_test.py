#!/usr/bin/env python3
"""Tests of dashboard_check.py's structure checks: each case breaks one thing in a copy of
contrib/grafana/echoprobe.json and wants the fault that names it; the dashboards as they
stand have none. The queries asked of Prometheus are tested by prometheus_test.sh.

  python3 tests/monitoring/dashboard_check_test.py"""

import copy
import json
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.dont_write_bytecode = True
import dashboard_check  # noqa: E402  (the module beside this file)

GRAFANA = HERE.parent.parent / "contrib" / "grafana"


def first_query_panel(dashboard):
    return next(p for p in dashboard_check.panels_of(dashboard) if p.get("targets"))


def variable(dashboard, name):
    return next(v for v in dashboard["templating"]["list"] if v["name"] == name)


def misspell_variable(dashboard):
    target = first_query_panel(dashboard)["targets"][0]
    target["expr"] = target["expr"].replace("$job", "$jobs", 1)


def repeat_single_value(dashboard):
    variable(dashboard, "target")["multi"] = False


def reuse_id(dashboard):
    panels = [p for p in dashboard_check.panels_of(dashboard) if p.get("targets")]
    panels[1]["id"] = panels[0]["id"]


def fixed_datasource(dashboard):
    first_query_panel(dashboard)["datasource"] = {"type": "prometheus", "uid": "P1809F7CD0C75ACF3"}


def empty_query(dashboard):
    first_query_panel(dashboard)["targets"][0]["expr"] = " "


def no_place(dashboard):
    del first_query_panel(dashboard)["gridPos"]["y"]


def bad_variable_query(dashboard):
    variable(dashboard, "instance")["query"]["query"] = 'label_values(echoprobe_up{job=~"$job_name"}, instance)'


CASES = [
    ("a misspelt variable", misspell_variable, "no variable 'jobs' on the dashboard"),
    ("a row repeated over a single value", repeat_single_value, "not a multi-value variable"),
    ("an id used twice", reuse_id, "is used twice"),
    ("a data source of one Grafana", fixed_datasource, "datasource {'type': 'prometheus'"),
    ("an empty query", empty_query, "no expression on the dashboard's Prometheus"),
    ("a panel without its place", no_place, "no full gridPos"),
    ("a variable's query naming no variable", bad_variable_query, "variable 'instance': no variable 'job_name'"),
]


class StructureFaults(unittest.TestCase):
    def setUp(self):
        self.dashboards = {path.name: json.loads(path.read_text()) for path in sorted(GRAFANA.glob("*.json"))}

    def test_the_dashboards_have_none(self):
        self.assertTrue(self.dashboards)
        for name, dashboard in self.dashboards.items():
            with self.subTest(name):
                self.assertEqual(dashboard_check.structure_faults(dashboard), [])

    def test_each_fault_is_named(self):
        for what, breaks, wanted in CASES:
            with self.subTest(what):
                dashboard = copy.deepcopy(self.dashboards["echoprobe.json"])
                breaks(dashboard)
                faults = dashboard_check.structure_faults(dashboard)
                self.assertTrue(any(wanted in fault for fault in faults), faults)

    def test_substitution(self):
        variables = {"job": {}, "ip": {}}
        for text, wanted in [
            ('up{job=~"$job", ip=~"${ip}"}[$__rate_interval]', 'up{job=~".*", ip=~".*"}[1m]'),
            ('x{ip=~"${ip:regex}"}[$__range]', 'x{ip=~".*"}[1m]'),
            ('label_replace(x, "node", "$1", "ip", "(.+)")', 'label_replace(x, "node", "$1", "ip", "(.+)")'),
            ('x{job=~"[[job]]"}', 'x{job=~".*"}'),
        ]:
            with self.subTest(text):
                self.assertEqual(dashboard_check.substitute(text, variables), (wanted, []))


if __name__ == "__main__":
    unittest.main()
