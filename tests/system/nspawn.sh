# Sourced by the system tests that boot a minimal bookworm root with systemd as PID 1 under
# systemd-nspawn: the bootstrap, the boot, running commands inside and the cleanup afterwards.
#
# The caller sets kTestName (the prefix of every message) before sourcing this file, may set
# root (a root to reuse) before bootstrap, puts what the container is to see in $work/package
# before boot, and may define show_journal, which cleanup calls after a failure while the
# container still runs. This file owns the globals below; the caller reads them.
# shellcheck shell=bash

: "${kTestName:?set kTestName before sourcing nspawn.sh}"
readonly kPath=/usr/sbin:/usr/bin:/sbin:/bin
# The calls with which the probe confines itself, which systemd-nspawn's own filter refuses.
readonly kConfinementCalls="seccomp landlock_create_ruleset landlock_add_rule \
landlock_restrict_self"

root=""
work=""
nspawn_pid=""
leader=""
# The directories systemd-nspawn made for its state, when they were not there before.
made_state=""

# fail, note and wait_until, as every shell test has them.
# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

# Runs a command inside the booted container, in all its namespaces, with a plain environment.
in_container() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
    env -i PATH="$kPath" SYSTEMD_PAGER= SYSTEMD_COLORS=0 LC_ALL=C.UTF-8 "$@"
}

# Property $2 of unit $1 in the container.
property() { in_container systemctl show --property="$2" --value "$1"; }

# Fails unless the host has root and the tools to bootstrap and boot the container.
check_host() {
  ((EUID == 0)) || fail "needs root, to bootstrap and boot the container"
  local tool
  for tool in mmdebstrap systemd-nspawn nsenter; do
    command -v "$tool" >/dev/null || fail "needs $tool"
  done
}

# Makes the temporary directory $work, named after $1, and has cleanup run on every exit.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Powers the container off, or kills it when it does not go within 30 s.
power_off() {
  [[ -n $nspawn_pid ]] || return 0
  if [[ -n $leader ]]; then
    kill -s RTMIN+4 "$leader" 2>/dev/null || true  # systemd's signal to power off
  else
    kill -s TERM "$nspawn_pid" 2>/dev/null || true
  fi
  local deadline=$((SECONDS + 30))
  while kill -0 "$nspawn_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    echo "$kTestName: the container did not power off in 30 s; killing it" >&2
    if [[ -n $leader ]]; then kill -s KILL "$leader" 2>/dev/null || true; fi
    kill -s KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
}

# The EXIT trap: shows what a failure leaves to read, powers off and removes what the test made.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if ((status != 0)) && [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null &&
    declare -F show_journal >/dev/null; then
    show_journal
  fi
  power_off
  if ((status != 0)) && [[ -n $work && -s $work/console.log ]]; then
    echo "--- container console" >&2
    tail -n 30 "$work/console.log" >&2
  fi
  # systemd-nspawn leaves its empty state directories behind on a host without systemd.
  local made
  for made in $made_state; do
    if [[ -d $made ]]; then find "$made" -depth -type d -empty -delete; fi
  done
  [[ -n $work ]] && rm -rf "$work"
  exit "$status"
}

# The host's own apt sources, one a line, so that the bootstrap reaches the mirror the host
# reaches.
host_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; do
    [[ -s $file ]] && printf '%s\n' "$file"
  done
  return 0
}

# Bootstraps a minbase bookworm root with the packages in $1 (comma-separated) into $root, or
# into $work/root when root is unset; an earlier bootstrapped $root is reused as it is.
bootstrap() {
  if [[ -z $root ]]; then
    root=$work/root
  elif [[ -x $root/lib/systemd/systemd ]]; then
    note "reusing the root in $root"
    return
  elif [[ -e $root && -n $(ls -A "$root") ]]; then
    fail "$root holds something other than a bootstrapped root"
  fi
  note "bootstrapping a minimal bookworm root in $root"
  local -a sources
  mapfile -t sources < <(host_sources)
  ((${#sources[@]} > 0)) || fail "the host has no apt sources"
  mmdebstrap --variant=minbase --include="$1" bookworm "$root" "${sources[@]}" \
    >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
}

# Sets leader to the container's PID 1 once systemd-nspawn has started it; fails the test when
# systemd-nspawn has ended.
find_leader() {
  local status children
  children=$(grep -l -x "PPid:[[:space:]]*$nspawn_pid" /proc/[0-9]*/status 2>/dev/null || true)
  for status in $children; do
    if [[ $(cat "${status%/status}/comm" 2>/dev/null) == systemd ]]; then
      leader=${status#/proc/}
      leader=${leader%/status}
      return 0
    fi
  done
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended before the container booted"
  return 1
}

# The container's service manager has finished starting up.
booted() {
  local state
  state=$(in_container systemctl is-system-running --wait 2>/dev/null) || true
  [[ $state == running || $state == degraded ]]
}

# Boots $root as machine $1, read-only under a volatile overlay, with no network but its own
# loopback and $work/package bound read-only at /mnt/package, and waits until it has booted.
boot() {
  local state
  for state in /run/systemd /run/systemd/nspawn; do
    [[ -d $state ]] || made_state="$state $made_state"
  done
  systemd-nspawn --quiet --boot --directory="$root" --machine="$1" \
    --private-network --register=no --keep-unit --volatile=overlay --resolv-conf=off \
    --link-journal=no --console=pipe --bind-ro="$work/package:/mnt/package" \
    --system-call-filter="$kConfinementCalls" \
    </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  wait_until 30 find_leader || fail "the container's systemd did not start in 30 s"
  wait_until 60 booted || fail "the container did not finish booting in 60 s"
  if [[ $(in_container systemctl is-system-running) == degraded ]]; then
    note "the container booted degraded:"
    in_container systemctl --failed --no-legend
  fi
}
