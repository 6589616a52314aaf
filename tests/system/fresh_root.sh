#!/usr/bin/env bash
# Builds and tests the probe as a new user would on a fresh minimal Debian, as root in a plain
# chroot (its root is not a mount point), following the README:
#   - with nothing but cmake, make, ninja-build and g++, a plain configure, build and install,
#     whose probe runs, and a configure that says the exporter is left out;
#   - tools/install-deps, then the release build, free of compiler warnings, whose probe writes
#     the header and three rows against 127.0.0.1 and exits 0;
#   - the test command (`cmake --workflow --preset test`) and the sanitizer build of the same
#     suite, with no failure and no skip;
#   - the field test over an emulated link (tests/field/damaged_link.sh);
#   - the Debian packages built by dpkg-buildpackage -b and the RPM by cpack, whose names carry
#     the release, clean under that release's own lintian and rpmlint, and the C library floor
#     each declares;
#   - both Debian packages installed with apt, the probe run by an ordinary user for three
#     rows, then removed and purged without a warning, leaving no configuration.
#
#   tests/system/fresh_root.sh [--working-tree] [--keep-going] [--out DIR] RELEASE
#
# RELEASE is bookworm or trixie (12 or 13). The root is bootstrapped with `mmdebstrap
# --variant=minbase` into a temporary directory and removed at the end: nothing is kept or
# cached between runs. The tree copied in is `git archive HEAD` of this checkout, or with
# --working-tree the files of the working tree that git tracks or would track. --out DIR keeps
# the three packages and the logs there. --keep-going goes on past a failing test suite to the
# later steps, and fails at the end. The chroot gets a fresh /proc, the host's /sys and /dev
# (with /dev/pts), a tmpfs of its own on /run, and the host's /etc/resolv.conf for apt; every
# mount is made in a mount namespace of this script's own, a slave of the host's, so none shows
# on the host and all go when the script ends.
#
# Needs root, mmdebstrap (installed through tools/install-deps when missing), unshare and the
# Debian mirror (ECHOPROBE_MIRROR, by default http://deb.debian.org/debian, and its -security
# sibling). Each step is bounded in time; CMAKE_BUILD_PARALLEL_LEVEL (8 unless set) sets the
# build's jobs.
set -Eeuo pipefail
trap 'echo "fresh root: line $LINENO failed: $BASH_COMMAND" >&2' ERR

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kMirror=${ECHOPROBE_MIRROR:-http://deb.debian.org/debian}
readonly kPath=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Where the tree goes: a directory every user may traverse, as the tests that run the built
# binaries as user 65534 need (root's home is closed to others).
readonly kTree=/usr/src/echoprobe
# The ordinary user who runs the installed package.
readonly kUser=prober

kTestName="fresh root"
# shellcheck source=tests/lib.sh
source "$kRepository/tests/lib.sh"


# A test suite failed: the end with --keep-going, else now.
suite_failed() {
  ((keep_going)) || fail "$*"
  echo "fresh root: $* (going on)" >&2
  failures+=("$*")
}

usage() {
  echo "usage: $0 [--working-tree] [--keep-going] [--out DIR] bookworm|trixie" >&2
  exit 2
}

working_tree=0
keep_going=0
out=""
release=""
while (($# > 0)); do
  case $1 in
    --working-tree) working_tree=1; shift ;;
    --keep-going) keep_going=1; shift ;;
    --out) (($# >= 2)) || usage; out=$(realpath -m "$2"); shift 2 ;;
    12 | bookworm) release=bookworm; shift ;;
    13 | trixie) release=trixie; shift ;;
    *) usage ;;
  esac
done
[[ -n $release ]] || usage
((EUID == 0)) || fail "needs root, to bootstrap the root and chroot into it"
# The one tool a machine set up by tools/install-deps may lack.
command -v mmdebstrap >/dev/null || "$kRepository/tools/install-deps" mmdebstrap >/dev/null
for tool in mmdebstrap unshare chroot git; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

