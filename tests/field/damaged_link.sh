#!/usr/bin/env bash
# Field test: runs the real probe binary over a real emulated link that delays replies and
# damages their bits, and checks that every figure it writes stays true.
#
# Two network namespaces, "probe" (198.18.0.1, fd00::1) and "far" (198.18.0.2, fd00::2), are
# joined by one emulated wire: a tap device in each, tap A held by a vde_switch in the probe
# namespace and tap B by a wirefilter in the far one, which plugs into that switch through
# its Unix sockets (paths, so they cross namespaces). Every frame between the two hosts
# crosses the wirefilter, which delays each direction by DELAY_MS +- JITTER_MS (uniformly)
# and damages the frames going back to the probe: its noise figure N is in bits per
# megabyte, and it flips one random bit of a frame of L bytes with a probability of about
# L * N / 2^20, then another with that probability again, and so on. At N = 7000 that damages
# about 43% of the 66-byte IPv4 replies and 59% of the 86-byte IPv6 ones (as measured).
#
# Several probes run at once for RUN_SECONDS, over IPv4 and over IPv6, and are stopped by
# SIGTERM (a damaged reply is a lost one, so a run with -c would wait for ever). A capture
# on the probe's side of the wire shows which replies came back intact, which damaged, and
# which damaged ones reached the probe's IPv4 raw socket (the kernel hands it a copy before
# it checks the ICMP checksum; over IPv6 it drops those itself). The test proves that:
#   - every row's round trip, maximum, mean and deviation lie within what the wire allows;
#   - the maximum is the largest round trip so far, n counts the rows, loss is in [0, 100];
#   - no more replies are counted than came back intact (a damaged one that was counted
#     shows as a surplus even when its figures look plausible), and none intact is missed.
# A probe that counts damaged IPv4 replies fails it: a flipped bit in the echoed send time
# gives a round trip far out of the window, and any counted damaged reply gives a surplus.
#
# Two damaged bits can cancel in a 16-bit checksum (the IP header's or the ICMP one), and then
# no probe can tell the reply is damaged. The capture finds such replies by comparing each
# with the request it echoes; a failing run that had one (or whose capture lost frames) need
# not be the probe's fault, and is run once more.
#
# Usage: tests/field/damaged_link.sh PROBE_BINARY   (as root; needs iproute2, util-linux,
# vde-switch, vde-wirefilter, tcpdump and python3). It sends only between the namespaces it
# makes, and removes them, their devices, its processes and its files when it ends, however
# it ends.
set -euo pipefail

readonly DELAY_MS=15 JITTER_MS=5 SLACK_MS=50
readonly NOISE_BITS_PER_MEGABYTE=7000
readonly RUN_SECONDS=30.5  # the half second keeps the stop away from any reply in flight
readonly IPV4_PROBES=3 IPV6_PROBES=2
readonly PROBE_MAC=02:00:00:00:00:01 FAR_MAC=02:00:00:00:00:02

kHere=$(cd "$(dirname "$0")" && pwd)
readonly kHere
kTestName=damaged_link
# shellcheck source=tests/lib.sh
source "$kHere/../lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 PROBE_BINARY"
require_root "network namespaces, tap devices, raw sockets"
probe_binary=$(realpath -e -- "$1") || fail "no probe binary at $1"
[[ -x $probe_binary ]] || fail "$probe_binary is not executable"
require_tools "iproute2 util-linux vde-switch vde-wirefilter tcpdump python3" ip nsenter \
  vde_switch wirefilter tcpdump timeout awk python3

probe_ns=probe-$$
far_ns=far-$$
work=$(mktemp -d /tmp/damaged_link.XXXXXX)
at_exit rm -rf "$work"

