#!/usr/bin/env bash
# Boots a Debian bookworm system for an ARM architecture under qemu-system (TCG, the "virt"
# machine, Debian's own kernel) and runs there, as root under a real kernel, what qemu-user
# cannot show: the probe under its seccomp filter and Landlock rules.
#
#   tests/arm/qemu_system.sh arm64|armhf [--build DIR] [--cache DIR]
#
# Inside the booted system it runs the unit tests (the confined children among them), the
# end-to-end tests (every allowed call still works, the probe is confined after its first
# line, the full disk, the namespaces), the probe itself over IPv4 and IPv6 on loopback with
# `Seccomp: 2` in its /proc status once the first line is out, and reports each step's
# result over the serial console, then powers off. The whole system is one initramfs: no
# disk image, no mount of anything on this machine.
#
# --build DIR is a cross build of the tests; without it, the test-ARCH preset's build tree
# (build/test-ARCH) is configured and brought up to date first. The bootstrapped root (mmdebstrap, kernel included) is
# kept as a tar file in --cache DIR (default $XDG_CACHE_HOME/echoprobe, else
# ~/.cache/echoprobe), so that only the first run downloads it.
#
# Needs root (mmdebstrap), mmdebstrap with arch-test (its check of a foreign architecture),
# qemu-user-static with binfmt (the bootstrap runs the target's maintainer scripts),
# qemu-system-arm (both qemu-system-aarch64 and qemu-system-arm), cpio, and the host's apt
# mirror. The system has no network device, only its loopback. Every step has a time limit,
# and the boot as a whole one more.
set -Eeuo pipefail
trap 'echo "qemu system test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kStart=$SECONDS
# Beyond the minimal base: the kernel, ip for the namespaces, setcap, insmod, and strace,
# with which an end-to-end test puts a call into the running probe.
readonly kPackages=iproute2,libcap2-bin,kmod,strace
# The whole boot, tests included, under TCG; each step inside has its own limit too.
readonly kBootSeconds=900
readonly kStepSeconds=480
readonly kMarker=echoprobe-vm

kTestName="qemu system test"
# shellcheck source=tests/lib.sh
source "$kRepository/tests/lib.sh"

usage() {
  echo "usage: $0 arm64|armhf [--build DIR] [--cache DIR]" >&2
  exit 2
}

arch=${1-}
shift || usage
case $arch in
  arm64)
    kernel_package=linux-image-arm64
    emulator="qemu-aarch64"
    slack_ms=115
    qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a57)
    ;;
  armhf)
    kernel_package=linux-image-armmp-lpae
    emulator="qemu-arm"
    # The emulated 32-bit system lags more: a round trip up to 90 ms above the peer's delay.
    slack_ms=215
    # 32-bit ARM reaches no memory above 4 GiB.
    qemu=(qemu-system-arm -machine "virt,highmem=off" -cpu cortex-a15)
    ;;
  *) usage ;;
esac
build=""
cache=${XDG_CACHE_HOME:-$HOME/.cache}/echoprobe
while (($# > 0)); do
  case $1 in
    --build) build=$(realpath "${2:?--build needs a directory}") ;;
    --cache) cache=${2:?--cache needs a directory} ;;
    *) usage ;;
  esac
  shift 2
done
require_root mmdebstrap
[[ $(head -n 1 "/proc/sys/fs/binfmt_misc/$emulator" 2>/dev/null) == enabled ]] ||
  fail "$emulator is not registered with binfmt_misc, which the bootstrap needs" \
    "(qemu-user-static and binfmt-support: update-binfmts --enable $emulator)"

work=$(mktemp -d "/tmp/echoprobe-qemu-$arch.XXXXXX")
at_exit rm -rf "$work"

# --- The programs under test, cross-built. ---
if [[ -z $build ]]; then
  build=$kRepository/build/test-$arch
  (cd "$kRepository" && cmake --preset "test-$arch" >/dev/null &&
    cmake --build --preset "test-$arch" >/dev/null) || fail "the test-$arch build failed"
fi
for program in echoprobe unit_tests e2e_tests; do
  [[ -x $build/$program ]] || fail "no $program in $build"
done

