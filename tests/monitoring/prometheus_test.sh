#!/usr/bin/env bash
# Debian's Prometheus, with the project's rules, scrapes three real echoprobe-exporters (a mesh
# of three sources) that probe the two addresses of one name, dns:mesh.test, two hosts in
# network namespaces made here; the name is in a hosts file of the exporters' own mount
# namespace, and they look up no other; the first exporter also has a name that the file lacks,
# none.test, for which EchoprobeTargetDown fires from the start and an error is shown. Every
# query of the Grafana dashboards gives data. One
# host's link goes down: EchoprobeTargetDown must fire for it from every source and not for
# the other, its windowed loss read 100 %, and
# EchoprobeMeshNodeUnreachable name it once, upon which Alertmanager, with
# contrib/prometheus/alertmanager.yml, holds the alerts of each source about it back; the link
# comes back and EchoprobeTargetDown clears.
# Then Prometheus is stopped, one exporter with it, and started again on the same storage: the
# samples from before the stop must not make EchoprobeTargetDown pending, and
# EchoprobeExporterDown must fire for the stopped exporter alone. Needs root, prometheus,
# promtool, prometheus-alertmanager, amtool, curl, jq, python3 and iproute2; installs nothing.
# Bounded: about a minute and a half, four at most.
#
#   sudo tests/monitoring/prometheus_test.sh [EXPORTER [PROBE]]
set -euo pipefail
cd "$(dirname "$0")/../.."
exporter=$(realpath "${1:-build/debug/src/exporter/echoprobe-exporter}")
probe=$(realpath "${2:-build/debug/echoprobe}")

kTestName=prometheus_test
# shellcheck source=tests/lib.sh
source tests/lib.sh
[ "$(id -u)" -eq 0 ] || fail "needs root: network namespaces"
for tool in prometheus promtool prometheus-alertmanager amtool curl jq ip python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# What needs nothing running first: the rules' own tests, the dashboards' structure, and the
# job that EchoprobeExporterDown watches being the one contrib/prometheus/prometheus.yml names.
promtool test rules contrib/prometheus/echoprobe.rules.test.yml >/dev/null ||
  fail "promtool test rules contrib/prometheus/echoprobe.rules.test.yml failed"
amtool check-config contrib/prometheus/alertmanager.yml >/dev/null ||
  fail "amtool check-config contrib/prometheus/alertmanager.yml failed"
