# Sourced by the shell tests: their messages, their checks of the host, what they undo when
# they end, and the network namespaces they make.
#
#   kTestName="field test"
#   source "$(dirname "$0")/../lib.sh"
#
# The caller sets kTestName (the prefix of every message) first. Sourcing installs an EXIT
# trap that undoes, last first, what at_exit, start and netns_add registered; a caller that
# traps EXIT itself calls run_exit_actions from its own handler. INT and TERM end the script
# with 130 and 143, so that the EXIT trap runs on them too.
# shellcheck shell=bash

: "${kTestName:?set kTestName before sourcing tests/lib.sh}"

# What the probe's CSV form writes first.
# shellcheck disable=SC2034  # for the scripts that source this file
readonly kCsvHeader='ts,n,ok_pct,last,max,avg,stddev'

# Ends the test as a failure with the message in the arguments.
fail() {
  echo "$kTestName: $*" >&2
  exit 1
}

# Says how far the test has come.
note() { echo "$kTestName: $*"; }

# Says that a check passed.
pass() { echo "$kTestName: ok: $*"; }

# Fails unless the test runs as root; $1 says what for.
require_root() {
  ((EUID == 0)) || fail "needs root ($1)"
}

# Fails unless every command named after $1 is on the PATH; $1 names the packages that hold
# them.
require_tools() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "needs $tool (packages: $packages)"
  done
}

# Waits up to $1 seconds for the rest of the arguments, a command, to succeed; returns 1 when
# it never did.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Prints lintian's verdict on the package $1 and returns 1 when it has anything to say, even a
# warning. As root it first says that it is root, which is no verdict.
lintian_verdict() {
  local out status=0
  out=$(lintian --fail-on error,warning "$1" 2>&1) || status=$?
  out=$(sed '/^running with root privileges is not recommended!$/d' <<<"$out")
  [[ -n $out ]] && echo "$out"
  [[ $status -eq 0 && -z $out ]]
}

# --- What the test undoes when it ends. ---

lib_exit_actions=()

# Registers the arguments, a command, to run when the script ends; the last registered runs
# first.
at_exit() {
  lib_exit_actions+=("$(printf '%q ' "$@")")
}

# Runs every registered action, last first, each once, whatever the others do.
run_exit_actions() {
  local index
  for ((index = ${#lib_exit_actions[@]} - 1; index >= 0; index--)); do
    eval "${lib_exit_actions[index]}" || true
  done
  lib_exit_actions=()
}

# Stops the process $1 and reaps it, when it is still a child of this shell that runs: a PID
# already reaped may belong to another process by now.
stop_child() {
  grep -q -x -e "$1" <<<"$(jobs -p)" || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts the arguments, a command, in the background, and stops it at the end if it still
# runs. Its PID is in $! afterwards, as for `command &`. The caller's redirections of this call
# apply to it, standard input too (which bash would otherwise make /dev/null).
start() {
  "$@" <&0 &
  at_exit stop_child "$!"
}

trap run_exit_actions EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- Network namespaces. ---

# Makes the network namespace $1, bound under /run/netns, with its loopback up; it is removed
# at the end, and with it every device in it.
netns_add() {
  ip netns add "$1"
  at_exit ip netns delete "$1"
  in_netns "$1" ip link set lo up
}

# Runs the rest of the arguments in network namespace $1. Unlike `ip netns exec` and `ip -n`,
# nsenter enters the network namespace alone, so this works also where "/" is not a mount
# point (a plain chroot), which those need to make a mount namespace of their own. Run in the
# background, nsenter becomes the command, so that $! is the command's PID and a signal to it
# reaches the command.
in_netns() {
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" "$@"
}

# Starts the rest of the arguments in network namespace $1 in the background, as start does.
start_in_netns() {
  start nsenter --net="/run/netns/$1" "${@:2}"
}

# Joins this namespace to the network namespace $1 by a veth pair: device $2 here with address
# $4, device $3 there with address $5 (each with its prefix length, as "198.18.0.1/30"), both
# up. The pair goes with the namespace.
netns_link() {
  local ns=$1 near=$2 far=$3 near_address=$4 far_address=$5
  ip link add "$near" type veth peer name "$far"
  ip link set "$far" netns "$ns"
  ip address add "$near_address" dev "$near"
  ip link set "$near" up
  in_netns "$ns" ip address add "$far_address" dev "$far"
  in_netns "$ns" ip link set "$far" up
}
