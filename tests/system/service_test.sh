#!/usr/bin/env bash
# Boots a minimal Debian with systemd as PID 1 in a container, installs the package there and
# checks the template unit it ships under the real service manager:
#   - it probes 127.0.0.1, ::1 and a link-local address with its zone, named through
#     systemd-escape, and logs one well-formed JSON object a line;
#   - the running probe holds no capability, has no_new_privs and runs under the unit's
#     system-call filter as well as its own;
#   - a stop is a success with no restart; a SIGKILL brings one restart after RestartSec;
#   - a name that resolves only once the container's own name server has come up late starts
#     by itself, through DNS; a name that never resolves ends failed after a bounded number
#     of tries (both names have a "-", escaped like the zone);
#   - the exposure that systemd-analyze security gives it stays at or below kMaxExposure.
#
#   tests/system/service_test.sh [--deb FILE] [--root DIR]
#
# Without --deb, the Debian packages are built first (packaging/build-deb.sh). Without --root,
# the container's root is bootstrapped into a temporary directory that is removed afterwards;
# --root DIR reuses the root in DIR, bootstrapping one there first when DIR is empty or
# missing, so that repeated runs skip the bootstrap. The container runs its root read-only
# under a volatile overlay, so a reused root stays as it was bootstrapped.
#
# Needs root, mmdebstrap, nsenter and systemd-nspawn, and the host's apt sources for the
# bootstrap. The container has no network but its own loopback.
# The awk and jq programs are quoted so that the shell leaves their $ alone.
# shellcheck disable=SC2016
set -Eeuo pipefail
trap 'echo "service test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

readonly kTestName="service test"
# shellcheck source=SCRIPTDIR/nspawn.sh
. "$(dirname "$0")/nspawn.sh"

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kStart=$SECONDS
# The exposure score of the unit as it stands; a change that raises it fails here.
readonly kMaxExposure=1.5
# Packages of the container beyond the minimal base: the service manager, the package's
# dependency, a name server the test starts late, a JSON parser for the journal lines, and
# ip for the link-local address.
readonly kPackages=systemd,systemd-sysv,dbus,libcap2-bin,dnsmasq-base,jq,iproute2
# What the container's own name server knows; every other name under .test does not exist.
readonly kLateName=late-name.test
readonly kMissingName=no-such-name.test
# A link-local address the test gives the container's loopback, with the zone that names it.
readonly kLinkLocal=fe80::1
readonly kZone=lo
# How long after the first try of the late name its name server starts: after two tries.
readonly kNameServerDelay=8
readonly kJsonKeys='["avg","bad_pct","last","max","n","stddev","ts"]'

deb=""
process_status=""
# When the two names were first tried, and the unit's RestartSec in seconds.
names_started=0
restart_seconds=0

usage() {
  echo "usage: $0 [--deb FILE] [--root DIR]" >&2
  exit 2
}

# The unit that probes $1, named as the README names it.
instance() { in_container systemd-escape --template=echoprobe@.service "$1"; }

# A systemd time span such as "5s" or "5min" in whole seconds.
seconds_of() {
  in_container systemd-analyze timespan "$1" | awk '$1 == "μs:" { print int($2 / 1000000) }'
}

# The container's journal for the probe units: what a failure leaves to read.
show_journal() {
  echo "--- journal of the probe units in the container" >&2
  in_container journalctl --no-pager -o short-monotonic -u 'echoprobe@*' -u echoprobe-test-dns \
    | tail -n 60 >&2 || true
}