tests/monitoring/dashboard_check.py contrib/grafana/*.json >/dev/null ||
  fail "tests/monitoring/dashboard_check.py contrib/grafana/*.json failed"
python3 tests/monitoring/dashboard_check_test.py 2>/dev/null ||
  fail "python3 tests/monitoring/dashboard_check_test.py failed"
job=$(sed -n -E 's/^ *- job_name: *"?([^" ]+)"? *$/\1/p' contrib/prometheus/prometheus.yml)
[ -n "$job" ] && [ "$(wc -l <<<"$job")" -eq 1 ] ||
  fail "contrib/prometheus/prometheus.yml names not one job: $job"
[ "$(grep -c -F "up{job=\"$job\"}" contrib/prometheus/echoprobe.rules.yml)" -eq 1 ] &&
  grep -q -F "absent(up{job=\"$job\"})" contrib/prometheus/echoprobe.rules.yml ||
  fail "EchoprobeExporterDown does not watch job $job, the job of contrib/prometheus/prometheus.yml"

tag="exp$$"
work=$(mktemp -d "/tmp/echoprobe-prometheus-$tag-XXXXXX")
exporter_pids=()
prometheus_pid=""
alertmanager_pid=""
# Ends the process $1 (started here) and waits for it.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for pid in "${exporter_pids[@]}" "$prometheus_pid" "$alertmanager_pid"; do
    [ -n "$pid" ] && stop "$pid"
  done
  for side in a b; do
    ip netns delete "$tag$side" 2>/dev/null || true
    ip link delete "${tag}h$side" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Two hosts, each behind its own veth pair: 198.18.0.2 and 198.18.0.6, both mesh.test.
declare -A address=([a]=198.18.0.2 [b]=198.18.0.6)
mesh=dns:mesh.test
declare -A node=([a]="target=\"$mesh\",ip=\"${address[a]}\"" [b]="target=\"$mesh\",ip=\"${address[b]}\"")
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
prometheus_port=$(free_port)
alertmanager_port=$(free_port)

# Alertmanager with the project's inhibition, on loopback alone and without a cluster.
prometheus-alertmanager --config.file=contrib/prometheus/alertmanager.yml \
  --storage.path="$work/alertmanager" --web.listen-address="127.0.0.1:$alertmanager_port" \
  --cluster.listen-address= --log.level=warn 2>"$work/alertmanager.log" &
alertmanager_pid=$!

# Three exporters, each probing every address of mesh.test: three sources of one mesh. Each
# reads names from its own hosts file alone (unshare execs, so the PID is the exporter's). The
# first has a target that never answers too: a name the file lacks.
printf '%s mesh.test\n' "${address[a]}" "${address[b]}" >"$work/hosts"
echo "hosts: files" >"$work/nsswitch.conf"
instances=()
lost=none.test
for source in 1 2 3; do
  others=()
  [ "$source" = 1 ] && others=("$lost")
  port=$(free_port)
  instances+=("127.0.0.1:$port")
  unshare --mount --propagation private sh -c \
    'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && shift 2 && exec "$@"' \
    sh "$work/hosts" "$work/nsswitch.conf" \
    "$exporter" --listen "127.0.0.1:$port" --probe "$probe" "$mesh" "${others[@]}" \
    2>"$work/exporter$source.log" &
  exporter_pids+=($!)
done

# The scrape job of contrib/prometheus/prometheus.yml, every second, with the rules beside it.
cp contrib/prometheus/echoprobe.rules.yml "$work/"
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $work/echoprobe.rules.yml
alerting:
  alertmanagers:
    - static_configs:
        - targets: ["127.0.0.1:$alertmanager_port"]
scrape_configs:
  - job_name: $job
    static_configs:
      - targets: [$(printf '"%s",' "${instances[@]}" | sed 's/,$//')]
CONFIG
check=$(promtool check config "$work/prometheus.yml" 2>&1) || fail "promtool check config: $check"
start_prometheus() {
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn 2>>"$work/prometheus.log" &
  prometheus_pid=$!
}
start_prometheus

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
  fail "after ${limit} s, $expression is $got, not $want (exporter log: $(tail -3 "$work/exporter1.log"))"
}

# Both hosts answer and are counted by every source, labelled by the mesh's name and their own
# address.
for side in a b; do
  wait_for 30 "count(echoprobe_replies_total{${node[$side]}} > 3)" 3
  wait_for 10 "count(echoprobe_rtt_seconds_count{${node[$side]}} > 3)" 3
done
first=$(query "sum(echoprobe_replies_total{${node[b]}})")
sleep 3
later=$(query "sum(echoprobe_replies_total{${node[b]}})")
[ "${later%.*}" -gt "${first%.*}" ] || fail "replies of ${address[b]} do not grow: $first, then $later"

# The exposition passes promtool's lint.
lint=$(curl -s --max-time 2 "http://${instances[0]}/metrics" | promtool check metrics 2>&1) ||
  fail "promtool check metrics: $lint"
[ -z "$lint" ] || fail "promtool check metrics: $lint"

# The target that never answered is down from the start, and its lookup's error is shown.
firing='alertstate="firing"'
alert() {
  echo "ALERTS{alertname=\"$1\"${2:+,$2}}"
}
wait_for 20 "count($(alert EchoprobeTargetDown "$firing,target=\"$lost\""))" 1
wait_for 5 "count(echoprobe_last_error_info{target=\"$lost\",error=~\"lookup $lost( on .*)?: no such host\"})" 1

# Every panel's query and every variable's series give data.
dashboards=$(tests/monitoring/dashboard_check.py --prometheus "http://127.0.0.1:$prometheus_port" \
  contrib/grafana/*.json 2>&1) || fail "the dashboards: $dashboards"

# One link down: EchoprobeTargetDown fires for that target from every source, within 30 s,
# and for nothing else; EchoprobeMeshNodeUnreachable names that target once, not once a pair.
ip -n "$tag"a link set "${tag}na" down
wait_for 30 "count($(alert EchoprobeTargetDown "$firing,${node[a]}"))" 3
[ "$(query "count($(alert EchoprobeTargetDown "$firing,target=\"$mesh\""))")" = 3 ] ||
  fail "EchoprobeTargetDown fires for more than ${address[a]}"
for side in a b; do
  want=$([ "$side" = a ] && echo 1 || echo 0)
  for instance in "${instances[@]}"; do
    selector="instance=\"$instance\",${node[$side]}"
    wait_for 10 "1 - increase(echoprobe_replies_total{$selector}[10s]) / increase(echoprobe_requests_total{$selector}[10s])" "$want"
  done
done
# Pending once more than half the minute's requests are lost: about 30 s after the link went.
# Firing 30 s later, it holds back in Alertmanager the three EchoprobeTargetDown of that target.
wait_for 75 "count($(alert EchoprobeMeshNodeUnreachable "$firing,${node[a]}"))" 1
[ "$(query "count($(alert EchoprobeMeshNodeUnreachable))")" = 1 ] ||
  fail "EchoprobeMeshNodeUnreachable names more than ${address[a]}, once"
# The states of the alerts named $1 that Alertmanager holds, one a line.
alertmanager_states() {
  curl -s --max-time 2 "http://127.0.0.1:$alertmanager_port/api/v2/alerts?filter=alertname%3D%22$1%22" |
    jq -r --arg mesh "$mesh" '.[] | select(.labels.target == $mesh) |
      .labels.target + " " + .labels.ip + " " + .status.state' 2>/dev/null | sort
}
want=$(printf "$mesh %s suppressed\\n" "${address[a]}" "${address[a]}" "${address[a]}")
for _ in $(seq 20); do
  [ "$(alertmanager_states EchoprobeTargetDown)" = "$want" ] &&
    [ "$(alertmanager_states EchoprobeMeshNodeUnreachable)" = "$mesh ${address[a]} active" ] && break
  sleep 1
done
[ "$(alertmanager_states EchoprobeTargetDown)" = "$want" ] ||
  fail "Alertmanager holds these EchoprobeTargetDown: $(alertmanager_states EchoprobeTargetDown | tr '\n' ';')"
[ "$(alertmanager_states EchoprobeMeshNodeUnreachable)" = "$mesh ${address[a]} active" ] ||
  fail "Alertmanager holds these EchoprobeMeshNodeUnreachable: $(alertmanager_states EchoprobeMeshNodeUnreachable | tr '\n' ';')"

# The link back: EchoprobeTargetDown clears.
ip -n "$tag"a link set "${tag}na" up
wait_for 30 "count($(alert EchoprobeTargetDown "target=\"$mesh\"")) or vector(0)" 0

# Prometheus stops, and the third exporter with it. Stopped cleanly, Prometheus marks no
# series stale: once it starts again, the last samples of that exporter stay visible for
# minutes, their reply times older than the alert's 10 s. Read against the clock instead of
# their scrape they would make EchoprobeTargetDown pending at once.
stop "$prometheus_pid"
prometheus_pid=""
stop "${exporter_pids[2]}"
exporter_pids[2]=""
sleep 15
start_prometheus
# Ready once it has read its write-ahead log back, which a loaded machine makes slow.
restarted=none
for _ in $(seq 60); do
  restarted=$(query "vector(time())")
  [ "$restarted" != none ] && break
  sleep 1
done
[ "$restarted" != none ] || fail "Prometheus did not start again: $(tail -3 "$work/prometheus.log")"
wait_for 30 "count($(alert EchoprobeExporterDown "$firing,instance=\"${instances[2]}\""))" 1
[ "$(query "count($(alert EchoprobeExporterDown))")" = 1 ] ||
  fail "EchoprobeExporterDown fires for more than the stopped exporter"
since=$(query "vector(time() - $restarted)")
[ "$(query "count(count_over_time($(alert EchoprobeTargetDown "target=\"$mesh\"")[$((${since%.*} + 2))s])) or vector(0)")" = 0 ] ||
  fail "EchoprobeTargetDown went pending on the samples from before Prometheus's restart"
echo "prometheus_test: passed; $dashboards"
