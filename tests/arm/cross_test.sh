#!/usr/bin/env bash
# Builds the probe for ARM from this machine and checks what qemu-user can show, per
# architecture named (default: arm64 armhf):
#   tests/arm/cross_test.sh [arm64|armhf]...
#   - the release-ARCH workflow builds from a clean build directory;
#   - the binary asks no more of the C library than the floor (packaging/glibc_floor.sh);
#   - under qemu-user it prints the CSV header and three rows for 127.0.0.1, and two JSON
#     lines for ::1 (qemu-user refuses the seccomp filter, which qemu_system.sh covers);
#   - the Debian package and the RPM are named and marked for the architecture, and lintian
#     has nothing to say about the Debian package;
#   - the unit tests pass under qemu-user (the test-ARCH workflow).
# Needs root (raw sockets), the cross compilers g++-aarch64-linux-gnu and
# g++-arm-linux-gnueabihf, qemu-user-static, rpm, lintian and googletest (the source that the
# cross build compiles).
set -Eeuo pipefail
trap 'echo "cross test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kCsvRow='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,[0-9]+,'
readonly kJsonRow='^\{"avg":-?[0-9]+,"bad_pct":[0-9.]+,.*"n":[0-9]+,.*"ts":"[^"]+"\}$'

kTestName="cross test"
# shellcheck source=tests/lib.sh
source "$kRepository/tests/lib.sh"

require_root "the probe's raw socket"
cd "$kRepository"
(($# > 0)) || set -- arm64 armhf

# Checks the lines in file $1: the CSV header and $3 rows, or $3 JSON lines ($2 csv or json).
expect_rows() {
  local file=$1 form=$2 rows=$3 lines=() pattern=$kJsonRow line
  mapfile -t lines <"$file"
  if [[ $form == csv ]]; then
    [[ ${lines[0]-} == "$kCsvHeader" ]] || fail "the first line is: ${lines[0]-}"
    lines=("${lines[@]:1}")
    pattern=$kCsvRow
  fi
  ((${#lines[@]} == rows)) || fail "${#lines[@]} rows, not $rows: $(cat "$file")"
  for line in "${lines[@]}"; do
    [[ $line =~ $pattern ]] || fail "not a $form row: $line"
  done
}

for arch in "$@"; do
  case $arch in
    arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64-static rpm_arch=aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm-static rpm_arch=armv7hl ;;
    *) fail "no such architecture: $arch (arm64 or armhf)" ;;
  esac
  build=build/release-$arch
  rm -rf "$build"
  cmake --workflow --preset "release-$arch" >/dev/null || fail "$arch: the release build failed"
  pass "$arch: cmake --workflow --preset release-$arch"
  packaging/glibc_floor.sh "$build/echoprobe"

  out=$(mktemp)
  timeout 20 "$qemu" -L "/usr/$triplet" "$build/echoprobe" -d 127.0.0.1 -c 3 >"$out" ||
    fail "$arch: the probe of 127.0.0.1 ended with status $?"
  expect_rows "$out" csv 3
  timeout 20 "$qemu" -L "/usr/$triplet" "$build/echoprobe" -d ::1 -c 2 -o json >"$out" ||
    fail "$arch: the probe of ::1 ended with status $?"
  expect_rows "$out" json 2
  rm -f "$out"
  pass "$arch: three rows for 127.0.0.1 and two JSON lines for ::1 under qemu-user"

  (cd "$build" && cpack -G DEB >/dev/null && cpack -G RPM >/dev/null)
  deb=$(echo "$build"/echoprobe_*_"$arch".deb)
  rpm=$(echo "$build"/echoprobe-*."$rpm_arch".rpm)
  [[ -f $deb ]] || fail "$arch: no Debian package named for $arch"
  [[ -f $rpm ]] || fail "$arch: no RPM named for $rpm_arch"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$arch: the Debian package is not for $arch"
  [[ $(rpm -qp --qf '%{ARCH}' "$rpm" 2>/dev/null) == "$rpm_arch" ]] || fail "$arch: the RPM is not for $rpm_arch"
  packaging/glibc_floor.sh "$deb" "$rpm"
  lintian_out=$(lintian_verdict "$deb") || fail "$arch: lintian: $lintian_out"
  pass "$arch: $(basename "$deb") (lintian clean) and $(basename "$rpm")"

  cmake --workflow --preset "test-$arch" >"build/test-$arch.log" 2>&1 || {
    tail -n 40 "build/test-$arch.log" >&2
    fail "$arch: the unit tests under qemu-user failed (build/test-$arch.log)"
  }
  pass "$arch: unit tests under qemu-user ($(grep -E 'tests passed' "build/test-$arch.log"))"
done
echo "cross test: all passed"
