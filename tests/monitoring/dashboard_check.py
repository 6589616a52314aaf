#!/usr/bin/env python3
"""Checks the Grafana dashboards of contrib/grafana/:

  tests/monitoring/dashboard_check.py [--prometheus URL] DASHBOARD.json...

Each file must be a dashboard that Grafana imports as it stands: unique panel ids, a place on
the grid for every panel, every query on the dashboard's Prometheus variable, and every
variable that a query names defined on the dashboard. With --prometheus (the base URL of a
Prometheus that has scraped echoprobe-exporter), every query of every panel and the series of
every variable's label_values() are asked of its /api/v1/query, with each variable standing
for every value (.*) and each interval for 1m, and must give data back. Prints each fault and
exits 1 when there is any."""

import argparse
import json
import re
import sys
import urllib.error
import urllib.parse
import urllib.request

# The variables Grafana itself defines, and what each stands for here.
BUILTINS = {"__rate_interval": "1m", "__interval": "1m", "__range": "1m", "__range_s": "60",
            "__range_ms": "60000", "__interval_ms": "60000"}
# $name, ${name}, ${name:format} and [[name]]; $1 and ${1} are label_replace's references.
REFERENCE = re.compile(r"\$\{(\w+)(?::\w+)?\}|\$(\w+)|\[\[(\w+)\]\]")
LABEL_VALUES = re.compile(r"^label_values\((.*),\s*(\w+)\)$", re.S)
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}


def panels_of(dashboard):
    """Every panel of the dashboard, the panels inside rows too."""
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])


def substitute(text, variables):
    """The text with each variable replaced, and the names of those the dashboard lacks."""
    unknown = []

    def replace(match):
        name = next(group for group in match.groups() if group is not None)
        if name.isdigit():
            return match.group(0)
        if name in BUILTINS:
            return BUILTINS[name]
        if name not in variables:
            unknown.append(name)
        return ".*"

    return REFERENCE.sub(replace, text), unknown


def queries_of(dashboard):
    """(where, query) for every panel query and every variable's query."""
    for panel in panels_of(dashboard):
        for target in panel.get("targets", []):
            yield f"panel {panel.get('title')!r} query {target.get('refId')}", target.get("expr", "")
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") == "query":
            query = variable.get("query")
            query = query.get("query", "") if isinstance(query, dict) else query or ""
            yield f"variable {variable.get('name')!r}", query


def structure_faults(dashboard):
    """The faults that Grafana's import would show, or that leave a panel blank."""
    faults = []
    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    if variables.get("datasource", {}).get("type") != "datasource":
        faults.append("no datasource variable named 'datasource'")
    seen = set()
    for panel in panels_of(dashboard):
        title = panel.get("title")
        if panel.get("id") in seen:
            faults.append(f"panel {title!r}: id {panel.get('id')} is used twice")
        seen.add(panel.get("id"))
        if sorted(panel.get("gridPos", {})) != ["h", "w", "x", "y"]:
            faults.append(f"panel {title!r}: no full gridPos")
        if panel.get("type") == "row":
            repeat = panel.get("repeat")
            if repeat and not variables.get(repeat, {}).get("multi"):
                faults.append(f"row {title!r} repeats over {repeat!r}, not a multi-value variable")
            continue
        targets = panel.get("targets") or []
        if not targets:
            faults.append(f"panel {title!r}: no query")
        if panel.get("datasource") != DATASOURCE:
            faults.append(f"panel {title!r}: datasource {panel.get('datasource')!r}")
        for target in targets:
            if target.get("datasource") != DATASOURCE or not target.get("expr", "").strip():
                faults.append(f"panel {title!r} query {target.get('refId')}: no expression on "
                              f"the dashboard's Prometheus")
        if len({t.get("refId") for t in targets}) != len(targets):
            faults.append(f"panel {title!r}: a refId is used twice")
    for where, query in queries_of(dashboard):
        _, unknown = substitute(query, variables)
        faults += [f"{where}: no variable {name!r} on the dashboard" for name in unknown]
    return faults


def ask(prometheus, query):
    """The result of an instant query, or the error as text."""
    url = prometheus.rstrip("/") + "/api/v1/query?" + urllib.parse.urlencode({"query": query})
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
    except urllib.error.HTTPError as error:
        answer = json.load(error)
    except (urllib.error.URLError, OSError, ValueError) as error:
        return f"no answer: {error}"
    if answer.get("status") != "success":
        return f"{answer.get('errorType')}: {answer.get('error')}"
    return answer["data"]["result"]


def data_faults(dashboard, prometheus):
    """The queries that Prometheus refuses or answers with nothing."""
    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    faults = []
    for where, query in queries_of(dashboard):
        query, _ = substitute(query, variables)
        label_values = LABEL_VALUES.match(query.strip())
        if label_values:
            # The label itself may be one that the exporter does not set yet (ip): the variable
            # then offers All alone. Its series must be there.
            query = f"count({label_values.group(1)})"
        result = ask(prometheus, query)
        if isinstance(result, str):
            faults.append(f"{where}: {result}\n  {query}")
        elif not result:
            faults.append(f"{where}: no data\n  {query}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prometheus", help="the base URL of a Prometheus to ask")
    parser.add_argument("dashboards", nargs="+")
    arguments = parser.parse_args()
    faults = []
    uids = {}
    queries = 0
    for name in arguments.dashboards:
        try:
            with open(name, encoding="utf-8") as file:
                dashboard = json.load(file)
        except (OSError, ValueError) as error:
            faults.append(f"{name}: {error}")
            continue
        uid = dashboard.get("uid")
        if not uid or uid in uids:
            faults.append(f"{name}: uid {uid!r} is missing or also that of {uids.get(uid)}")
        uids[uid] = name
        found = structure_faults(dashboard)
        queries += sum(1 for _ in queries_of(dashboard))
        if arguments.prometheus:
            found += data_faults(dashboard, arguments.prometheus)
        faults += [f"{name}: {fault}" for fault in found]
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        asked = " each gave data" if arguments.prometheus else " (not asked of a Prometheus)"
        print(f"dashboard_check: {len(uids)} dashboards, {queries} queries{asked}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
