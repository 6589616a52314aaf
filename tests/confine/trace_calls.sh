#!/usr/bin/env bash
# Traces every system call of every probe that the end-to-end suite (and, with --field, the
# field test) starts, and checks that each call a probe made after installing its filter is
# one that filter allows: confine_trace_check judges each with the program the probe itself
# builds (its socket and process taken from the trace). A build that makes a call the list
# lacks after that point (a new C library choosing another call, a new code path) fails here
# before it fails a user. It prints the calls seen after the filter, by name.
#
# The suite's own verdict under strace is printed but does not decide: tracing slows the
# processes, and a timing case may fail for that alone. The sanitizer builds install no
# filter, so this takes the debug or release tree (one built with ECHOPROBE_TESTS).
#
# Usage: tests/confine/trace_calls.sh BUILD_DIR [--field]   (as root; needs strace, and for
# --field what tests/field/damaged_link.sh needs). Packets go only to loopback and to the
# namespaces the tests make; the trace files are removed at the end.
set -euo pipefail

kTestName=trace_calls
# shellcheck source=tests/lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $# -ge 1 && $# -le 2 ]] || fail "usage: $0 BUILD_DIR [--field]"
require_root "the end-to-end suite's namespaces and raw sockets"
require_tools strace strace
build=$(realpath -e -- "$1") || fail "no build tree at $1"
field=false
[[ ${2:-} == --field ]] && field=true
for program in e2e_tests echoprobe confine_trace_check; do
  [[ -x $build/$program ]] || fail "$build/$program is missing: build the tree with its tests"
done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

traces=$(mktemp -d /tmp/echoprobe-trace.XXXXXX)
at_exit rm -rf "$traces"

# -ff: one file per process, so no call is split across lines; raw=!execve: every argument
# a number, except the path that tells which process is a probe.
trace() {
  strace -f -ff -n -qq -e 'raw=!execve' -o "$traces/t" "$@"
}

status=0
ECHOPROBE_BINARY=$build/echoprobe trace "$build/e2e_tests" >"$traces/e2e.log" 2>&1 || status=$?
echo "trace_calls: end-to-end suite under strace: exit status $status ($(grep -c '^\[       OK' "$traces/e2e.log") passed, $(grep -c '^\[  FAILED  \] .*(' "$traces/e2e.log") failed)"
if $field; then
  status=0
  trace "$source_dir/tests/field/damaged_link.sh" "$build/echoprobe" >"$traces/field.log" 2>&1 || status=$?
  echo "trace_calls: field test under strace: exit status $status"
fi

mkdir "$traces/calls"
mv "$traces"/t.* "$traces/calls/"
"$build/confine_trace_check" "$traces/calls"
