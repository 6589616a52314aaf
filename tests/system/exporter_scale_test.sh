#!/usr/bin/env bash
# Boots a minimal Debian with systemd as PID 1 in a container and runs the exporter's package
# there, under its shipped unit and hardening, for many targets at once:
#   - the container's own network namespace holds the targets' addresses (198.18.0.2 upward,
#     from 198.18.0.0/15) on its loopback, and /etc/echoprobe/targets lists them all;
#   - the exporter's package, installed alone, starts the unit; after a while every target is
#     served as up, with at least a reply for each second since the unit started (less a small
#     slack), no request left unanswered but the one in flight, and no error;
#   - the unit is still active on its first process, with no restart of it or of the prober;
#   - the exporter's CPU time and memory (from the unit's cgroup) and the scrape's time and size
#     are printed.
#
#   tests/system/exporter_scale_test.sh [--packages DIR] [--root DIR] [--targets N] [--seconds S]
#
# The packages are built first (packaging/build-deb.sh), and the exporter's installed alone;
# --packages DIR takes it from DIR. --root DIR reuses a root bootstrapped there by an earlier
# run (of this test or of exporter_service_test.sh, whose list of packages it shares). --targets N (10000 unless given, the
# most a targets file may name) and --seconds S (25 unless given), how long the targets are
# probed before the scrape that is judged. When the namespace takes fewer addresses than asked,
# the test goes on with those it took, if at least half. Needs root, mmdebstrap, nsenter,
# systemd-nspawn, iproute2 and the host's apt sources. The container has no network but its
# own loopback.
# The awk programs are quoted so that the shell leaves their $ alone.
# shellcheck disable=SC2016
set -Eeuo pipefail
trap 'echo "exporter scale test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

readonly kTestName="exporter scale test"
# shellcheck source=SCRIPTDIR/nspawn.sh
. "$(dirname "$0")/nspawn.sh"

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
# As exporter_service_test.sh, so that either test's root serves both; the libraries the
# exporter's package depends on are added from the package itself.
readonly kPackages=systemd,systemd-sysv,dbus,libcap2-bin,procps,curl,python3
readonly kUnit=echoprobe-exporter.service
readonly kTargets=/etc/echoprobe/targets
readonly kMetrics=http://127.0.0.1:9525/metrics
# Seconds of replies a target may lack at the scrape: its first request waits for its place in
# the interval, which spreads the targets' starts, and for the exporter's start-up.
readonly kSlack=3
targets=10000
seconds=25
packages=""

show_journal() {
  in_container journalctl --no-pager -o short-monotonic -u "$kUnit" | tail -n 40 >&2 || true
}

# The exporter's package of this tree in $work/package.
build_package() {
  mkdir -p "$work/package"
  if [[ -n $packages ]]; then
    cp "$packages"/echoprobe-exporter_*.deb "$work/package/"
  else
    note "building the packages"
    "$kRepository/packaging/build-deb.sh" "$work/built" >"$work/build.log" 2>&1 ||
      { tail -n 30 "$work/build.log" >&2; fail "the packages did not build"; }
    cp "$work"/built/echoprobe-exporter_*.deb "$work/package/"
  fi
}

# The libraries the exporter's package depends on, comma-separated.
libraries() {
  dpkg-deb -f "$(echo "$work"/package/echoprobe-exporter_*.deb)" Depends |
    tr ',' '\n' | sed -n -E 's/^ *(lib[^ ]+).*/\1/p' | paste -s -d ,
}

# Runs the host's command in the arguments in the container's network namespace alone, so that
# the root needs no tools of its own for it.
in_network() { nsenter --target "$leader" --net -- "$@"; }

# The $1 addresses from 198.18.0.2 upward, one a line.
addresses() {
  awk -v count="$1" 'BEGIN {
    for (i = 2; i < count + 2; i++)
      printf "198.%d.%d.%d\n", 18 + int(i / 65536), int(i / 256) % 256, i % 256 }'
}

# Gives the container's loopback the targets' addresses and lists in $work/targets those it
# took; fails when it took fewer than half.
add_addresses() {
  addresses "$targets" | sed 's|.*|address add &/32 dev lo|' >"$work/addresses.batch"
  # -force goes on past an address the namespace refuses, to count those it took.
  in_network ip -force -batch "$work/addresses.batch" 2>"$work/ip.log" || true
  in_network ip -4 -o address show dev lo | awk '{ sub("/.*", "", $4) } $4 ~ /^198\.1[89]\./ { print $4 }' \
    >"$work/targets"
  local took
  took=$(wc -l <"$work/targets")
  if ((took < targets)); then
    note "the namespace took $took of $targets addresses: $(head -n 1 "$work/ip.log")"
    ((took * 2 >= targets)) || fail "too few addresses to go on"
    targets=$took
  fi
}

# dpkg -i of the exporter's package, which enables and starts the exporter.
install_package() {
  in_container sh -c "dpkg -i --force-confold /mnt/package/echoprobe-exporter_*.deb" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
}

is_active() { [[ $(property "$kUnit" ActiveState) == active ]]; }
# Microseconds on the monotonic clock, which the container shares with the host.
monotonic_us() { python3 -c 'import time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000)'; }
serving() { in_container curl -s -o /dev/null --max-time 10 "$kMetrics"; }

# Scrapes the metrics into $work/metrics; prints the scrape's size in bytes and its seconds.
scrape() {
  in_container curl -s --max-time 60 -w '%{stderr}%{size_download} %{time_total}' \
    "$kMetrics" >"$work/metrics" 2>"$work/scrape" || fail "the scrape failed"
  cat "$work/scrape"
}

