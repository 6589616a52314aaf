#!/usr/bin/env bash
# Builds the container image for each architecture named (default: amd64 arm64 armhf) and puts them
# under one name, as a manifest list, from which a runtime takes the image for its machine:
#   packaging/container/manifest.sh [--name NAME] [ARCH...]
# ARCH is amd64, arm64 or armhf. The list is named localhost/echoprobe:VERSION unless --name
# says otherwise, each architecture's image NAME-ARCH; `podman manifest inspect NAME` lists
# them, and `podman manifest push --all NAME REGISTRY/...` publishes them together. Each image
# is reproducible as packaging/container/build.sh makes it; their IDs are printed, one line
# per architecture, last.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

name=""
if [[ ${1-} == --name ]]; then
  name=${2:?"--name needs a name"}
  shift 2
fi
(($# > 0)) || set -- amd64 arm64 armhf
if [[ -z $name ]]; then
  cmake --preset release >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
  name=localhost/echoprobe:$version
fi

ids=()
for arch in "$@"; do
  ids+=("$arch $("$here/build.sh" --tag "$name-$arch" --arch "$arch")")
done
# A list of the same name from an earlier run goes first; the images stay.
if podman manifest exists "$name"; then
  podman manifest rm "$name" >/dev/null
fi
podman manifest create "$name" >/dev/null
for arch in "$@"; do
  podman manifest add "$name" "containers-storage:$name-$arch" >/dev/null
done
printf '%s\n' "${ids[@]}"