parse_arguments() {
  while (($# > 0)); do
    case $1 in
      --deb) (($# >= 2)) || usage; deb=$(realpath "$2"); shift 2 ;;
      --root) (($# >= 2)) || usage; root=$(realpath -m "$2"); shift 2 ;;
      *) usage ;;
    esac
  done
}

build_package() {
  if [[ -n $deb ]]; then
    [[ -f $deb ]] || fail "no package at $deb"
    return
  fi
  note "building the Debian packages"
  "$kRepository/packaging/build-deb.sh" "$work/built" >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; fail "the packages did not build"; }
  deb=$(echo "$work"/built/echoprobe_*.deb)
  [[ -f $deb ]] || fail "build-deb.sh built no echoprobe package"
}

install_package() {
  in_container dpkg -i "/mnt/package/$(basename "$deb")" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  in_container cat /usr/lib/systemd/system/echoprobe@.service |
    cmp -s - "$kRepository/contrib/echoprobe@.service" ||
    fail "the package's /usr/lib/systemd/system/echoprobe@.service is not contrib/echoprobe@.service"
  # The name server is not up yet: the late name fails until it is.
  in_container sh -c 'echo "nameserver 127.0.0.1" >/etc/resolv.conf'
  in_container ip address add "$kLinkLocal/64" dev "$kZone" nodad
}

# The probe's own journal lines from process $2 of unit $1.
probe_lines() { in_container journalctl --no-pager -o cat _SYSTEMD_UNIT="$1" _PID="$2"; }

has_lines() { (($(probe_lines "$1" "$2" | wc -l) >= $3)); }

is_active() { [[ $(property "$1" ActiveState) == active ]]; }

# Unit $1 is active and its probe has logged at least three JSON lines, each an object with
# exactly the report's keys and a UTC time stamp, counting up from 1.
check_json() {
  local unit=$1 pid
  wait_until 20 is_active "$unit" || fail "$unit is $(property "$unit" ActiveState), not active"
  pid=$(property "$unit" MainPID)
  wait_until 20 has_lines "$unit" "$pid" 3 || fail "$unit logged fewer than 3 lines in 20 s"
  probe_lines "$unit" "$pid" | in_container jq -e -s --argjson keys "$kJsonKeys" '
    all(.[]; type == "object" and keys == $keys
             and (.ts | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")))
    and [.[].n] == [range(1; length + 1)]' >/dev/null ||
    {
      probe_lines "$unit" "$pid" | head -n 5 >&2
      fail "$unit logged lines that are not the JSON report"
    }
}

# One field of the status last read into process_status.
value() { awk -v field="$1:" '$1 == field { print $2 }' <<<"$process_status"; }

# The running probe of unit $1 holds no capability but CAP_NET_RAW in its bounding set, runs
# as a user other than root with no_new_privs, and under the unit's system-call filters: more
# than the container's PID 1 passes on, by more than the one the probe installs itself.
check_confinement() {
  local unit=$1 pid field
  pid=$(property "$unit" MainPID)
  process_status=$(in_container cat "/proc/$pid/status")
  for field in CapInh CapPrm CapEff CapAmb; do
    [[ $(value "$field") == 0000000000000000 ]] || fail "$unit: $field is $(value "$field")"
  done
  [[ $(value CapBnd) == 0000000000002000 ]] ||
    fail "$unit: the bounding set is $(value CapBnd), not CAP_NET_RAW alone"
  [[ $(value NoNewPrivs) == 1 ]] || fail "$unit: NoNewPrivs is $(value NoNewPrivs)"
  [[ $(value Uid) != 0 ]] || fail "$unit: the probe runs as root"
  [[ $(value Seccomp) == 2 ]] || fail "$unit: Seccomp is $(value Seccomp), not 2 (filter)"
  local inherited
  inherited=$(in_container awk '$1 == "Seccomp_filters:" { print $2 }' /proc/1/status)
  if [[ -n $inherited ]]; then
    (($(value Seccomp_filters) > inherited + 1)) ||
      fail "$unit: $(value Seccomp_filters) seccomp filters, the container's PID 1 $inherited"
    note "$unit runs under $(value Seccomp_filters) seccomp filters, PID 1 under $inherited"
  fi
}

# `systemctl stop` ends unit $1 as a success, and it stays stopped past RestartSec.
check_stop() {
  local unit=$1
  in_container systemctl stop "$unit"
  [[ $(property "$unit" Result) == success ]] ||
    fail "$unit stopped with $(property "$unit" Result)"
  sleep $((restart_seconds + 1))
  [[ $(property "$unit" ActiveState) == inactive ]] ||
    fail "$unit is $(property "$unit" ActiveState) after stop, not inactive"
  [[ $(property "$unit" NRestarts) == 0 ]] || fail "$unit restarted after stop"
  in_container journalctl --no-pager -o cat -u "$unit" |
    grep -q -x -F "$unit: Deactivated successfully." ||
    fail "$unit: no \"Deactivated successfully\" in the journal"
}

is_restarting() { [[ $(property "$1" SubState) == auto-restart ]]; }

runs_again() { is_active "$1" && [[ $(property "$1" MainPID) != "$2" ]]; }

# A SIGKILL of the probe of unit $1 brings exactly one restart, RestartSec after the death.
check_kill() {
  local unit=$1 pid died started delay again
  pid=$(property "$unit" MainPID)
  in_container systemctl kill --signal=KILL --kill-who=main "$unit"
  wait_until 5 is_restarting "$unit" || fail "$unit is not waiting to restart after SIGKILL"
  died=$(property "$unit" ExecMainExitTimestampMonotonic)
  wait_until $((restart_seconds + 10)) runs_again "$unit" "$pid" ||
    fail "$unit did not run again within RestartSec + 10 s of SIGKILL"
  started=$(property "$unit" ExecMainStartTimestampMonotonic)
  again=$(property "$unit" MainPID)
  delay=$(((started - died) / 1000))
  ((delay >= restart_seconds * 1000 && delay < restart_seconds * 1000 + 2000)) ||
    fail "$unit restarted $delay ms after SIGKILL, not RestartSec (${restart_seconds} s) after"
  sleep $((restart_seconds + 1))
  [[ $(property "$unit" NRestarts) == 1 ]] ||
    fail "$unit restarted $(property "$unit" NRestarts) times after one SIGKILL"
  if ! is_active "$unit" || [[ $(property "$unit" MainPID) != "$again" ]]; then
    fail "$unit did not stay up after its restart"
  fi
  note "$unit restarted once, $delay ms after SIGKILL"
}

start_name_server() {
  in_container systemd-run --quiet --unit=echoprobe-test-dns --service-type=exec \
    dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --listen-address=127.0.0.1 --bind-interfaces --local=/test/ \
    --host-record="$kLateName,127.0.0.1,::1"
}

is_failed() { [[ $(property "$1" ActiveState) == failed ]]; }

# How many lookups the probe of unit $1 has failed.
lookups_of() {
  in_container journalctl --no-pager -o cat -u "$1" -t echoprobe | grep -c '^lookup ' || true
}

tried_more() { (($(lookups_of "$1") > $2)); }

# Unit $1, whose name never resolves, ends failed after StartLimitBurst tries, within the
# time those tries take, and stays failed.
check_gives_up() {
  local unit=$1 tries budget lookups
  tries=$(property "$unit" StartLimitBurst)
  budget=$((tries * (restart_seconds + 3)))
  wait_until $((budget - (SECONDS - names_started))) is_failed "$unit" ||
    fail "$unit is $(property "$unit" ActiveState), not failed, $budget s after its first try"
  note "$unit failed $((SECONDS - names_started)) s after its first try"
  lookups=$(lookups_of "$unit")
  ((lookups == tries)) || fail "$unit tried $lookups times, not StartLimitBurst ($tries) times"
  in_container journalctl --no-pager -o cat -u "$unit" -t echoprobe |
    grep -q -x -F "lookup $kMissingName on 127.0.0.1:53: no such host" ||
    fail "$unit: the journal lacks the lookup failure from the name server"
  # The restart that would have been one too many counts too, though it never ran.
  sleep $((restart_seconds + 1))
  if ! is_failed "$unit" || [[ $(property "$unit" NRestarts) != "$tries" ]]; then
    fail "$unit started again after it had failed"
  fi
  # Within the window even a start by hand is refused, until reset-failed clears the count.
  ! in_container systemctl start "$unit" 2>/dev/null || fail "$unit started by hand after it failed"
  (($(lookups_of "$unit") == tries)) || fail "$unit ran again on a refused start"
  in_container systemctl reset-failed "$unit"
  in_container systemctl start "$unit" 2>/dev/null || true
  wait_until 10 tried_more "$unit" "$tries" || fail "$unit did not run again after reset-failed"
}

# Unit $1, whose name resolves only once the name server is up, comes up by itself.
check_comes_up() {
  local unit=$1
  wait_until $((restart_seconds + 10)) is_active "$unit" ||
    fail "$unit is not active $((restart_seconds + 10)) s after its name server started"
  (($(property "$unit" NRestarts) >= 1)) || fail "$unit never failed before its name server came up"
  check_json "$unit"
  note "$unit came up by itself, after $(property "$unit" NRestarts) restarts"
}

check_exposure() {
  local unit=$1 exposure
  exposure=$(in_container systemd-analyze security --no-pager "$unit" |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level for $unit"
  awk -v got="$exposure" -v max="$kMaxExposure" 'BEGIN { exit !(got <= max) }' ||
    fail "$unit's exposure is $exposure, above $kMaxExposure"
  note "$unit's exposure level is $exposure"
}

main() {
  parse_arguments "$@"
  check_host
  make_work echoprobe-service-test
  build_package
  bootstrap "$kPackages"
  mkdir "$work/package"
  cp "$deb" "$work/package/"
  boot "echoprobe-test-$$"
  note "booted the container in $((SECONDS - kStart)) s so far"
  install_package

  local ipv4=echoprobe@127.0.0.1.service ipv6=echoprobe@::1.service link_local late missing
  link_local=$(instance "$kLinkLocal%$kZone")
  late=$(instance "$kLateName")
  missing=$(instance "$kMissingName")
  in_container systemctl start "$ipv4" "$ipv6" "$link_local"
  in_container systemctl start --no-block "$late" "$missing"
  names_started=$SECONDS
  restart_seconds=$(seconds_of "$(property "$ipv4" RestartUSec)")

  check_json "$ipv4"
  check_json "$ipv6"
  check_json "$link_local"
  check_confinement "$ipv4"
  check_confinement "$ipv6"
  check_exposure "$ipv4"

  local wait=$((names_started + kNameServerDelay - SECONDS))
  ((wait <= 0)) || sleep "$wait"
  start_name_server
  check_stop "$ipv4"
  check_comes_up "$late"
  check_kill "$ipv6"
  check_gives_up "$missing"

  note "passed in $((SECONDS - kStart)) s"
}

main "$@"
