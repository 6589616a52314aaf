#!/usr/bin/env bash
# Builds the container image of the probe with podman, from the release build of this checkout:
#   packaging/container/build.sh [--tag NAME] [PODMAN-BUILD-OPTION...]
# The image holds the stripped binary, exactly the shared objects the loader resolves for it,
# the licences of both, and /etc/nsswitch.conf, /etc/passwd and /etc/group. The same checkout
# gives the same image digest: every time stamp is the last commit's (or SOURCE_DATE_EPOCH
# when set). The image is tagged localhost/echoprobe:VERSION unless --tag says otherwise; its
# ID is printed last.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

tag=""
if [[ ${1-} == --tag ]]; then
  tag=${2:?"--tag needs a name"}
  shift 2
fi

fail() {
  echo "build.sh: $*" >&2
  exit 1
}

cmake --workflow --preset release >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
[[ -n $version ]] || fail "no project version in build/release/CMakeCache.txt"
tag=${tag:-localhost/echoprobe:$version}
revision=$(git rev-parse HEAD)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
source_url=${ECHOPROBE_SOURCE_URL:-https://echoprobe.invalid/echoprobe}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rootfs=$stage/rootfs
cmake --install build/release --strip --prefix "$stage/install" >/dev/null
binary=$stage/install/bin/echoprobe
install -D -m 0755 "$binary" "$rootfs/usr/bin/echoprobe"

# Since glibc 2.34 the hosts file and DNS lookups, and the resolver they use, are part of
# libc.so.6 itself, so "hosts: files dns" loads no libnss_*.so module at run time. An older C
# library would need those modules and libresolv copied in as well.
glibc=$(getconf GNU_LIBC_VERSION | sed -n 's/^glibc //p')
[[ -n $glibc ]] || fail "the C library is not glibc"
if [[ $(printf '%s\n' 2.34 "$glibc" | sort -V | head -n 1) != 2.34 ]]; then
  fail "glibc $glibc loads its name service modules at run time; 2.34 or later is needed"
fi

# The shared objects, from the loader's own answer for this binary: "name => /path (address)"
# for a library, "/path (address)" for the loader itself, and no path for the vDSO. Each goes
# where the loader found it, as a plain file.
objects=$(ldd "$binary") || fail "ldd cannot list the shared objects of $binary"
if grep -q 'not found' <<<"$objects"; then
  fail "unresolved shared objects: $objects"
fi
mapfile -t paths < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$objects")
for path in "${paths[@]}"; do
  install -D -m 0755 "$(readlink -f "$path")" "$rootfs$path"
done
interpreter=$(readelf -l "$binary" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
[[ -f $rootfs$interpreter ]] || fail "the loader $interpreter is not among the copied objects"

# The licences travel with what they cover: the probe's own, and the copyright file of each
# Debian package that a copied object comes from.
install -D -m 0644 "$stage/install/share/doc/echoprobe/LICENSE" \
  "$rootfs/usr/share/doc/echoprobe/LICENSE"
for path in "${paths[@]}"; do
  owner=$(dpkg-query -S "$path" 2>/dev/null | sed -n '1s/^\([^:]*\):.*/\1/p')
  [[ -n $owner ]] || fail "no Debian package owns $path, so its licence is unknown"
  install -D -m 0644 "/usr/share/doc/$owner/copyright" "$rootfs/usr/share/doc/$owner/copyright"
done

# The runtime mounts /etc/hosts, /etc/resolv.conf and /etc/hostname; these are the rest of
# what the C library reads: where to look names up, and names for the users it may run as.
install -d -m 0755 "$rootfs/etc"
printf 'hosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
printf '%s\n' 'root:x:0:0:root:/:/nonexistent' \
  'nobody:x:65534:65534:nobody:/nonexistent:/nonexistent' >"$rootfs/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$rootfs/etc/group"
chmod 0644 "$rootfs"/etc/*

# Fixed modes and times on every entry, whatever the umask and the clock of this build.
find "$rootfs" -type d -exec chmod 0755 {} +
find "$rootfs" -exec touch -h -d "@$epoch" {} +

podman build --file "$here/Containerfile" --tag "$tag" --timestamp "$epoch" \
  --layers=false --identity-label=false --iidfile "$stage/id" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" \
  --build-arg SOURCE="$source_url" --build-arg CREATED="$created" \
  "$@" "$stage" >&2
cat "$stage/id"
echo
