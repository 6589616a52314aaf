#!/usr/bin/env bash
# Field test of the exporter: runs the real exporter binary over a real emulated link that
# delays, loses, duplicates and damages frames, and checks that each target's counters of
# requests, replies, duplicates and late replies are what the wire's capture shows.
#
# Two network namespaces, "probe" (198.18.0.1, fd00::1) and "far", joined by one emulated
# wire as in damaged_link.sh: tap A held by a vde_switch in the probe namespace, tap B by a
# wirefilter in the far one. The far host answers on four addresses (198.18.0.2, 198.18.0.3,
# fd00::2, fd00::3), one target each, all over the one wire. The wirefilter delays each
# frame by DELAY_MS +- JITTER_MS each way (uniformly, and reordering them), so that a round
# trip longer than the interval makes late replies; it loses LOSS_PERCENT of the frames and
# duplicates DUP_PERCENT of them each way (a duplicated request is answered twice), and
# damages the replies' bits as damaged_link.sh does, some of them past the Ethernet and IP
# checks onto the exporter's IPv4 raw socket, where only the ICMP checksum shows them.
#
# The exporter runs for RUN_SECONDS with requests every INTERVAL; then the far host stops
# answering echo requests (its echo_ignore_all settings) and the test waits longer than any
# reply can take (QUIET_SECONDS, against round trips of at most 2 * (DELAY_MS + JITTER_MS)),
# so that nothing is in flight when it scrapes /metrics. tests/field/exporter_counts.py (which
# reads the capture with classify.py's rules) then compares the counters with the capture,
# exactly, but for the bounds its own comment gives: a request that left during the scrape, a
# reply captured in the 2 ms before the target's next request left, and a reply damaged past
# every check (two flipped bits that cancel in the checksum). A run whose capture lost frames
# proves nothing against the exporter when it fails, and is run once more.
#
# Usage: tests/field/exporter_link.sh EXPORTER_BINARY   (as root; needs iproute2,
# util-linux, vde-switch, vde-wirefilter, tcpdump and python3). It sends only between the
# namespaces it makes, and removes them, their devices, its processes and its files when it
# ends, however it ends.
set -euo pipefail

readonly DELAY_MS=40 JITTER_MS=30
readonly LOSS_PERCENT=10 DUP_PERCENT=10
readonly NOISE_BITS_PER_MEGABYTE=7000
readonly INTERVAL=100ms RUN_SECONDS=30 QUIET_SECONDS=1
readonly PROBE_MAC=02:00:00:00:00:01 FAR_MAC=02:00:00:00:00:02
readonly TARGETS=(198.18.0.2 198.18.0.3 fd00::2 fd00::3)
readonly LISTEN=127.0.0.1:9525

kHere=$(cd "$(dirname "$0")" && pwd)
readonly kHere
kTestName=exporter_link
# shellcheck source=tests/lib.sh
source "$kHere/../lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 EXPORTER_BINARY"
require_root "network namespaces, tap devices, raw sockets"
exporter_binary=$(realpath -e -- "$1") || fail "no exporter binary at $1"
[[ -x $exporter_binary ]] || fail "$exporter_binary is not executable"
require_tools "iproute2 util-linux vde-switch vde-wirefilter tcpdump python3" ip nsenter \
  vde_switch wirefilter tcpdump python3

probe_ns=probe-$$
far_ns=far-$$
work=$(mktemp -d /tmp/exporter_link.XXXXXX)
at_exit rm -rf "$work"

# Starts a long-running link process in namespace $1 with log file $2, its standard input a
# FIFO held open both ways, so that it never sees end of file.
start_link() {
  local ns=$1 log=$2
  shift 2
  start_in_netns "$ns" "$@" <>"$work/stdin" >"$log" 2>&1
}

# Builds the two hosts and the wire between them.
build_link() {
  netns_add "$probe_ns"
  netns_add "$far_ns"
  mkfifo "$work/stdin"
  local ns dev mac target
  for ns in "$probe_ns" "$far_ns"; do
    if [[ $ns == "$probe_ns" ]]; then dev=tapA mac=$PROBE_MAC; else dev=tapB mac=$FAR_MAC; fi
    in_netns "$ns" ip tuntap add dev "$dev" mode tap
    in_netns "$ns" ip link set "$dev" address "$mac"
    in_netns "$ns" ip link set "$dev" addrgenmode none
    in_netns "$ns" sysctl -q -w "net.ipv4.conf.$dev.drop_unicast_in_l2_multicast=1" \
      "net.ipv6.conf.$dev.drop_unicast_in_l2_multicast=1"
  done
  in_netns "$probe_ns" ip addr add 198.18.0.1/24 dev tapA
  in_netns "$probe_ns" ip addr add fd00::1/64 dev tapA nodad
  in_netns "$far_ns" ip neigh replace 198.18.0.1 lladdr "$PROBE_MAC" dev tapB nud permanent
  in_netns "$far_ns" ip neigh replace fd00::1 lladdr "$PROBE_MAC" dev tapB nud permanent
  for target in "${TARGETS[@]}"; do
    if [[ $target == *:* ]]; then
      in_netns "$far_ns" ip addr add "$target/64" dev tapB nodad
    else
      in_netns "$far_ns" ip addr add "$target/24" dev tapB
    fi
    in_netns "$probe_ns" ip neigh replace "$target" lladdr "$FAR_MAC" dev tapA nud permanent
  done
  # Left is the switch (the exporter's side), right is tap B: RL is the direction of replies.
  start_link "$probe_ns" "$work/switch.log" vde_switch --hub --tap tapA --sock "$work/switch"
  wait_until 5 test -e "$work/switch/ctl" || fail "$work/switch/ctl did not appear"
  start_link "$far_ns" "$work/wirefilter.log" wirefilter -v "$work/switch:tap://tapB" -N \
    -d "$DELAY_MS+${JITTER_MS}U" -l "$LOSS_PERCENT" -D "$DUP_PERCENT" \
    -n "RL$NOISE_BITS_PER_MEGABYTE"
  in_netns "$probe_ns" ip link set tapA up
  in_netns "$far_ns" ip link set tapB up
}

