#!/usr/bin/env bash
# Builds the container image of the exporter with podman, from the release build of this
# checkout, for this machine's architecture:
#   packaging/exporter/build-image.sh [--tag NAME] [PODMAN-BUILD-OPTION...]
# Tagged localhost/echoprobe-exporter:VERSION unless --tag says otherwise; its ID is printed
# last. Every time stamp is the last commit's (or SOURCE_DATE_EPOCH), as for the probe's image.
# The targets file is the container's to mount: podman run -v ./targets:/etc/echoprobe/targets:ro.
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
  echo "build-image.sh: $*" >&2
  exit 1
}

cmake --workflow --preset release >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
tag=${tag:-localhost/echoprobe-exporter:$version}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rootfs=$stage/rootfs
cmake --install build/release --strip --prefix "$stage/install" >/dev/null
cmake --install build/release --strip --prefix "$stage/install" --component exporter >/dev/null
install -D -m 0755 "$stage/install/bin/echoprobe" "$rootfs/usr/bin/echoprobe"
install -D -m 0755 "$stage/install/bin/echoprobe-exporter" "$rootfs/usr/bin/echoprobe-exporter"

# The shared objects of both binaries, from the loader's own answer, each where it was found.
paths=()
for binary in "$rootfs/usr/bin/echoprobe" "$rootfs/usr/bin/echoprobe-exporter"; do
  objects=$(ldd "$binary") || fail "ldd cannot list the shared objects of $binary"
  grep -q 'not found' <<<"$objects" && fail "unresolved shared objects: $objects"
  mapfile -t -O "${#paths[@]}" paths < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$objects")
done
mapfile -t paths < <(printf '%s\n' "${paths[@]}" | sort -u)
for path in "${paths[@]}"; do
  install -D -m 0755 "$(readlink -f "$path")" "$rootfs$path"
done

# The licences of the project and of each Debian package a copied object comes from.
install -D -m 0644 LICENSE "$rootfs/usr/share/doc/echoprobe/LICENSE"
for path in "${paths[@]}"; do
  # A merged /usr: the package may have recorded the object under /usr.
  owner=$(dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "/usr$path" 2>/dev/null || true)
  owner=$(sed -n '1s/^\([^:]*\):.*/\1/p' <<<"$owner")
  [[ -n $owner ]] || fail "no Debian package owns $path, so its licence is unknown"
  install -D -m 0644 "/usr/share/doc/$owner/copyright" "$rootfs/usr/share/doc/$owner/copyright"
done

install -d -m 0755 "$rootfs/etc/echoprobe"
printf 'hosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
printf '%s\n' 'root:x:0:0:root:/:/nonexistent' \
  'nobody:x:65534:65534:nobody:/nonexistent:/nonexistent' >"$rootfs/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$rootfs/etc/group"
chmod 0644 "$rootfs"/etc/nsswitch.conf "$rootfs"/etc/passwd "$rootfs"/etc/group
find "$rootfs" -type d -exec chmod 0755 {} +
find "$rootfs" -exec touch -h -d "@$epoch" {} +

podman build --file "$here/Containerfile" --tag "$tag" --timestamp "$epoch" \
  --layers=false --identity-label=false --iidfile "$stage/id" \
  --build-arg VERSION="$version" --build-arg REVISION="$(git rev-parse HEAD)" \
  --build-arg CREATED="$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)" \
  "$@" "$stage" >&2
cat "$stage/id"
echo
