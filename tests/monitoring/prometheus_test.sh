#!/usr/bin/env bash
# Debian's Prometheus, with the project's rules, scrapes a real echoprobe-exporter whose probes
# watch two hosts in network namespaces made here. One host's link goes down: EchoprobeTargetDown
# must fire for it and not for the other, and its windowed loss read 100 %; the link comes back
# and the alert clears. Needs root, prometheus, promtool, curl, jq and iproute2; installs
# nothing. Bounded: about a minute and a half, three at most.
#
#   sudo tests/monitoring/prometheus_test.sh [EXPORTER [PROBE]]
set -euo pipefail
cd "$(dirname "$0")/../.."
exporter=$(realpath "${1:-build/debug/src/exporter/echoprobe-exporter}")
probe=$(realpath "${2:-build/debug/echoprobe}")

fail() {
  echo "prometheus_test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: network namespaces"
for tool in prometheus promtool curl jq ip; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# The rules' own unit tests first: they need nothing running.
promtool test rules contrib/prometheus/echoprobe.rules.test.yml >/dev/null ||
  fail "promtool test rules contrib/prometheus/echoprobe.rules.test.yml failed"

tag="exp$$"
work=$(mktemp -d "/tmp/echoprobe-prometheus-$tag-XXXXXX")
exporter_pid=""
prometheus_pid=""
cleanup() {
  for pid in "$exporter_pid" "$prometheus_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  for side in a b; do
    ip netns delete "$tag$side" 2>/dev/null || true
    ip link delete "${tag}h$side" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Two hosts, each behind its own veth pair: 198.18.0.2 and 198.18.0.6.
declare -A address=([a]=198.18.0.2 [b]=198.18.0.6)
declare -A gateway=([a]=198.18.0.1 [b]=198.18.0.5)
for side in a b; do
  ip netns add "$tag$side"
  ip link add "${tag}h$side" type veth peer name "${tag}n$side"
  ip link set "${tag}n$side" netns "$tag$side"
  ip address add "${gateway[$side]}/30" dev "${tag}h$side"
  ip link set "${tag}h$side" up
  ip -n "$tag$side" address add "${address[$side]}/30" dev "${tag}n$side"
  ip -n "$tag$side" link set lo up
  ip -n "$tag$side" link set "${tag}n$side" up
done

# Loopback ports that nothing else holds.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
exporter_port=$(free_port)
prometheus_port=$(free_port)

"$exporter" --listen "127.0.0.1:$exporter_port" --probe "$probe" "${address[a]}" "${address[b]}" \
  2>"$work/exporter.log" &
exporter_pid=$!

cp contrib/prometheus/echoprobe.rules.yml "$work/"
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $work/echoprobe.rules.yml
scrape_configs:
  - job_name: echoprobe
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn 2>"$work/prometheus.log" &
prometheus_pid=$!

api="http://127.0.0.1:$prometheus_port/api/v1"
# The value of an instant query's only sample, or "none".
query() {
  curl -s --max-time 2 --get --data-urlencode "query=$1" "$api/query" |
    jq -r 'if .status == "success" and (.data.result | length) == 1 then .data.result[0].value[1] else "none" end' 2>/dev/null ||
    echo none
}
# Waits up to $1 seconds for the query $2 to give exactly $3.
wait_for() {
  local limit=$1 expression=$2 want=$3 got
  for _ in $(seq "$limit"); do
    got=$(query "$expression")
    [ "$got" = "$want" ] && return 0
    sleep 1
  done
  fail "after ${limit} s, $expression is $got, not $want (exporter log: $(tail -3 "$work/exporter.log"))"
}

# Both targets answer and are counted, labelled by target.
for side in a b; do
  wait_for 30 "echoprobe_replies_total{target=\"${address[$side]}\"} > bool 3" 1
  wait_for 10 "echoprobe_rtt_seconds_count{target=\"${address[$side]}\"} > bool 3" 1
done
first=$(query "echoprobe_replies_total{target=\"${address[b]}\"}")
sleep 3
later=$(query "echoprobe_replies_total{target=\"${address[b]}\"}")
[ "${later%.*}" -gt "${first%.*}" ] || fail "replies of ${address[b]} do not grow: $first, then $later"

# The exposition passes promtool's lint.
lint=$(curl -s --max-time 2 "http://127.0.0.1:$exporter_port/metrics" | promtool check metrics 2>&1) ||
  fail "promtool check metrics: $lint"
[ -z "$lint" ] || fail "promtool check metrics: $lint"

# One link down: the alert fires for that target alone, within 30 s.
ip -n "$tag"a link set "${tag}na" down
firing='ALERTS{alertname="EchoprobeTargetDown",alertstate="firing"'
wait_for 30 "count($firing,target=\"${address[a]}\"})" 1
[ "$(query "count($firing})")" = 1 ] || fail "EchoprobeTargetDown fires for more than ${address[a]}"
wait_for 10 "1 - increase(echoprobe_replies_total{target=\"${address[a]}\"}[10s]) / increase(echoprobe_requests_total{target=\"${address[a]}\"}[10s])" 1
[ "$(query "1 - increase(echoprobe_replies_total{target=\"${address[b]}\"}[10s]) / increase(echoprobe_requests_total{target=\"${address[b]}\"}[10s])")" = 0 ] ||
  fail "the loss of ${address[b]} is not 0 while only ${address[a]} is down"

# The link back: the alert clears.
ip -n "$tag"a link set "${tag}na" up
wait_for 30 "count($firing}) or vector(0)" 0
echo "prometheus_test: passed"