# Starts a long-running link process in namespace $1 with log file $2. Its standard input is a
# FIFO held open for reading and writing, so it never sees end of file (both vde tools take
# commands on standard input and end at its end).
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

  local ns dev mac
  for ns in "$probe_ns" "$far_ns"; do
    if [[ $ns == "$probe_ns" ]]; then dev=tapA mac=$PROBE_MAC; else dev=tapB mac=$FAR_MAC; fi
    in_netns "$ns" ip tuntap add dev "$dev" mode tap
    in_netns "$ns" ip link set "$dev" address "$mac"
    # No link-local address: the far host then sends nothing of its own to be taken for a reply.
    in_netns "$ns" ip link set "$dev" addrgenmode none
    # A damaged destination address with the group bit set would otherwise still be taken in.
    in_netns "$ns" sysctl -q -w "net.ipv4.conf.$dev.drop_unicast_in_l2_multicast=1" \
      "net.ipv6.conf.$dev.drop_unicast_in_l2_multicast=1"
  done
  in_netns "$probe_ns" ip addr add 198.18.0.1/24 dev tapA
  in_netns "$probe_ns" ip addr add fd00::1/64 dev tapA nodad
  in_netns "$far_ns" ip addr add 198.18.0.2/24 dev tapB
  in_netns "$far_ns" ip addr add fd00::2/64 dev tapB nodad
  in_netns "$probe_ns" ip neigh replace 198.18.0.2 lladdr "$FAR_MAC" dev tapA nud permanent
  in_netns "$probe_ns" ip neigh replace fd00::2 lladdr "$FAR_MAC" dev tapA nud permanent
  in_netns "$far_ns" ip neigh replace 198.18.0.1 lladdr "$PROBE_MAC" dev tapB nud permanent
  in_netns "$far_ns" ip neigh replace fd00::1 lladdr "$PROBE_MAC" dev tapB nud permanent

  # Left is the switch (the probe's side), right is tap B: RL is the direction of replies.
  start_link "$probe_ns" "$work/switch.log" vde_switch --hub --tap tapA --sock "$work/switch"
  wait_until 5 test -e "$work/switch/ctl" || fail "$work/switch/ctl did not appear"
  start_link "$far_ns" "$work/wirefilter.log" wirefilter -v "$work/switch:tap://tapB" \
    -d "$DELAY_MS+${JITTER_MS}U" -n "RL$NOISE_BITS_PER_MEGABYTE"
  in_netns "$probe_ns" ip link set tapA up
  in_netns "$far_ns" ip link set tapB up
}

# Says whether tcpdump's log $1 says it is listening.
capture_listening() {
  grep -q 'listening on' "$1" 2>/dev/null
}

# Runs every probe at once for RUN_SECONDS with the wire captured on the probe's side, into
# directory $1.
measure() {
  local dir=$1 direction family index pids=() capture_pids=()
  mkdir "$dir"
  for direction in in out; do
    start_in_netns "$probe_ns" tcpdump -i tapA -Q "$direction" -nn --immediate-mode -U \
      -w "$dir/$direction.pcap" >"$dir/tcpdump-$direction.log" 2>&1
    capture_pids+=("$!")
  done
  for direction in in out; do
    wait_until 5 capture_listening "$dir/tcpdump-$direction.log" ||
      fail "tcpdump did not start: $(cat "$dir/tcpdump-$direction.log")"
  done

  for family in 4 6; do
    local count=$IPV4_PROBES target=198.18.0.2
    if [[ $family == 6 ]]; then count=$IPV6_PROBES target=fd00::2; fi
    for ((index = 1; index <= count; index++)); do
      start_in_netns "$probe_ns" timeout -s TERM "$RUN_SECONDS" "$probe_binary" -d "$target" \
        >"$dir/ipv$family-$index.csv" 2>"$dir/ipv$family-$index.err"
      pids+=("$!")
    done
  done
  local pid status
  for pid in "${pids[@]}"; do
    status=0
    wait "$pid" || status=$?
    # timeout ends with 124 when it had to stop the probe, which is the expected end here.
    echo "$status" >>"$dir/statuses"
  done
  sleep 0.5  # lets the capture take in what the kernel already holds for it
  for pid in "${capture_pids[@]}"; do kill -INT "$pid"; done
  for pid in "${capture_pids[@]}"; do wait "$pid" || true; done
}

# Says whether the captures in directory $1 are whole: tcpdump ended and lost nothing.
captures_whole() {
  local direction
  for direction in in out; do
    grep -q -x '0 packets dropped by kernel' "$1/tcpdump-$direction.log" || return 1
  done
}

# Prints, for the captures in directory $1, one line per family:
#   FAMILY REQUESTS INTACT DAMAGED REACHED UNDETECTABLE
# (what each count means: tests/field/classify.py).
classify() {
  python3 "$kHere/classify.py" "$PROBE_MAC" "$1/out.pcap" "$1/in.pcap"
}

