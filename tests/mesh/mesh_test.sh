#!/usr/bin/env bash
# A mesh of eight hosts, each a network namespace on one bridge, each running the exporter
# with the one entry dns:mesh.test, whose records a DNS server of the test's own (dnsmasq, in
# the bridge's namespace) gives as all eight addresses. One Debian Prometheus, with the
# project's rules, scrapes all eight. Every exporter must probe the seven others and not
# itself; one host's link goes down: EchoprobeMeshNodeUnreachable must fire for that host
# alone, and clear when the link is back; a ninth host joins the name: all eight must probe it
# within one resolution period. Needs root, prometheus, promtool, dnsmasq (dnsmasq-base),
# curl, jq, python3 and iproute2; installs nothing. Bounded: about three minutes, six at most.
#
#   sudo tests/mesh/mesh_test.sh [EXPORTER]
set -euo pipefail
cd "$(dirname "$0")/../.."
kTestName="mesh test"
# shellcheck source=tests/lib.sh
source tests/lib.sh

exporter=$(realpath "${1:-build/debug/src/exporter/echoprobe-exporter}")
require_root "network namespaces, raw sockets and port 53"
require_tools "prometheus, dnsmasq-base, curl, jq, python3, iproute2, util-linux" \
  prometheus promtool dnsmasq curl jq python3 ip nsenter unshare
[ -x "$exporter" ] || fail "no exporter at $exporter"

readonly kHosts=8
readonly kPeriod=5          # --targets.resolve-interval, in seconds
readonly kPrefix=198.18.0   # host N is $kPrefix.N
readonly kServer=$kPrefix.53
readonly kPrometheusHome=$kPrefix.254
readonly kDown=3            # the host whose link goes down
readonly kName=mesh.test
readonly kEntry=dns:$kName

tag="mesh$$"
work=$(mktemp -d "/tmp/echoprobe-mesh-XXXXXX")
chmod 755 "$work"  # dnsmasq reads its hosts file as nobody
at_exit rm -rf "$work"

# The bridge, in a namespace of its own with the name server and Prometheus.
hub="${tag}hub"
netns_add "$hub"
in_netns "$hub" ip link add br0 type bridge
in_netns "$hub" ip address add "$kPrometheusHome/24" dev br0
in_netns "$hub" ip address add "$kServer/24" dev br0
in_netns "$hub" ip link set br0 up

# Host $1 on the bridge: namespace ${tag}h$1, its device ${tag}p$1 with address $kPrefix.$1.
add_host() {
  local host="${tag}h$1" port="${tag}v$1" device="${tag}p$1"
  netns_add "$host"
  ip link add "$port" type veth peer name "$device"
  ip link set "$port" netns "$hub"
  ip link set "$device" netns "$host"
  in_netns "$hub" ip link set "$port" master br0 up
  in_netns "$host" ip address add "$kPrefix.$1/24" dev "$device"
  in_netns "$host" ip link set "$device" up
}
for n in $(seq "$kHosts"); do add_host "$n"; done

# The name server: every record of mesh.test from a hosts file it reads again at SIGHUP; it
# forwards nothing.
for n in $(seq "$kHosts"); do echo "$kPrefix.$n $kName"; done >"$work/mesh.hosts"
chmod 644 "$work/mesh.hosts"
start_in_netns "$hub" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
  --no-hosts --addn-hosts="$work/mesh.hosts" --listen-address="$kServer" --bind-interfaces \
  --pid-file= --local-ttl=0 --log-facility="$work/dnsmasq.log" 2>>"$work/dnsmasq.log"
dnsmasq_pid=$!
answers() {
  in_netns "$hub" python3 - "$kServer" "$kName" <<'PY' 2>/dev/null || true
import socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
query = struct.pack(">HHHHHH", 1, 0x0100, 1, 0, 0, 0)
query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
query += struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(query, (server, 53))
print(struct.unpack(">H", s.recv(4096)[6:8])[0])
PY
}
wait_until 10 test "$(answers)" = "$kHosts" ||
  fail "the name server does not answer $kName with $kHosts records: $(tail -3 "$work/dnsmasq.log")"

# The resolver files of every exporter: the name server above and nothing else.
echo "nameserver $kServer" >"$work/resolv.conf"
echo "hosts: dns" >"$work/nsswitch.conf"
: >"$work/hosts"
# Starts the exporter of host $1 in its namespace, with the resolver files above in a mount
# namespace of its own.
start_exporter() {
  # shellcheck disable=SC2016  # expanded by the inner shell, from its arguments
  start_in_netns "${tag}h$1" unshare --mount --propagation private sh -c '
    mount --bind "$1/resolv.conf" /etc/resolv.conf &&
    mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf &&
    mount --bind "$1/hosts" /etc/hosts &&
    shift && exec "$@"' sh "$work" "$exporter" --web.listen-address "$kPrefix.$1:9525" \
    --targets.resolve-interval "${kPeriod}s" "$kEntry" 2>"$work/exporter$1.log"
}
for n in $(seq "$kHosts"); do start_exporter "$n"; done