# --- The root: bootstrapped once per architecture, then taken from the cache. ---
# The kernel's hooks would build an initramfs under qemu-user, which takes most of the
# bootstrap's time; this system is an initramfs itself and needs none.
root_tar=$cache/bookworm-$arch-${kPackages//,/-}.tar
if [[ ! -s $root_tar ]]; then
  note "bootstrapping a bookworm $arch root into $root_tar"
  mkdir -p "$cache"
  mmdebstrap --quiet --variant=minbase --architectures="$arch" \
    --format=tar --include="$kernel_package,$kPackages" \
    --dpkgopt='path-exclude=/etc/kernel/postinst.d/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    bookworm "$root_tar.partial" || fail "mmdebstrap failed"
  mv "$root_tar.partial" "$root_tar"
fi
root=$work/root
mkdir "$root"
tar -x -C "$root" -f "$root_tar"
kernel=$(find "$root/boot" -name 'vmlinuz-*' | sort | tail -n 1)
[[ -n $kernel ]] || fail "no kernel in $root_tar"
mv "$kernel" "$work/kernel"
release=${kernel##*/vmlinuz-}
# Of the kernel's modules only the one the namespaces of the end-to-end tests need stays.
veth=$(find "$root/lib/modules/$release" -name 'veth.ko*')
[[ -n $veth ]] || fail "no veth module in $root_tar"
install -D -m 0644 "$veth" "$root/opt/echoprobe/${veth##*/}"
rm -rf "${root:?}/boot" "$root/lib/modules" "$root/var/cache/apt" "$root/var/lib/apt/lists"

install -D -m 0755 -t "$root/opt/echoprobe" "$build/echoprobe" "$build/unit_tests" \
  "$build/e2e_tests"

# PID 1: the file systems a system has, the tests, their results on the console, power off.
cat >"$root/init" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /root
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t securityfs securityfs /sys/kernel/security
ip link set lo up
insmod /opt/echoprobe/veth.ko*
echo "$kMarker: kernel \$(uname -r) \$(uname -m), security modules \$(cat /sys/kernel/security/lsm 2>/dev/null || echo unknown)"
cd /opt/echoprobe
export ECHOPROBE_BINARY=/opt/echoprobe/echoprobe
# Under TCG every wake-up is emulated: a round trip may lie further above the peer's delay.
export ECHOPROBE_E2E_SLACK_MS=$slack_ms
timeout -k 5 $kStepSeconds /opt/echoprobe/steps.sh
echo "$kMarker: done \$?"
echo o >/proc/sysrq-trigger
sleep 30
EOF
chmod 0755 "$root/init"

# The steps, each with its result on a line of its own.
cat >"$root/opt/echoprobe/steps.sh" <<EOF
#!/bin/sh
# Runs a step by name; its output goes to the console as it comes.
step() {
  name=\$1
  shift
  started=\$(date +%s)
  if timeout -k 5 $kStepSeconds "\$@"; then result=pass; else result="fail \$?"; failed=1; fi
  echo "$kMarker: step \$name: \$result (\$((\$(date +%s) - started)) s)"
}

# The probe over one address: the CSV header and three rows, or three JSON lines, and
# Seccomp: 2 in its status once the first line is out.
probe() {
  address=\$1
  form=\$2
  ./echoprobe -d "\$address" -c 3 -o "\$form" >/tmp/out 2>/tmp/err &
  pid=\$!
  tries=0
  until [ -s /tmp/out ] && [ "\$(wc -l </tmp/out)" -ge 2 ] || [ \$tries -ge 100 ]; do
    sleep 0.1
    tries=\$((tries + 1))
  done
  seccomp=\$(sed -n 's/^Seccomp:[[:space:]]*//p' /proc/\$pid/status)
  wait \$pid
  status=\$?
  cat /tmp/out /tmp/err
  lines=\$(wc -l </tmp/out)
  want=3
  [ "\$form" = csv ] && want=4
  echo "status \$status, \$lines lines, Seccomp: \$seccomp"
  [ \$status -eq 0 ] && [ "\$lines" -eq \$want ] && [ "\$seccomp" = 2 ] && [ ! -s /tmp/err ]
}

# A GoogleTest program, which fails here when a test skipped: this system runs as root.
gtest() {
  "\$@" --gtest_brief=1 >/tmp/gtest 2>&1
  status=\$?
  cat /tmp/gtest
  [ \$status -eq 0 ] && ! grep -q SKIPPED /tmp/gtest
}

if [ "\$1" = gtest ]; then
  shift
  gtest "\$@"
  exit
fi
if [ "\$1" = probe ]; then
  shift
  probe "\$@"
  exit
fi
failed=0
step unit ./steps.sh gtest ./unit_tests
step e2e ./steps.sh gtest ./e2e_tests
step ipv4 ./steps.sh probe 127.0.0.1 csv
step ipv6 ./steps.sh probe ::1 json
exit \$failed
EOF
chmod 0755 "$root/opt/echoprobe/steps.sh"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --quiet -o -0 -H newc) >"$work/initrd"
note "root ready after $((SECONDS - kStart)) s: $(du -m "$work/initrd" | cut -f1) MiB"

# --- Boot, with the console on standard output and in a log. ---
log=$build/qemu-system-console.log
: >"$log"
start "${qemu[@]}" -smp 4 -m 2048 -accel tcg,thread=multi -nographic -no-reboot -nodefaults \
  -serial stdio -kernel "$work/kernel" -initrd "$work/initrd" \
  -append "console=ttyAMA0 rdinit=/init panic=-1 quiet" </dev/null >"$log" 2>&1
qemu_pid=$!
tail -n +1 -f --pid="$qemu_pid" "$log" | grep --line-buffered -E "^($kMarker|\[  FAILED|\[ +(PASSED|SKIPPED))" &
booted=$SECONDS
while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS - booted < kBootSeconds)); do
  sleep 1
done
if kill -0 "$qemu_pid" 2>/dev/null; then
  fail "the system did not power off within $kBootSeconds s; console: $log"
fi
wait "$qemu_pid" || true
wait

tr -d '\r' <"$log" | grep -q -x "$kMarker: done 0" || {
  tail -n 80 "$log" | tr -d '\r' >&2
  fail "$arch: a step failed or the system stopped early"
}
note "$arch: all steps passed in $((SECONDS - kStart)) s (boot and tests $((SECONDS - booted)) s)"
