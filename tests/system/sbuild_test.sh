#!/usr/bin/env bash
# Builds the Debian source package of this checkout (lintian has nothing to say about it) and
# both binary packages from it with sbuild, in a clean bookworm build root (an unshare chroot,
# as an unprivileged user), so that debian/control's Build-Depends are seen to be all the build
# needs; the packages must hold the same files as those packaging/build-deb.sh builds here.
#
#   tests/system/sbuild_test.sh [--out DIR]
#
# The source package is made from the files git tracks (as they are in the working tree): the
# upstream tarball of everything but debian/, then dpkg-source -b. The build root is
# bootstrapped with mmdebstrap from the host's apt sources into a tarball in a temporary
# directory, removed at the end. sbuild's unshare mode runs as an ordinary user with
# subordinate IDs: as root this script makes the user echoprobe-sbuild for it (and its ranges
# in /etc/subuid and /etc/subgid) when it is missing. --out DIR keeps the packages and the log.
# Needs root, sbuild, uidmap, mmdebstrap, git, lintian and the mirror. About a minute.
set -Eeuo pipefail
trap 'echo "sbuild test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kUser=echoprobe-sbuild
readonly kDist=bookworm

kTestName="sbuild test"
# shellcheck source=tests/lib.sh
source "$kRepository/tests/lib.sh"

out=""
while (($# > 0)); do
  case $1 in
    --out) out=$(realpath -m "${2:?--out needs a directory}"); shift 2 ;;
    *) echo "usage: $0 [--out DIR]" >&2; exit 2 ;;
  esac
done
((EUID == 0)) || fail "needs root, to make the build user"
for tool in sbuild mmdebstrap newuidmap git dpkg-source lintian; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done

# The build user and its subordinate IDs, 65536 of each from a range no other user has here.
if ! id -u "$kUser" >/dev/null 2>&1; then
  useradd --system --create-home --home-dir "/var/lib/$kUser" --shell /usr/sbin/nologin "$kUser"
fi
for file in /etc/subuid /etc/subgid; do
  if ! grep -q "^$kUser:" "$file" 2>/dev/null; then
    start=$(awk -F: 'BEGIN { top = 100000 } $2 + $3 > top { top = $2 + $3 } END { print top }' \
      "$file" 2>/dev/null || echo 100000)
    echo "$kUser:$start:65536" >>"$file"
  fi
done

work=$(mktemp -d /tmp/echoprobe-sbuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
version=$(dpkg-parsechangelog -l "$kRepository/debian/changelog" -S Version)
upstream=${version%-*}
source=$work/echoprobe-$upstream
mkdir "$source"
(cd "$kRepository" && git ls-files -z -c -o --exclude-standard --deduplicate |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -c) | tar -x -C "$source"
tar -C "$work" --exclude="echoprobe-$upstream/debian" --sort=name --owner=0 --group=0 \
  --mtime="@$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)" \
  -cJf "$work/echoprobe_$upstream.orig.tar.xz" "echoprobe-$upstream"
(cd "$source" && dpkg-source -b . >"$work/dpkg-source.log" 2>&1) ||
  { cat "$work/dpkg-source.log" >&2; fail "dpkg-source -b failed"; }
# The source package too has nothing for lintian to say; as root it first says that it is root.
lintian_out=$(lintian --fail-on error,warning "$work/echoprobe_$version.dsc" 2>&1) ||
  fail "lintian: $lintian_out"
lintian_out=$(sed '/^running with root privileges is not recommended!$/d' <<<"$lintian_out")
[[ -z $lintian_out ]] || fail "lintian: $lintian_out"
note "made echoprobe_$version.dsc, clean under lintian"

# The host's own apt sources, so that the build root comes from the mirror the host reaches.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -s $file ]] && sources+=("$file")
done
((${#sources[@]} > 0)) || fail "the host has no apt sources"
chown -R "$kUser" "$work"
as_user() { runuser -u "$kUser" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="/var/lib/$kUser" "$@"; }
started=$SECONDS
as_user mmdebstrap --quiet --variant=buildd --mode=unshare "$kDist" "$work/$kDist.tar" \
  "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -n 30 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
note "bootstrapped the $kDist build root in $((SECONDS - started)) s"
started=$SECONDS
(cd "$work" && as_user sbuild --chroot-mode=unshare --chroot="$work/$kDist.tar" --dist="$kDist" \
  --no-run-lintian --no-run-piuparts --no-run-autopkgtest --nolog "echoprobe_$version.dsc") \
  >"$work/sbuild.log" 2>&1 || { tail -n 40 "$work/sbuild.log" >&2; fail "sbuild failed"; }
note "sbuild built the packages in $((SECONDS - started)) s"

# The same files as in the packages built on this machine.
"$kRepository/packaging/build-deb.sh" "$work/host" >/dev/null
for package in echoprobe echoprobe-exporter; do
  built=$(echo "$work"/"${package}"_*.deb)
  [[ -f $built ]] || fail "sbuild built no $package package"
  if ! diff <(dpkg-deb -c "$built" | awk '{ print $1, $6 }') \
    <(dpkg-deb -c "$work"/host/"${package}"_*.deb | awk '{ print $1, $6 }') >"$work/diff" 2>&1; then
    cat "$work/diff" >&2
    fail "sbuild's $package holds other files than this machine's"
  fi
  if cmp -s "$built" "$work"/host/"${package}"_*.deb; then
    note "$(basename "$built"): the same file as this machine's build"
  else
    note "$(basename "$built"): the same files as this machine's build"
  fi
done
if [[ -n $out ]]; then
  mkdir -p "$out"
  cp "$work"/*.deb "$work/sbuild.log" "$out"/
fi
note "passed"