# Every mount below is made in a mount namespace of the script's own, whose mounts receive the
# host's but send none back.
if [[ -z ${ECHOPROBE_FRESH_ROOT_NAMESPACE:-} ]]; then
  arguments=("$release")
  if ((working_tree)); then arguments+=(--working-tree); fi
  if ((keep_going)); then arguments+=(--keep-going); fi
  if [[ -n $out ]]; then arguments+=(--out "$out"); fi
  ECHOPROBE_FRESH_ROOT_NAMESPACE=1 exec unshare --mount --propagation slave -- "$0" \
    "${arguments[@]}"
fi

work=$(mktemp -d "/tmp/echoprobe-fresh-$release-$$-XXXXXX")
root=$work/root
logs=$work/logs
mkdir -p "$logs"
mounted=()
# The failed test suites that --keep-going went on past.
failures=()
# Set once the failures have been told, so that the end shows no step's log again.
logs_said=0

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if ((status != 0 && !logs_said)); then
    echo "fresh root: failed on $release; the last lines of the step's log:" >&2
    local last
    last=$(ls -t "$logs"/*.log 2>/dev/null | head -n 1 || true)
    [[ -n $last ]] && tail -n 40 "$last" >&2
  fi
  if [[ -n $out ]]; then
    mkdir -p "$out"
    cp -f "$logs"/*.log "$out"/ 2>/dev/null || true
  fi
  local index
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount -R "${mounted[index]}" 2>/dev/null || umount -R -l "${mounted[index]}" || true
  done
  # Nothing may be mounted under the root when it is removed.
  if findmnt -rn -o TARGET | grep -q -F "$root/"; then
    echo "fresh root: mounts remain under $root; left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The release's own suites: main, its updates and its security updates.
sources() {
  echo "deb $kMirror $release main"
  echo "deb $kMirror $release-updates main"
  echo "deb ${kMirror%/}-security $release-security main"
}

# Runs the rest of the arguments as a shell command line in the chroot, as root, with a plain
# environment, for at most $1 seconds, its output in the log $2.
in_root() {
  local seconds=$1 name=$2
  shift 2
  note "$name: $*"
  timeout --kill-after=10 "$seconds" chroot "$root" /usr/bin/env -i PATH="$kPath" HOME=/root \
    LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-8}" \
    /bin/bash -c "cd $kTree && $*" >"$logs/$name.log" 2>&1
}

# Fails unless the log $1 shows a CTest run with no skipped test.
no_skip() {
  if grep -q -E '\*\*\*Skipped|\(Skipped\)' "$logs/$1.log"; then
    grep -E '\*\*\*Skipped|\(Skipped\)' "$logs/$1.log" >&2
    fail "$1: tests were skipped as root on $release"
  fi
}

bootstrap() {
  note "bootstrapping a minimal $release root in $root"
  local -a suites
  mapfile -t suites < <(sources)
  timeout 900 mmdebstrap --variant=minbase "$release" "$root" "${suites[@]}" \
    >"$logs/mmdebstrap.log" 2>&1 || fail "mmdebstrap $release failed (see its log)"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's own name from the hosts file, so that nothing in the root (sudo, say) asks the
  # name server for it.
  printf '127.0.1.1\t%s\n' "$(hostname)" >>"$root/etc/hosts"
  mkdir -p "$root$kTree"
  if ((working_tree)); then
    (cd "$kRepository" && git ls-files -z -c -o --exclude-standard --deduplicate |
      xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -c) | tar -x -C "$root$kTree"
  else
    git -C "$kRepository" archive HEAD | tar -x -C "$root$kTree"
  fi
}

# A plain chroot: its root directory is no mount point; what runs in it sees the kernel's
# file systems as a user's chroot would.
mount_file_systems() {
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /sys "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run" && mounted+=("$root/run")
  if mountpoint -q "$root"; then fail "the chroot's root is a mount point; it must not be"; fi
}

# Fails when the log $1 holds a compiler warning.
no_warning() {
  if grep -q -E 'warning:' "$logs/$1.log"; then
    grep -E 'warning:' "$logs/$1.log" | head -n 5 >&2
    fail "$1: the compiler warned on $release"
  fi
}

# Nothing but a compiler, CMake and a build tool: a plain configure, build and install give a
# working probe, and configure says in one line that the exporter is left out.
plain_build() {
  in_root 900 plain-deps 'apt-get update && apt-get install -y --no-install-recommends \
    cmake make ninja-build g++' || fail "cmake, make, ninja-build and g++ did not install"
  in_root 900 plain 'cmake -S . -B build/plain && cmake --build build/plain &&
    cmake --install build/plain --prefix /tmp/plain && /tmp/plain/bin/echoprobe -d 127.0.0.1 -c 1' ||
    fail "a plain configure, build and install gave no working probe"
  grep -q -F -- '-- echoprobe-exporter: left out, ' "$logs/plain.log" ||
    fail "a plain configure did not say that the exporter is left out"
  no_warning plain
}

quick_start() {
  in_root 1200 install-deps tools/install-deps || fail "tools/install-deps failed"
  in_root 1200 release 'cmake --workflow --preset release' || fail "the release build failed"
  no_warning release
  in_root 60 three-rows './build/release/echoprobe -d 127.0.0.1 -c 3' ||
    fail "the probe did not end with status 0 after three rows"
  three_rows "$logs/three-rows.log"
  in_root 2400 test 'cmake --workflow --preset test' || suite_failed "the test command failed"
  no_skip test
  in_root 2400 asan-ubsan 'cmake --workflow --preset asan-ubsan' ||
    suite_failed "the sanitizer build of the suite failed"
  no_skip asan-ubsan
}

# Fails unless the file $1 holds the CSV header and three rows, and nothing else.
three_rows() {
  local lines
  lines=$(cat "$1")
  [[ $(sed -n 1p <<<"$lines") == "$kCsvHeader" ]] ||
    fail "no CSV header in $1: $lines"
  [[ $(wc -l <<<"$lines") -eq 4 ]] || fail "not the header and three rows in $1: $lines"
  grep -q -E '^[0-9T:Z-]+,3,' <<<"$lines" || fail "no third row in $1: $lines"
}

field_test() {
  in_root 900 field-deps tools/install-deps vde-switch vde-wirefilter tcpdump ||
    fail "the field test's packages did not install"
  in_root 600 field 'tests/field/damaged_link.sh build/release/echoprobe' ||
    fail "the field test failed"
}

# The Debian packages with dpkg-buildpackage -b in the tree (they land in its parent
# directory), the RPM with cpack from the release tree.
packages() {
  in_root 900 debs 'dpkg-buildpackage -b -us -uc' || fail "dpkg-buildpackage failed"
  in_root 600 cpack 'cd build/release && rm -f echoprobe-*.rpm && cpack -G RPM' || fail "cpack failed"
  deb=$(cd "$root${kTree%/*}" && echo echoprobe_*.deb)
  exporter_deb=$(cd "$root${kTree%/*}" && echo echoprobe-exporter_*.deb)
  rpm=$(cd "$root$kTree/build/release" && echo echoprobe-*.rpm)
  [[ -f $root${kTree%/*}/$deb ]] || fail "dpkg-buildpackage built no echoprobe package"
  [[ -f $root${kTree%/*}/$exporter_deb ]] || fail "dpkg-buildpackage built no echoprobe-exporter package"
  [[ -f $root$kTree/build/release/$rpm ]] || fail "cpack built no RPM"
  local tag=deb${release_number}
  [[ $deb == echoprobe_*~${tag}_*.deb ]] || fail "$deb is not named for $tag"
  [[ $exporter_deb == echoprobe-exporter_*~${tag}_*.deb ]] || fail "$exporter_deb is not named for $tag"
  [[ $rpm == echoprobe-*.${tag}.*.rpm ]] || fail "$rpm is not named for $tag"
  in_root 900 lint-deps tools/install-deps lintian rpmlint || fail "lintian and rpmlint did not install"
  # lintian has nothing to say, not even a warning; as root it first says that it is root.
  in_root 300 lintian "lintian --fail-on error,warning ../*.deb" || fail "lintian refused the packages"
  if sed '/^running with root privileges is not recommended!$/d' "$logs/lintian.log" | grep -q .; then
    fail "lintian on $release: $(cat "$logs/lintian.log")"
  fi
  in_root 300 rpmlint "rpmlint -c packaging/rpm/rpmlint.toml build/release/$rpm" ||
    fail "rpmlint refused $rpm"
  grep -q -E ' 0 errors, 0 warnings,' "$logs/rpmlint.log" ||
    fail "rpmlint on $release: $(grep -E ': [EW]: ' "$logs/rpmlint.log")"
  in_root 60 floors "dpkg-deb -f ../$deb Depends && rpm -qpR build/release/$rpm" ||
    fail "cannot read the packages' requirements"
  deb_floor=$(grep -o -E 'libc6 \(>= [0-9.]+\)' "$logs/floors.log" | head -n 1)
  rpm_floor=$(grep -o -E 'GLIBC_[0-9.]+' "$logs/floors.log" | sort -t . -k 2 -n | tail -n 1)
  [[ -n $deb_floor && -n $rpm_floor ]] || fail "no C library floor in the packages"
}

# Both Debian packages as a user installs them (apt, with the paths docs/packaging.md gives),
# the probe run by an ordinary user, then removed and purged: no line of apt's or dpkg's may
# warn, and nothing of either package is left.
installed_package() {
  in_root 600 apt-install "apt-get install -y ../$deb ../$exporter_deb" ||
    fail "apt could not install $deb and $exporter_deb"
  in_root 60 user "id -u $kUser >/dev/null 2>&1 || useradd --create-home $kUser"
  in_root 60 user-rows "runuser -u $kUser -- echoprobe -d 127.0.0.1 -c 3" ||
    fail "the installed probe, run by $kUser, did not end with status 0"
  three_rows "$logs/user-rows.log"
  in_root 600 apt-remove 'apt-get remove -y echoprobe echoprobe-exporter' ||
    fail "apt could not remove the packages"
  if grep -i -E 'warning|not empty' "$logs/apt-remove.log" >&2; then
    fail "removing the packages on $release warned"
  fi
  in_root 60 removed '! test -e /usr/bin/echoprobe && ! test -e /usr/bin/echoprobe-exporter' ||
    fail "a binary outlived its package"
  in_root 600 apt-purge 'apt-get purge -y echoprobe echoprobe-exporter' ||
    fail "apt could not purge the packages"
  if grep -i -E 'warning|not empty' "$logs/apt-purge.log" >&2; then
    fail "purging the packages on $release warned"
  fi
  in_root 60 purged '! test -e /etc/echoprobe && ! test -e /etc/default/echoprobe-exporter &&
    ! dpkg-query -W "echoprobe*" 2>/dev/null | grep -q .' || fail "the purge left the packages' configuration"
}

keep_packages() {
  [[ -n $out ]] || return 0
  mkdir -p "$out"
  cp -f "$root${kTree%/*}/$deb" "$root${kTree%/*}/$exporter_deb" "$root$kTree/build/release/$rpm" "$out"/
}

case $release in
  bookworm) release_number=12 ;;
  trixie) release_number=13 ;;
esac
readonly started=$SECONDS
bootstrap
mount_file_systems
plain_build
quick_start
field_test
packages
installed_package
keep_packages
if ((${#failures[@]} > 0)); then
  logs_said=1
  fail "on $release: $(IFS=';' && echo "${failures[*]}" | sed 's/;/; /g')"
fi
note "$release: passed in $((SECONDS - started)) s; $deb declares $deb_floor, $rpm needs $rpm_floor"