# Checks the rows of the CSV file $1 against the window [$2, $3] ms. Prints the number of rows
# and the smallest and largest round trip among them, then the first fault found, if any, and
# then returns 1.
check_rows() {
  local file=$1 low=$2 high=$3
  awk -v low="$low" -v high="$high" -v header="$kCsvHeader" -v name="${file##*/}" '
    function bad(what) {
      if (fault == "") fault = sprintf("%s line %d: %s: %s", name, NR, what, $0)
    }
    NR == 1 { if ($0 != header) bad("not the CSV header"); next }
    {
      rows++
      if ($0 !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z,[0-9]+,[0-9]+%,-?[0-9]+ms,-?[0-9]+ms,-?[0-9]+ms,-?[0-9]+ms$/) {
        bad("not a row")
        next
      }
      split($0, field, ",")
      for (i = 3; i <= 7; i++) sub(/%|ms/, "", field[i])
      n = field[2] + 0; loss = field[3] + 0; last = field[4] + 0; max = field[5] + 0
      avg = field[6] + 0; stddev = field[7] + 0
      if (rows == 1 || last < smallest) smallest = last
      if (rows == 1 || last > largest) largest = last
      if (n != rows) bad("n is not " rows)
      if (loss < 0 || loss > 100) bad("loss outside [0, 100]")
      if (last < low || last > high) bad("last outside [" low ", " high "] ms")
      if (max != largest) bad("max is not the largest round trip so far (" largest "ms)")
      # The mean is kept truncated in nanoseconds, so it may sit a millisecond under the least.
      if (avg < smallest - 1 || avg > largest) bad("avg outside the round trips so far")
      if (stddev * 2 > largest - smallest + 2) bad("stddev over half the range so far")
    }
    END {
      if (NR == 0) bad("empty")
      # Whole numbers throughout: a damaged send time makes round trips of 10^13 ms and more.
      if (rows == 0) printf "0 - -\n"
      else printf "%d %.0f %.0f\n", rows, smallest, largest
      if (fault != "") { print fault; exit 1 }
    }' "$file"
}

# Judges the measurement in directory $1; prints what it saw and returns 1 on a failed check.
# Sets the global `inconclusive` when a failure need not be the probe's: the wire made a
# reply the checksum cannot show, or the capture lost frames.
judge() {
  local dir=$1 low=$((2 * (DELAY_MS - JITTER_MS) - 1)) high=$((2 * (DELAY_MS + JITTER_MS) + SLACK_MS))
  local ok=0 status file family requests intact damaged reached undetectable
  while read -r status; do
    if [[ $status != 124 ]]; then
      echo "a probe ended with status $status, not by the stop"
      ok=1
    fi
  done <"$dir/statuses"
  for file in "$dir"/*.err; do
    if [[ -s $file ]]; then
      echo "${file##*/}: $(head -c 300 "$file")"
      ok=1
    fi
  done
  if ! captures_whole "$dir"; then
    echo "the capture lost frames: $(cat "$dir"/tcpdump-*.log | tr '\n' ' ')"
    inconclusive=1
  fi
  echo "round-trip window [$low, $high] ms; the wire adds ${DELAY_MS}+-${JITTER_MS} ms each way"
  while read -r family requests intact damaged reached undetectable; do
    local rows=0 smallest=- largest=- output count low_seen high_seen
    for file in "$dir"/ipv"$family"-*.csv; do
      if ! output=$(check_rows "$file" "$low" "$high"); then
        sed 1d <<<"$output"
        ok=1
      fi
      read -r count low_seen high_seen <<<"$output"
      rows=$((rows + count))
      if [[ $low_seen != - ]]; then
        if [[ $smallest == - ]] || ((low_seen < smallest)); then smallest=$low_seen; fi
        if [[ $largest == - ]] || ((high_seen > largest)); then largest=$high_seen; fi
      fi
    done
    local probes=$IPV4_PROBES fate="reached the raw socket"
    if [[ $family == 6 ]]; then probes=$IPV6_PROBES fate="passed the Ethernet and IP checks, for the kernel to drop"; fi
    echo "IPv$family: $probes probes sent $requests requests; replies: $intact intact," \
      "$damaged damaged ($reached of them $fate), $undetectable damaged past the checksum," \
      "$((requests - intact - damaged - undetectable)) not seen; $rows rows written," \
      "round trips ${smallest}..${largest} ms"
    if ((undetectable > 0)); then inconclusive=1; fi
    if ((rows > intact + undetectable)); then
      echo "IPv$family: $rows rows for $intact intact replies: damaged replies were counted"
      ok=1
    fi
    # A reply in flight at the stop is captured but not counted: at most one a probe.
    if ((rows < intact - probes)); then
      echo "IPv$family: $rows rows for $intact intact replies: intact replies were missed"
      ok=1
    fi
    if ((family == 4 && reached == 0)); then
      echo "IPv4: no damaged reply reached the socket, so this run proves nothing"
      ok=1
    fi
  done < <(classify "$dir")
  return "$ok"
}

started=$SECONDS
build_link
attempt=1
while :; do
  inconclusive=0
  measure "$work/run$attempt"
  if judge "$work/run$attempt"; then
    echo "damaged_link: passed in $((SECONDS - started)) s"
    exit 0
  fi
  if ((inconclusive && attempt == 1)); then
    echo "damaged_link: this failure need not be the probe's; running once more"
    attempt=2
    continue
  fi
  fail "failed after $((SECONDS - started)) s"
done