# Prometheus, in the bridge's namespace, scraping all eight every second with the rules; the
# job is the one contrib/prometheus/prometheus.yml names, which the rules watch.
job=$(sed -n -E 's/^ *- job_name: *"?([^" ]+)"? *$/\1/p' contrib/prometheus/prometheus.yml)
cp contrib/prometheus/echoprobe.rules.yml "$work/"
{
  echo "global: {scrape_interval: 1s, evaluation_interval: 1s}"
  echo "rule_files: [$work/echoprobe.rules.yml]"
  echo "scrape_configs:"
  echo "  - job_name: $job"
  echo "    static_configs:"
  echo "      - targets: [$(for n in $(seq "$kHosts"); do printf '"%s:9525",' "$kPrefix.$n"; done | sed 's/,$//')]"
} >"$work/prometheus.yml"
check=$(promtool check config "$work/prometheus.yml" 2>&1) || fail "promtool check config: $check"
start_in_netns "$hub" prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" --web.listen-address=127.0.0.1:9090 --log.level=warn \
  2>>"$work/prometheus.log"

# The value of an instant query's only sample, or "none".
query() {
  in_netns "$hub" curl -s --max-time 2 --get --data-urlencode "query=$1" \
    http://127.0.0.1:9090/api/v1/query |
    jq -r 'if .status == "success" and (.data.result | length) == 1 then .data.result[0].value[1] else "none" end' 2>/dev/null ||
    echo none
}
# Waits up to $1 seconds for the query $2 to give exactly $3.
wait_for() {
  local limit=$1 expression=$2 want=$3 got=none
  for _ in $(seq "$limit"); do
    got=$(query "$expression")
    [ "$got" = "$want" ] && return 0
    sleep 1
  done
  fail "after $limit s, $expression is $got, not $want (exporter 1: $(tail -2 "$work/exporter1.log"))"
}
mesh_alert() { echo "ALERTS{alertname=\"EchoprobeMeshNodeUnreachable\"${1:+,$1}}"; }

# Every exporter probes the seven others, and not itself.
replies="echoprobe_replies_total{target=\"$kEntry\"}"
wait_for 40 "count($replies > 2)" $((kHosts * (kHosts - 1)))
for n in $(seq "$kHosts"); do
  [ "$(query "count(echoprobe_requests_total{instance=\"$kPrefix.$n:9525\",ip=\"$kPrefix.$n\"})")" = none ] ||
    fail "the exporter of $kPrefix.$n probes itself"
done
pass "each of the $kHosts exporters probes the $((kHosts - 1)) others, not itself"

# One link down: the node alert fires for that host alone.
in_netns "${tag}h$kDown" ip link set "${tag}p$kDown" down
down_at=$SECONDS
wait_for 120 "count($(mesh_alert "alertstate=\"firing\",ip=\"$kPrefix.$kDown\""))" 1
[ "$(query "count($(mesh_alert))")" = 1 ] ||
  fail "EchoprobeMeshNodeUnreachable names more than $kPrefix.$kDown"
pass "EchoprobeMeshNodeUnreachable fires for $kPrefix.$kDown alone, $((SECONDS - down_at)) s after its link went down"

# The link back: the alert clears.
in_netns "${tag}h$kDown" ip link set "${tag}p$kDown" up
up_at=$SECONDS
wait_for 120 "count($(mesh_alert)) or vector(0)" 0
pass "EchoprobeMeshNodeUnreachable cleared $((SECONDS - up_at)) s after the link came back"

# A ninth host joins the name: every exporter probes it within one period. Read from the
# exporters themselves, so that no scrape's delay counts.
add_host 9
echo "$kPrefix.9 $kName" >>"$work/mesh.hosts"
kill -HUP "$dnsmasq_pid"
joined_at=$SECONDS
probing_ninth() {
  local n
  # grep reads to the end: one that stopped at the match would fail curl's write, and with it
  # the pipe under pipefail.
  for n in $(seq "$kHosts"); do
    in_netns "$hub" curl -s --max-time 1 "http://$kPrefix.$n:9525/metrics" |
      grep -F "echoprobe_requests_total{ip=\"$kPrefix.9\",target=\"$kEntry\"}" >/dev/null ||
      return 1
  done
}
wait_until $((kPeriod + 3)) probing_ninth ||
  fail "not every exporter probes $kPrefix.9 within $((kPeriod + 3)) s of its record"
pass "all $kHosts exporters probe $kPrefix.9 within $((SECONDS - joined_at)) s of its record (period ${kPeriod} s)"
note "passed"
