#!/usr/bin/env bash
# Builds the container image of the probe with podman, from the release build of this checkout:
#   packaging/container/build.sh [--tag NAME] [--arch amd64|arm64|armhf] [PODMAN-BUILD-OPTION...]
# The image holds the stripped binary, exactly the shared objects the loader resolves for it,
# the licences of both, and /etc/nsswitch.conf, /etc/passwd and /etc/group. The same checkout
# gives the same image digest: every time stamp is the last commit's (or SOURCE_DATE_EPOCH
# when set). The image is tagged localhost/echoprobe:VERSION unless --tag says otherwise; its
# ID is printed last. --arch builds it for another architecture (tagged VERSION-ARCH), from the release-ARCH
# preset's cross build and the cross toolchain's C library (default: this machine's, amd64);
# packaging/container/manifest.sh puts the architectures' images under one name.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

tag=""
arch=amd64
while [[ ${1-} == --tag || ${1-} == --arch ]]; do
  case $1 in
    --tag) tag=${2:?"--tag needs a name"} ;;
    --arch) arch=${2:?"--arch needs amd64, arm64 or armhf"} ;;
  esac
  shift 2
done
# The release build, the platform podman records and, for a cross build, where the cross
# toolchain keeps the target's C library and the directory its loader searches.
case $arch in
  amd64) preset=release platform=linux/amd64 triplet="" ;;
  arm64) preset=release-arm64 platform=linux/arm64 triplet=aarch64-linux-gnu ;;
  armhf) preset=release-armhf platform=linux/arm/v7 triplet=arm-linux-gnueabihf ;;
  *) echo "build.sh: no such architecture: $arch (amd64, arm64 or armhf)" >&2 && exit 2 ;;
esac

fail() {
  echo "build.sh: $*" >&2
  exit 1
}

cmake --workflow --preset "$preset" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build/$preset/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in build/$preset/CMakeCache.txt"
if [[ $arch == amd64 ]]; then
  tag=${tag:-localhost/echoprobe:$version}
else
  tag=${tag:-localhost/echoprobe:$version-$arch}
fi
revision=$(git rev-parse HEAD)
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
source_url=${ECHOPROBE_SOURCE_URL:-https://echoprobe.invalid/echoprobe}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rootfs=$stage/rootfs
cmake --install "build/$preset" --strip --prefix "$stage/install" >/dev/null
binary=$stage/install/bin/echoprobe
install -D -m 0755 "$binary" "$rootfs/usr/bin/echoprobe"

# Since glibc 2.34 the hosts file and DNS lookups, and the resolver they use, are part of
# libc.so.6 itself, so "hosts: files dns" loads no libnss_*.so module at run time. An older C
# library would need those modules and libresolv copied in as well. (The cross toolchains'
# C library is this machine's release.)
glibc=$(getconf GNU_LIBC_VERSION | sed -n 's/^glibc //p')
[[ -n $glibc ]] || fail "the C library is not glibc"
if [[ $(printf '%s\n' 2.34 "$glibc" | sort -V | head -n 1) != 2.34 ]]; then
  fail "glibc $glibc loads its name service modules at run time; 2.34 or later is needed"
fi

interpreter=$(readelf -l "$binary" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
if [[ -z $triplet ]]; then
  # The shared objects, from the loader's own answer for this binary: "name => /path
  # (address)" for a library, "/path (address)" for the loader itself, and no path for the
  # vDSO. Each goes where the loader found it, as a plain file.
  objects=$(ldd "$binary") || fail "ldd cannot list the shared objects of $binary"
  if grep -q 'not found' <<<"$objects"; then
    fail "unresolved shared objects: $objects"
  fi
  mapfile -t paths < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$objects")
  for path in "${paths[@]}"; do
    install -D -m 0755 "$(readlink -f "$path")" "$rootfs$path"
  done
else
  # No loader here runs the target's binaries: each object the binary names (the C library,
  # which needs none but the loader) comes from the cross toolchain's directory and goes into
  # the target's own, which its loader searches; the loader goes where the binary asks.
  paths=()
  mapfile -t needed < <(readelf -d "$binary" | sed -n -E 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
  for name in "${needed[@]}" "${interpreter##*/}"; do
    path=/usr/$triplet/lib/$name
    [[ -f $path ]] || fail "the cross toolchain has no $name in /usr/$triplet/lib"
    paths+=("$path")
  done
  for path in "${paths[@]}"; do
    if [[ ${path##*/} == "${interpreter##*/}" ]]; then
      install -D -m 0755 "$(readlink -f "$path")" "$rootfs$interpreter"
    else
      install -D -m 0755 "$(readlink -f "$path")" "$rootfs/lib/$triplet/${path##*/}"
    fi
  done
fi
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

podman build --file "$here/Containerfile" --tag "$tag" --platform "$platform" --timestamp "$epoch" \
  --layers=false --identity-label=false --iidfile "$stage/id" \
  --build-arg VERSION="$version" --build-arg REVISION="$revision" \
  --build-arg SOURCE="$source_url" --build-arg CREATED="$created" \
  "$@" "$stage" >&2
cat "$stage/id"
echo