# Fails unless every target in $work/targets is up with a reply for each of $1 seconds less the
# slack, no more than one request unanswered and no error, and the prober never restarted.
check_targets() {
  awk -v least="$(($1 - kSlack))" '
    FNR == NR { wanted[$1] = 1; next }
    /^#/ { next }
    {
      name = $1; sub(/\{.*/, "", name)
      target = ""
      if (match($1, /target="[^"]*"/)) target = substr($1, RSTART + 8, RLENGTH - 9)
    }
    target == "" && (name == "echoprobe_restarts_total" || name == "echoprobe_errors_total") {
      if ($2 != 0) { print name " is " $2; bad++ }
      next
    }
    !(target in wanted) { next }
    name == "echoprobe_up" { up[target] = $2 }
    name == "echoprobe_replies_total" { replies[target] += $2 }
    name == "echoprobe_requests_total" { requests[target] += $2 }
    name == "echoprobe_errors_total" { errors[target] += $2 }
    END {
      for (target in wanted) {
        problem = ""
        if (!(target in up)) problem = " not served"
        else if (up[target] != 1) problem = " up " up[target]
        if (replies[target] < least) problem = problem " " replies[target] + 0 " replies"
        if (requests[target] - replies[target] > 1)
          problem = problem " " requests[target] - replies[target] " unanswered"
        if (errors[target] > 0) problem = problem " " errors[target] " errors"
        if (problem != "") {
          if (++failing <= 10) print target ":" problem
        }
      }
      if (failing > 10) print "and " failing - 10 " more targets"
      exit (failing + bad > 0)
    }' "$work/targets" "$work/metrics"
}

# The unit's CPU time and memory from its cgroup, one line: in the unified hierarchy (cgroup
# v2, or /sys/fs/cgroup/unified beside v1's controllers), cpu.stat, and memory.current where the
# container has the memory controller; the PSS, tasks and open descriptors summed over the
# cgroup's processes in any case.
resources() {
  local cgroup group="" candidate memory="" processes=0 pss=0 tasks=0 descriptors=0 pid
  cgroup=$(property "$kUnit" ControlGroup)
  for candidate in "/sys/fs/cgroup$cgroup" "/sys/fs/cgroup/unified$cgroup"; do
    if in_container test -r "$candidate/cgroup.procs"; then group=$candidate; break; fi
  done
  [[ -n $group ]] || { echo "no cgroup of its own to read"; return; }
  if in_container test -r "$group/memory.current"; then
    memory="$(($(in_container cat "$group/memory.current") / 1024)) KiB in memory.current, "
  fi
  for pid in $(in_container cat "$group/cgroup.procs"); do
    processes=$((processes + 1))
    pss=$((pss + $(in_container awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup")))
    tasks=$((tasks + $(in_container ls "/proc/$pid/task" | wc -l)))
    descriptors=$((descriptors + $(in_container ls "/proc/$pid/fd" | wc -l)))
  done
  echo "$(in_container awk '$1 == "usage_usec" { printf "%.1f", $2 / 1e6 }' "$group/cpu.stat") CPU" \
    "seconds, ${memory}$pss KiB PSS; $processes processes, $tasks tasks, $descriptors descriptors"
}

main() {
  while (($# > 0)); do
    case $1 in
      --packages) packages=$(realpath "${2:?--packages needs a directory}"); shift 2 ;;
      --root) root=$(realpath -m "${2:?--root needs a directory}"); shift 2 ;;
      --targets) targets=${2:?--targets needs a count}; shift 2 ;;
      --seconds) seconds=${2:?--seconds needs a count}; shift 2 ;;
      *) echo "usage: $0 [--packages DIR] [--root DIR] [--targets N] [--seconds S]" >&2; exit 2 ;;
    esac
  done
  [[ $targets =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] ||
    { echo "$0: --targets and --seconds take whole numbers" >&2; exit 2; }
  check_host
  command -v ip >/dev/null || fail "needs ip (iproute2)"
  make_work echoprobe-exporter-scale
  build_package
  bootstrap "$kPackages,$(libraries)"
  boot "echoprobe-scale-$$"

  local started
  started=$SECONDS
  add_addresses
  note "$targets addresses on the container's loopback in $((SECONDS - started)) s"
  in_container sh -c "mkdir -p ${kTargets%/*} && cat >$kTargets" <"$work/targets"
  install_package
  wait_until 30 is_active || fail "the exporter is $(property "$kUnit" ActiveState)"
  local pid start_us
  pid=$(property "$kUnit" MainPID)
  start_us=$(property "$kUnit" ExecMainStartTimestampMonotonic)
  wait_until 30 serving || fail "no answer at $kMetrics"
  note "the exporter serves $targets targets; probing them for $seconds s"
  sleep "$seconds"

  local elapsed measured
  elapsed=$((($(monotonic_us) - start_us) / 1000000))
  measured=$(scrape)
  check_targets "$elapsed" >&2 ||
    fail "not every target of $targets answered for $elapsed s (at least $((elapsed - kSlack)) replies each)"
  note "every one of $targets targets is up, with at least $((elapsed - kSlack)) replies in $elapsed s"
  read -r bytes scrape_seconds <<<"$measured"
  note "a scrape: $((bytes / 1024)) KiB in $scrape_seconds s"
  is_active || fail "the exporter is $(property "$kUnit" ActiveState) after the scrape"
  [[ $(property "$kUnit" MainPID) == "$pid" && $(property "$kUnit" NRestarts) == 0 ]] ||
    fail "the exporter was restarted: now $(property "$kUnit" MainPID), $(property "$kUnit" NRestarts) restarts"
  note "the unit, $elapsed s after its start: $(resources)"
  note "passed"
}

main "$@"