# Sets whether the far host answers echo requests: $1 is 0 (it does) or 1 (it does not).
far_ignores_echoes() {
  in_netns "$far_ns" sysctl -q -w "net.ipv4.icmp_echo_ignore_all=$1" \
    "net.ipv6.icmp.echo_ignore_all=$1"
}

# Says whether the exporter in the probe namespace serves its metrics.
serving() {
  in_netns "$probe_ns" python3 -c 'import sys, urllib.request
urllib.request.urlopen(sys.argv[1], timeout=2).read()' "http://$LISTEN/metrics" 2>/dev/null
}

# Runs the exporter for RUN_SECONDS with the wire captured on its side, quiets the wire, and
# scrapes it, into directory $1 (scrape in metrics, its start and end in scraped_at).
measure() {
  local dir=$1 direction capture_pids=() exporter
  mkdir "$dir"
  far_ignores_echoes 0
  for direction in in out; do
    start_in_netns "$probe_ns" tcpdump -i tapA -Q "$direction" -nn --immediate-mode -U \
      --time-stamp-precision=nano -w "$dir/$direction.pcap" >"$dir/tcpdump-$direction.log" 2>&1
    capture_pids+=("$!")
  done
  for direction in in out; do
    wait_until 5 grep -q 'listening on' "$dir/tcpdump-$direction.log" ||
      fail "tcpdump did not start: $(cat "$dir/tcpdump-$direction.log")"
  done
  {
    local list
    printf -v list '%s, ' "${TARGETS[@]}"
    echo "- targets: [${list%, }]"
    echo "  labels: {__interval__: $INTERVAL}"
  } >"$dir/targets.yaml"
  start_in_netns "$probe_ns" "$exporter_binary" --web.listen-address "$LISTEN" \
    --targets-file "$dir/targets.yaml" 2>"$dir/exporter.log"
  exporter=$!
  wait_until 10 serving || fail "the exporter does not serve: $(head -c 500 "$dir/exporter.log")"
  sleep "$RUN_SECONDS"
  far_ignores_echoes 1
  sleep "$QUIET_SECONDS"
  date +%s.%N >"$dir/scraped_at"
  in_netns "$probe_ns" python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
    "http://$LISTEN/metrics" >"$dir/metrics" || fail "the scrape failed"
  date +%s.%N >>"$dir/scraped_at"
  sleep 0.2  # lets the capture take in what the kernel already holds for it
  kill -TERM "$exporter"
  wait "$exporter" ||
    fail "the exporter ended with status $? on SIGTERM: $(head -c 500 "$dir/exporter.log")"
  for pid in "${capture_pids[@]}"; do kill -INT "$pid"; done
  for pid in "${capture_pids[@]}"; do wait "$pid" || true; done
}

# Judges the measurement in directory $1; returns 1 on a failed check, 2 when the capture lost
# frames, so that the failure need not be the exporter's.
judge() {
  local dir=$1 status=0 direction whole=1 scraped_at
  for direction in in out; do
    grep -q -x '0 packets dropped by kernel' "$dir/tcpdump-$direction.log" || whole=0
  done
  mapfile -t scraped_at <"$dir/scraped_at"
  python3 "$kHere/exporter_counts.py" "$PROBE_MAC" "$dir/out.pcap" "$dir/in.pcap" \
    "$dir/metrics" "${scraped_at[@]}" || status=$?
  if ((status != 0 && !whole)); then
    echo "the capture lost frames: $(cat "$dir"/tcpdump-*.log | tr '\n' ' ')"
    status=2
  fi
  return "$status"
}

started=$SECONDS
build_link
attempt=1
while :; do
  measure "$work/run$attempt"
  status=0
  judge "$work/run$attempt" || status=$?
  if ((status == 0)); then
    echo "exporter_link: passed in $((SECONDS - started)) s"
    exit 0
  fi
  if ((status == 2 && attempt == 1)); then
    echo "exporter_link: this failure need not be the exporter's; running once more"
    attempt=2
    continue
  fi
  fail "failed after $((SECONDS - started)) s"
done
